#include "vault/backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "db/bundle_checks.hpp"
#include "db/settings.hpp"
#include "platform/files.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"
#include "vault/error.hpp"
#include "vault/files.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"

namespace vq::vault {

namespace fs = std::filesystem;

bool backup_due(std::int64_t now, std::int64_t last_backup_at) {
  // now - last >= interval, rearranged so that nothing can overflow: the
  // subtraction is on the side of now, which the clock keeps far from the
  // limits of the type.
  if (now < std::numeric_limits<std::int64_t>::min() + kBackupIntervalSeconds) return false;
  return last_backup_at <= now - kBackupIntervalSeconds;
}

std::string backup_date_text(std::int64_t unix_seconds) {
  // 10000-01-01T00:00:00Z
  constexpr std::int64_t kYear10000 = 253402300800;
  if (unix_seconds >= kYear10000) return "hoy";
  return util::date_text(std::max<std::int64_t>(unix_seconds, 0));
}

std::string backup_file_name(std::string_view date) {
  return std::string(kBackupPrefix) + std::string(date) + std::string(kBackupSuffix);
}

std::string backup_temp_file_name(std::string_view date) {
  return std::string(kBackupPrefix) + std::string(date) + std::string(kBackupTempSuffix);
}

bool is_backup_temp_file_name(std::string_view name) {
  return name.starts_with(kBackupPrefix) && (name.ends_with(kBackupTempSuffix) || is_temporary_name(name));
}

std::string backup_folder_error(int err) {
  if (err == EACCES || err == EPERM || err == EROFS) {
    return std::string(kBackupFolderErrorPrefix) + std::string(kBackupFolderReadOnlyText);
  }
  return std::string(kBackupFolderErrorPrefix) + util::errno_message(err) + " (os error " + std::to_string(err) + ")";
}

bool is_backup_file_name(std::string_view name) {
  return name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix) &&
         name.size() >= kBackupPrefix.size() + kBackupSuffix.size();
}

std::vector<fs::path> list_backups(std::span<const fs::path> listing) {
  std::vector<fs::path> out;
  const std::string incomplete_end = std::string(kIncompleteBackupMark) + std::string(kBackupSuffix);
  for (const auto& path : listing) {
    const std::string name = util::utf8_lossy(path.filename().native());
    // An incomplete backup never counts toward the whole ones kept.
    if (is_backup_file_name(name) && !name.ends_with(incomplete_end)) out.push_back(path);
  }
  return out;
}

std::vector<fs::path> incomplete_backups_to_delete(std::span<const fs::path> listing, const fs::path& written,
                                                   bool written_whole) {
  const std::string end = std::string(kIncompleteBackupMark) + std::string(kBackupSuffix);
  // The date of a name: what lies between the prefix and its ending.
  const auto date_of = [](std::string_view name, std::string_view ending) {
    return name.substr(kBackupPrefix.size(), name.size() - kBackupPrefix.size() - ending.size());
  };
  const std::string written_name = util::utf8_lossy(written.filename().native());
  std::vector<fs::path> out;
  for (const auto& path : listing) {
    const std::string name = util::utf8_lossy(path.filename().native());
    if (!is_backup_file_name(name) || !name.ends_with(end) || name.size() < kBackupPrefix.size() + end.size() ||
        name == written_name)
      continue;
    if (!written_whole || date_of(name, end) <= date_of(written_name, kBackupSuffix)) out.push_back(path);
  }
  if (written_whole) return out;
  // An incomplete backup lacks what could not be read today, which an older
  // incomplete one may hold (a certificate added since the last whole backup,
  // unreadable only now): it removes none of them, only the oldest beyond the
  // count kept, which it is one of.
  return backups_to_delete(std::move(out), kBackupsKept - 1);
}

