#include "db/setup.hpp"

#include <system_error>

#include "db/migrations.hpp"
#include "db/panic_import.hpp"
#include "util/text.hpp"

namespace vq::db {

DbResult<std::shared_ptr<Db>> open_local_store(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / std::string(kDatabaseFileName);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DbError::data_dir(data_dir, util::utf8_lossy(ec.message())));
  auto conn = Connection::open(file);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto db = std::make_shared<Db>(std::move(*conn));
  {
    auto guard = db->lock();
    if (auto m = db_migrate(*guard); !m) return std::unexpected(std::move(m.error()));
  }
  // Each recorded line takes the lock itself.
  panic_log_import(*db);
  return db;
}

}  // namespace vq::db
