/*
 * Opens a database file in order: folder, connection, migration, and then the shared db::Db that
 * callers get, with a failure returned as text naming the step; the constructor takes the same
 * path and turns that text into an exception.
 */
#include "db_fixture.hpp"

#include <stdexcept>

#include "db/migrations.hpp"

namespace vq::test {

std::expected<MigratedDb, std::string> MigratedDb::open(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto conn = db::Connection::open(file);
  if (!conn) return std::unexpected("open " + file.string() + ": " + conn.error().display());
  if (auto m = db::db_migrate(*conn); !m)
    return std::unexpected("migrate " + file.string() + ": " + m.error().display());
  return MigratedDb(file, std::make_shared<db::Db>(std::move(*conn)));
}

MigratedDb::MigratedDb(const std::filesystem::path& folder) {
  auto made = open(folder / kDbFileName);
  if (!made) throw std::runtime_error(made.error());
  *this = std::move(*made);
}

}  // namespace vq::test