std::vector<fs::path> backups_to_delete(std::vector<fs::path> backups, std::size_t keep) {
  std::stable_sort(backups.begin(), backups.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  if (backups.size() <= keep) return {};
  backups.resize(backups.size() - keep);
  return backups;
}

namespace {

// The entries of a folder; an entry that cannot be read ends the listing
// early (fewer names only ever means fewer deletions).
std::expected<std::vector<fs::path>, std::string> list_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(backup_folder_error(ec.value()));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// Writes the document under a temporary name of its own and moves it onto
// the final one, replacing a backup of the same day. Other PCs may write
// backups into the same folder at the same moment: no write takes over
// another's temporary file, and a rename only ever puts a complete file in
// place. Created exclusively and flushed to disk before the rename, so that a
// power loss cannot put an empty file in place of the earlier backup of the
// day; a failed write removes its file (or, when the folder refuses, the next
// backup into the folder does).
std::expected<void, std::string> write_backup(const fs::path& target, std::string_view text) {
  if (auto w = file_write_atomic_with(target, util::as_bytes(text), {.mode = kPrivateFileMode, .exact_mode = true});
      !w) {
    return std::unexpected(backup_folder_error(w.error().error_number));
  }
  return {};
}

// The temporary files that backups cut off by a crash left in the folder:
// those a day old and more (a younger one may be another PC's backup being
// written).
void remove_stale_backup_temporaries(const std::vector<fs::path>& listing, std::int64_t now) {
  for (const auto& path : listing) {
    if (!is_backup_temp_file_name(util::utf8_lossy(path.filename().native()))) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<std::int64_t>(st.st_mtim.tv_sec) <= kStaleTemporarySeconds) continue;
    (void)::unlink(path.c_str());
  }
}

std::function<void()>& bundle_check_seam() {
  static std::function<void()> seam;
  return seam;
}

// Whether each key bundle of a backup opens as its entry's certificate, asked
// once per bundle version: the answers remembered in the local store are
// taken as they are, and only a bundle written since (or never seen on this
// PC) costs its key derivation. A bundle of another certificate is left out
// and named, so the backup is incomplete and rotates no whole one away.
class BundleChecks {
 public:
  explicit BundleChecks(std::vector<db::BundleCheck> remembered) {
    known_.reserve(remembered.size());
    for (auto& c : remembered) {
      std::string key = key_of(c.bundle_sha256, c.fingerprint);
      fingerprints_.insert(c.fingerprint);
      known_.emplace(std::move(key), std::move(c));
    }
  }

  // The bundles of the certificates with no answer at all (every one on the
  // first backup of this PC) checked before the export, each read under the
  // vault lock and checked outside it: their key derivations hold no other
  // user of the vault. What one such check found is the export's answer.
  void check_unknown_outside_lock(VaultState& state) {
    std::vector<std::string> fingerprints;
    {
      std::lock_guard lock(state.mutex);
      if (!state.open) return;
      auto listed = vault_entry_fingerprints(*state.open);
      if (!listed) return;
      fingerprints = std::move(*listed);
    }
    for (const auto& fp : fingerprints) {
      const std::string upper = fingerprint_upper(fp);
      if (fingerprints_.contains(upper)) continue;
      std::optional<Pkcs12Bundle> bundle;
      {
        std::lock_guard lock(state.mutex);
        if (!state.open) return;
        if (!vault_bundle_exists(state.open->dir, upper)) continue;
        auto read = read_bundle(*state.open, upper);
        if (read) bundle = std::move(*read);
      }
      if (bundle) (void)check(upper, *bundle);
    }
    // Only what the export itself reads counts as still in the vault.
    seen_.clear();
  }

  std::expected<void, VaultError> check(std::string_view fingerprint, const Pkcs12Bundle& bundle) {
    // The digest covers the PKCS#12 and its password, the two that decide
    // the answer.
    std::string content = bundle.p12_base64;
    content.push_back('\n');
    content += bundle.password;
    std::string digest = util::hex_lower(util::sha256(content));
    util::secure_zero(content);
    std::string key = key_of(digest, fingerprint);
    bool matches = true;
    if (auto known = known_.find(key); known != known_.end()) {
      matches = known->second.matches;
    } else {
      if (const auto& seam = bundle_check_seam()) seam();
      matches = bundle_matches_entry(bundle, fingerprint).has_value();
      db::BundleCheck answer{std::move(digest), std::string(fingerprint), matches};
      found_.push_back(answer);
      fingerprints_.insert(answer.fingerprint);
      known_.emplace(key, std::move(answer));
    }
    seen_.insert(std::move(key));
    if (matches) return {};
    return std::unexpected(VaultError::tampered(std::string(fingerprint) + "." + std::string(kBundleKind) + ".enc"));
  }

  // Stores the new answers and forgets those of bundles no longer in the
  // vault (the backup read every bundle). A failure only costs the next
  // backup the derivations again.
  void remember(db::Db& db) {
    std::vector<db::BundleCheck> gone;
    for (const auto& [key, c] : known_) {
      if (!seen_.contains(key)) gone.push_back(c);
    }
    (void)db::bundle_checks_update(db, found_, gone);
  }

 private:
  static std::string key_of(std::string_view digest, std::string_view fingerprint) {
    std::string key(digest);
    key.push_back(' ');
    key += fingerprint;
    return key;
  }

  std::unordered_map<std::string, db::BundleCheck> known_;
  std::unordered_set<std::string> fingerprints_;  // those with an answer of some bundle
  std::unordered_set<std::string> seen_;
  std::vector<db::BundleCheck> found_;
};

}  // namespace

