// The start-up hook of the local store.
#pragma once

#include <expected>
#include <filesystem>

#include "db/db.hpp"
#include "util/app.hpp"

namespace vq::db {

inline constexpr std::string_view kDatabaseFileName = "velmoranquist.sqlite";

// Resolves and creates the data folder, opens "velmoranquist.sqlite" there,
// migrates it to the current version, imports the previous run's panic log,
// then registers std::shared_ptr<Db> and an empty vq::vault::VaultState in the
// application handle. Any failure before the registrations is returned (the
// shell then ends the process with its text); the connection is closed then.
std::expected<void, DbError> setup_app(util::AppHandle& app);

// The same steps on a given data folder, returning the Db instead of
// registering it.
DbResult<std::shared_ptr<Db>> open_local_store(const std::filesystem::path& data_dir);

}  // namespace vq::db
