// The program's updater, behind the plugin calls "plugin:updater|check",
// "|download", "|install" and "|download_and_install": it reads the update
// manifest from the configured https: address, compares the offered version
// with the running one, downloads the package with progress events, verifies
// it with the configured minisign key (package signature, trusted comment
// and the version that comment names) and only then installs it into the
// program's folder (install.hpp). Every call blocks; the plugin layer
// runs them off the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updater/error.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "util/json.hpp"

namespace vq::updater {

struct UpdaterSettings {
  std::string endpoint;  // the manifest's address
  std::string pubkey;    // Base64 of the minisign public-key text
  std::string current_version;
  std::filesystem::path install_dir;      // the folder of the running program
  std::string program = "velmoranquist";  // its executable's name there
  std::string target = std::string(kUpdateTarget);
  std::optional<std::string> ca_file;  // tests trust their own authority
  // The longest wait for the package's reply, and for the next bytes of it.
  std::chrono::milliseconds download_timeout{60'000};
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_package_bytes = std::uint64_t{256} << 20;
  InstallHooks hooks;
};

// This program's settings: the configured address and key, its version, and
// the folder and name of its executable as it was at start-up.
UpdaterSettings program_updater_settings(const std::filesystem::path& executable);

// The progress of a download as the page reads it, in this order:
// {"event":"Started","data":{"contentLength":N}} (data empty when the size is
// unknown), {"event":"Progress","data":{"chunkLength":n}} any number of times,
// {"event":"Finished"}.
using UpdateEvents = std::function<void(const json::Json& event)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // null when the offered version is not newer than the running one; else
  // the update handle {"rid","currentVersion","version","date","body"},
  // whose resource number the other calls take. The whole check ends within
  // `timeout`.
  std::expected<json::Json, UpdateError> check(std::chrono::milliseconds timeout);
  // Downloads and verifies the package; nothing is written to disk.
  std::expected<void, UpdateError> download(std::uint64_t rid, const UpdateEvents& events);
  // Installs a downloaded package.
  std::expected<void, UpdateError> install(std::uint64_t rid);
  std::expected<void, UpdateError> download_and_install(std::uint64_t rid, const UpdateEvents& events);
  // Forgets the handle (and a downloaded package); false for an unknown one.
  bool close(std::uint64_t rid);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  struct Pending;

  // With the mutex held: the handle `rid` when a download or an installation
  // may start on it, a null pointer when its version is installed already.
  std::expected<std::shared_ptr<Pending>, UpdateError> startable_locked(std::uint64_t rid) const;

  UpdaterSettings settings_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t next_rid_ = 1;
  bool busy_ = false;                     // a download or an installation runs
  std::optional<std::string> installed_;  // the version installed by this process
};

}  // namespace vq::updater