void set_bundle_check_for_tests(std::function<void()> check) { bundle_check_seam() = std::move(check); }

std::expected<std::optional<std::string>, std::string> run_backup(db::Db& db, VaultState& state, bool forced) {
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  if (settings->backup_dir.empty()) {
    if (forced) return std::unexpected(std::string(kNoBackupDirText));
    return std::nullopt;
  }
  const std::int64_t now = util::system_time_unix_seconds();
  if (!forced && !backup_due(now, settings->last_backup_at)) return std::nullopt;

  const fs::path dir(settings->backup_dir);
  // Read before the vault lock is taken: the two locks are never held at once.
  auto remembered = db::bundle_checks_list(db);
  BundleChecks checks(remembered ? std::move(*remembered) : std::vector<db::BundleCheck>{});
  checks.check_unknown_outside_lock(state);
  // Once the vault lock is given back, whatever the backup's outcome.
  struct RememberAtEnd {
    BundleChecks& checks;
    db::Db& db;
    bool armed = false;
    RememberAtEnd(BundleChecks& c, db::Db& d) : checks(c), db(d) {}
    RememberAtEnd(const RememberAtEnd&) = delete;
    RememberAtEnd& operator=(const RememberAtEnd&) = delete;
    ~RememberAtEnd() {
      if (armed) checks.remember(db);
    }
  } remember_at_end(checks, db);
  fs::path target;
  bool incomplete = false;
  std::string left_out_text;
  {
    std::lock_guard lock(state.mutex);
    if (!state.open) {
      if (forced) return std::unexpected(std::string(kVaultNotOpenText));
      return std::nullopt;
    }
    const OpenVault& vault = *state.open;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(backup_folder_error(ec.value()));

    auto exported = export_certvault_counted(
        vault, std::nullopt, vault.key, vault.header.kdf,
        [&](std::string_view fp, const Pkcs12Bundle& bundle) { return checks.check(fp, bundle); });
    if (!exported) return std::unexpected(exported.error().display());
    remember_at_end.armed = true;  // the export went through every entry
    const std::string& text = exported->text;

    // A backup without some certificates (their files cannot be read) keeps
    // every one that can be read, under a name of its own so that it never
    // replaces a whole backup of the same day.
    incomplete = !exported->left_out.empty();
    std::string date = backup_date_text(util::system_time_unix_seconds());
    if (incomplete) date += kIncompleteBackupMark;
    target = dir / backup_file_name(date);
    if (auto w = write_backup(target, text); !w) return std::unexpected(std::move(w.error()));
    if (incomplete) left_out_text = export_left_out_text(exported->records, exported->left_out);

    auto listing = list_folder(dir);
    if (!listing) return std::unexpected(std::move(listing.error()));
    remove_stale_backup_temporaries(*listing, now);
    // Only a whole backup rotates the old ones away: while a file cannot be
    // read, the whole backups are the only copies that still hold it.
    if (!incomplete) {
      // The backup just written stays whatever its date (a clock set back
      // dates it before the others): it is one of the kept, beside the newest
      // of the rest.
      auto others = list_backups(*listing);
      std::erase_if(others, [&](const fs::path& p) { return p.filename() == target.filename(); });
      for (const auto& old : backups_to_delete(std::move(others), kBackupsKept - 1)) {
        // A backup that cannot be deleted now is tried again next time; unlink
        // never removes a folder that happens to carry such a name.
        (void)::unlink(old.c_str());
      }
    }
    // Incomplete ones are bounded too: each is nearly a whole export, and
    // keeps the bundles of certificates removed from the vault since.
    for (const auto& old : incomplete_backups_to_delete(*listing, target, !incomplete)) (void)::unlink(old.c_str());
  }

  // An incomplete backup does not count as done: the user is told, and the
  // next start makes it again.
  if (incomplete) {
    return std::unexpected("la copia de seguridad " + util::utf8_lossy(target.native()) +
                           " está incompleta: " + left_out_text + "; se volverá a intentar en el próximo inicio");
  }

  // Only last_backup_at changes.
  auto stored = db::settings_update(db, [now](db::Settings& s) {
    s.last_backup_at = now;
    return true;
  });
  if (!stored) return std::unexpected(stored.error().display());
  return util::utf8_lossy(target.native());
}

}  // namespace vq::vault
