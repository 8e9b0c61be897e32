// The start-up hook of the local store.
#pragma once

#include <expected>
#include <filesystem>

#include "db/db.hpp"

namespace vq::db {

inline constexpr std::string_view kDatabaseFileName = "velmoranquist.sqlite";

// Creates the data folder, opens "velmoranquist.sqlite" there, migrates it to
// the current version and imports the previous run's panic log. Any failure
// is returned; the connection is closed then.
DbResult<std::shared_ptr<Db>> open_local_store(const std::filesystem::path& data_dir);

}  // namespace vq::db
