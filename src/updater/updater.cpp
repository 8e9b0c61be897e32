/*
 * Drives an update from the manifest to the swapped install folder. check verifies the offer and
 * stores it under a numeric handle, download fetches and verifies the package for that handle, and
 * install unpacks it. mutex_ guards the handles, the busy flag and the installed version, but is
 * released during network and disk work; busy_ then keeps a second download or install out. After
 * a successful install, further checks are refused by this object with RestartPending.
 */
#include "updater/updater.hpp"

#include "config/app_config.hpp"
#include "updater/fetch.hpp"
#include "updater/minisign.hpp"
#include "util/app.hpp"
#include "util/bytes.hpp"

namespace vq::updater {

namespace {

using json::Json;

// Progress events go out in pieces of at least this size (the last may be
// smaller), so that a large package does not flood the page.
constexpr std::size_t kProgressPiece = 64 * 1024;

std::optional<config::SemVer> semver_of(std::string_view text) {
  config::SemVer v;
  if (!config::parse_semver(text, v)) return std::nullopt;
  return v;
}

// The trusted comment must name exactly the offered version, and that
// version must be newer than the running one: an older signed package
// cannot be offered as a newer one.
std::expected<void, UpdateError> check_signed_version(const MinisignSignature& sig, const std::string& offered,
                                                      const config::SemVer& current, const std::string& current_text) {
  // The texts are compared before the numbers, so a signed version written differently from the
  // offered one is a VersionMismatch even if both would parse to the same numbers.
  auto named = signed_version(sig.trusted_comment, offered);
  if (!named) return std::unexpected(named.error());
  if (*named != offered) {
    return std::unexpected(
        UpdateError{UpdateErrorKind::VersionMismatch, "firmada la " + *named + ", ofrecida la " + offered});
  }
  const auto signed_semver = semver_of(*named);
  // Equal counts as a downgrade too: with 0.1.49 running, a signed 0.1.49 is refused and 0.1.50
  // passes.
  if (!signed_semver || *signed_semver <= current) {
    return std::unexpected(UpdateError{UpdateErrorKind::Downgrade, *named + ", instalada la " + current_text});
  }
  return {};
}

// Null data leaves the key out altogether, so event("Finished", nullptr) is just
// {"event":"Finished"}.
Json event(std::string_view name, Json data) {
  Json e = Json::object();
  e["event"] = name;
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

}  // namespace

// What a check found, shared by the map and by a call at work on it. install reads `package`
// without the mutex, which holds because busy_ keeps other downloads and installs from changing it
// meanwhile.
struct Updater::Pending {
  std::string version;
  std::string url;
  MinisignKey key;
  MinisignSignature signature;
  std::optional<std::string> package;  // the bytes, set only once verified
};

UpdaterSettings program_updater_settings(const std::filesystem::path& executable) {
  const config::AppConfig c = config::app_config();
  UpdaterSettings s;
  s.endpoint = std::string(c.updater.endpoint);
  s.pubkey = std::string(c.updater.pubkey);
  s.current_version = std::string(util::kAppVersion);
  s.install_dir = executable.parent_path();
  // With an empty file name, `program` keeps the default of UpdaterSettings.
  if (!executable.filename().empty()) s.program = executable.filename().string();
  return s;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

// Everything local is tested before the network is used, and the offer is verified before a handle
// is stored. A null result means there is nothing newer; a failure leaves the earlier handles as
// they were.
std::expected<Json, UpdateError> Updater::check(std::chrono::milliseconds timeout) {
  if (settings_.endpoint.empty() || settings_.pubkey.empty()) {
    return std::unexpected(UpdateError{UpdateErrorKind::NotConfigured, ""});
  }
  {
    std::lock_guard lock(mutex_);
    if (installed_) return std::unexpected(UpdateError{UpdateErrorKind::RestartPending, *installed_});
  }
  const auto current = semver_of(settings_.current_version);
  if (!current) {
    return std::unexpected(
        UpdateError{UpdateErrorKind::Install, "versión instalada no válida: " + settings_.current_version});
  }
  auto key = parse_minisign_key_base64(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  if (!is_https_address(settings_.endpoint)) {
    return std::unexpected(UpdateError{UpdateErrorKind::InsecureAddress, settings_.endpoint});
  }

  UpdateFetchOptions options;
  options.timeout = timeout;
  options.ca_file = settings_.ca_file;
  options.max_bytes = settings_.max_manifest_bytes;
  auto body = fetch_update_resource(settings_.endpoint, options);
  if (!body) return std::unexpected(UpdateError{UpdateErrorKind::Network, body.error()});
  auto manifest = parse_update_manifest(*body, settings_.target);
  if (!manifest) return std::unexpected(manifest.error());
  // Returns before the signature text is parsed or verified, so an address that serves the running
  // version gives null whatever key signed it.
  if (manifest->semver <= *current) return Json(nullptr);

  if (!is_https_address(manifest->url)) {
    return std::unexpected(UpdateError{UpdateErrorKind::InsecureAddress, manifest->url});
  }
  auto sig = parse_minisign_signature(manifest->signature);
  if (!sig) return std::unexpected(sig.error());
  // Must precede the version check below, which reads the trusted comment and would otherwise rely
  // on text nobody has vouched for.
  if (auto ok = verify_trusted_comment(*key, *sig); !ok) return std::unexpected(ok.error());
  if (auto ok = check_signed_version(*sig, manifest->version, *current, settings_.current_version); !ok) {
    return std::unexpected(ok.error());
  }
  // A folder the program cannot change is said now, not after a download.
  if (auto ok = check_install_folder(settings_.install_dir); !ok) return std::unexpected(ok.error());

  auto pending = std::make_shared<Pending>();
  pending->version = manifest->version;
  pending->url = manifest->url;
  pending->key = *key;
  pending->signature = std::move(*sig);
  std::uint64_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    // The newest check's handle replaces the earlier ones (and frees their
    // packages), unless one of them is being downloaded or installed.
    if (!busy_) pending_.clear();
    // The counter is not reset when the map is cleared, so an old handle ends in UnknownUpdate
    // instead of reaching a newer offer.
    rid = next_rid_++;
    pending_[rid] = pending;
  }
  Json handle = Json::object();
  handle["rid"] = rid;
  handle["currentVersion"] = settings_.current_version;
  handle["version"] = manifest->version;
  handle["date"] = manifest->pub_date ? Json(*manifest->pub_date) : Json(nullptr);
  handle["body"] = manifest->notes ? Json(*manifest->notes) : Json(nullptr);
  return handle;
}

// The caller holds mutex_. A null pointer is not an error: this version is already installed, and
// download and install then report success without doing anything. That test comes first, since
// the RestartPending test after it would refuse the same handle.
std::expected<std::shared_ptr<Updater::Pending>, UpdateError> Updater::startable_locked(std::uint64_t rid) const {
  const auto it = pending_.find(rid);
  if (it == pending_.end()) return std::unexpected(UpdateError{UpdateErrorKind::UnknownUpdate, std::to_string(rid)});
  if (installed_ == it->second->version) return nullptr;
  if (installed_) return std::unexpected(UpdateError{UpdateErrorKind::RestartPending, *installed_});
  if (busy_) return std::unexpected(UpdateError{UpdateErrorKind::Busy, ""});
  return it->second;
}

// Claims the handle under the lock, fetches without it, and stores the bytes only after
// verification. A failed download leaves `package` unset, so it can be tried again with the same
// handle.
std::expected<void, UpdateError> Updater::download(std::uint64_t rid, const UpdateEvents& events) {
  std::shared_ptr<Pending> p;
  std::optional<std::size_t> ready;  // the size of a package downloaded before
  {
    std::lock_guard lock(mutex_);
    auto found = startable_locked(rid);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    p = std::move(*found);
    if (p->package) {
      ready = p->package->size();
    } else {
      // Set under the same lock as the test in startable_locked; with two separate locks, two
      // calls could both find it free.
      busy_ = true;
    }
  }
  if (ready) {
    // Downloaded and verified before: the page sees it arrive at once.
    const std::size_t size = *ready;
    if (events) {
      events(event("Started", Json{{"contentLength", size}}));
      if (size > 0) events(event("Progress", Json{{"chunkLength", size}}));
      events(event("Finished", nullptr));
    }
    return {};
  }
  // From here each failure has to return through `done`, or busy_ would stay set and later calls
  // would end in Busy. It takes mutex_ itself, so it must not be called with the lock held.
  auto done = [this](std::expected<void, UpdateError> r) {
    std::lock_guard lock(mutex_);
    busy_ = false;
    return r;
  };
  if (auto ok = check_install_folder(settings_.install_dir); !ok) return done(std::unexpected(ok.error()));
  // The fallback is not expected to matter: check gives out a handle only after parsing this same
  // text.
  const auto current = semver_of(settings_.current_version).value_or(config::SemVer{});
  if (auto ok = check_signed_version(p->signature, p->version, current, settings_.current_version); !ok) {
    return done(std::unexpected(ok.error()));
  }

  UpdateFetchOptions options;
  options.timeout = settings_.download_timeout;
  options.ca_file = settings_.ca_file;
  options.max_bytes = settings_.max_package_bytes;
  std::size_t unreported = 0;
  UpdateFetchWatch watch;
  watch.on_started = [&](std::optional<std::uint64_t> length) {
    if (events) events(event("Started", length ? Json{{"contentLength", *length}} : Json::object()));
  };
  // Adds up pieces until 65536 bytes are reached: pieces of 40000 and 30000 bytes send one event
  // of 70000 and start again at 0. What is left below the limit is sent after the fetch.
  watch.on_piece = [&](std::size_t bytes) {
    unreported += bytes;
    if (unreported >= kProgressPiece) {
      if (events) events(event("Progress", Json{{"chunkLength", unreported}}));
      unreported = 0;
    }
  };
  auto body = fetch_update_resource(p->url, options, watch);
  if (!body) return done(std::unexpected(UpdateError{UpdateErrorKind::Network, body.error()}));
  // "Finished" speaks of the transfer only; the call can still fail in the verification that
  // follows.
  if (events) {
    if (unreported > 0) events(event("Progress", Json{{"chunkLength", unreported}}));
    events(event("Finished", nullptr));
  }

  if (auto ok = verify_minisign(p->key, p->signature, util::as_bytes(*body)); !ok) {
    return done(std::unexpected(ok.error()));
  }
  {
    // The package appears and busy_ clears in one locked step, so whoever finds the updater free
    // also finds the bytes.
    std::lock_guard lock(mutex_);
    p->package = std::move(*body);
    busy_ = false;
  }
  return {};
}

// Needs an earlier successful download of the same handle, otherwise NotDownloaded. The lock is
// not held while the package is unpacked, so close and check can still run meanwhile.
std::expected<void, UpdateError> Updater::install(std::uint64_t rid) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    auto found = startable_locked(rid);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    p = std::move(*found);
    if (!p->package) return std::unexpected(UpdateError{UpdateErrorKind::NotDownloaded, ""});
    busy_ = true;
  }
  const auto current = semver_of(settings_.current_version).value_or(config::SemVer{});
  // The version is compared again right before the folder changes; install_package runs only if
  // this passes.
  auto result = check_signed_version(p->signature, p->version, current, settings_.current_version);
  if (result)
    result = install_package(settings_.install_dir, util::as_bytes(*p->package), settings_.program, settings_.hooks);
  std::lock_guard lock(mutex_);
  // Cleared for success and failure alike. After a failure the verified package is kept, so
  // install can be repeated without a new download.
  busy_ = false;
  if (result) {
    installed_ = p->version;
    // Frees the bytes, which are no longer needed: a later call with this handle ends at the
    // installed version in startable_locked, before `package` is looked at.
    p->package.reset();
  }
  return result;
}

// The lock is free between the two steps, so another call may get in first; install then makes its
// own tests and may return Busy.
std::expected<void, UpdateError> Updater::download_and_install(std::uint64_t rid, const UpdateEvents& events) {
  if (auto ok = download(rid, events); !ok) return ok;
  return install(rid);
}

// Only forgets the handle, and returns false if it was unknown. A download or install under way
// goes on, since it holds its own shared pointer.
bool Updater::close(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  return pending_.erase(rid) > 0;
}

}  // namespace vq::updater
