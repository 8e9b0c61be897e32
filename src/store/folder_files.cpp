/*
 * Reads, writes, finds and clears up the files of one certificate folder. A certificate is known
 * by the fingerprint of its content, not by its file name: certificate_files lists the candidates,
 * walk reads them and computes their fingerprints, and find tries the expected name before it
 * falls back to walk. The clean-up uses walk too, to learn which keys still have a certificate.
 * The small helpers report errno values, which the listing turns into StoreError.
 */
#include "store/folder_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "x509/certificate.hpp"

namespace vq::store::folder {

namespace fs = std::filesystem;

std::string errno_text(int err) { return os_error_text(static_cast<std::uint32_t>(err), util::errno_message(err)); }

// Lower case is refused, so each fingerprint has one spelling and can be compared byte for byte.
// As no slash or dot can pass, a valid one is also a plain file name within the folder.
bool valid_fingerprint(std::string_view fp) {
  if (fp.size() != 64) return false;
  return std::all_of(fp.begin(), fp.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::expected<util::Bytes, int> read_regular(const fs::path& p, std::size_t limit) {
  auto r = platform::read_file(p, {.max_size = limit, .follow_links = false});
  if (!r) {
    // A folder is reported as EINVAL here, whatever number came with the error.
    if (r.error().kind == platform::FileError::Kind::Folder) return std::unexpected(EINVAL);
    return std::unexpected(r.error().error_number);
  }
  return std::move(*r);
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int write_atomic(const fs::path& target, std::span<const std::uint8_t> data, mode_t mode) {
  auto r = platform::write_file_atomic(
      target, data, {.temporary_name = platform::TemporaryName::AppendToName, .mode = mode, .exact_mode = true});
  return r ? 0 : r.error().error_number;
}

int remove_file(const fs::path& p) {
  // A missing file counts as removed, so removing twice does no harm.
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

StoreResult<std::vector<fs::path>> certificate_files(const fs::path& root) {
  std::vector<fs::path> files;
  struct stat st {};
  // stat follows links, so the store folder itself may be a link to a folder, although the
  // certificate files in it may not be links.
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return files;
    return std::unexpected(StoreError::system(std::string(kOpOpenStore), errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(StoreError::system(std::string(kOpOpenStore), errno_text(ENOTDIR)));
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(StoreError::system(std::string(kOpOpenStore), errno_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StoreError::system(std::string(kOpOpenStore), errno_text(ec.value())));
    const fs::path& p = it->path();
    // Only the name is tested: a folder or a link called "x.der" enters this list too, and walk
    // drops it when it cannot be read as a regular file.
    if (p.extension() == ".der") files.push_back(p);
  }
  // The directory gives its entries in no fixed order; sorting makes the listing repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

StoreResult<std::vector<Entry>> walk(const fs::path& root) {
  std::vector<Entry> out;
  auto listed = certificate_files(root);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<fs::path>& files = *listed;
  out.reserve(files.size());
  for (const auto& p : files) {
    auto der = read_regular(p, kMaxCertFileSize);
    if (!der) continue;  // not a readable regular file: no certificate
    Entry e;
    // This must come before the move below, which takes the bytes away.
    e.fingerprint = x509::cert_fingerprint(*der);
    e.der = std::move(*der);
    out.push_back(std::move(e));
  }
  return out;
}

StoreResult<Entry> find(const fs::path& root, std::string_view fingerprint) {
  // Checked before the text becomes part of a path.
  if (!valid_fingerprint(fingerprint)) return std::unexpected(StoreError::not_found(std::string(fingerprint)));
  const fs::path direct = root / (std::string(fingerprint) + ".der");
  if (auto der = read_regular(direct, kMaxCertFileSize)) {
    std::string fp = x509::cert_fingerprint(*der);
    // The name alone proves nothing: if the file holds another certificate, the search goes on
    // through the whole folder.
    if (fp == fingerprint) return Entry{std::move(*der), std::move(fp)};
  }
  // A file under another name (copied in by hand) is found by its content.
  auto all = walk(root);
  if (!all) return std::unexpected(std::move(all.error()));
  for (auto& e : *all) {
    if (e.fingerprint == fingerprint) return std::move(e);
  }
  return std::unexpected(StoreError::not_found(std::string(fingerprint)));
}

namespace {

// "<name>.tmp-" and 8 lower-case hexadecimal digits, as platform::temporary_path
// appends them.
bool is_temporary(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kDigits = 8;
  // At least one character must stand before the marker: "a.tmp-0123abcd" has the least length,
  // 14, and puts the marker at 1, while ".tmp-0123abcd" has 13 and is refused.
  if (name.size() < 1 + kMarker.size() + kDigits) return false;
  const std::size_t at = name.size() - kDigits - kMarker.size();
  if (name.substr(at, kMarker.size()) != kMarker) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at + kMarker.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when nothing has written the file or given it its name for
// kLeftoverAge: no install, of this process or of any other writer of the
// folder, can still be making it. The later of the content's and the name's
// (the inode's) last change counts, so that a file copied in with its old
// times is young while it is copied; a time ahead of the clock is young too.
bool left_over(const fs::path& p, bool regular_only) {
  struct stat st {};
  // A file that cannot be examined counts as not left over, and so stays.
  if (::lstat(p.c_str(), &st) != 0 || (regular_only && !S_ISREG(st.st_mode))) return false;
  const auto nanos = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  const std::int64_t changed = std::max(nanos(st.st_mtim), nanos(st.st_ctim));
  // The hour of kLeftoverAge is 3.6e12 nanoseconds, well within 64 bits; a file of exactly that
  // age already counts.
  return util::system_time_unix_nanos() - changed >= kLeftoverAge.count() * 1'000'000'000;
}

}  // namespace

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

void remove_install_leftovers(const fs::path& root) {
  std::error_code ec;
  // Names are gathered first and removed after the loop, so the folder is not changed by this
  // function while it is being read.
  std::vector<fs::path> temporaries;
  std::vector<std::string> keys;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_temporary(name)) {
      // Temporaries must be regular files. For the keys below the type does not matter, since
      // unlink removes a link itself and not what it points to.
      if (left_over(it->path(), true)) temporaries.push_back(it->path());
    } else if (name.size() == 64 + 4 && name.ends_with(".key") && valid_fingerprint(name.substr(0, 64)) &&
               left_over(it->path(), false)) {
      keys.push_back(name.substr(0, 64));
    }
  }
  for (const auto& tmp : temporaries) (void)::unlink(tmp.c_str());
  std::optional<std::vector<std::string>> held;  // the fingerprints of every certificate, read when needed
  for (const auto& fp : keys) {
    struct stat st {};
    // A certificate under the key's own name settles the matter without reading any file. A
    // failure other than ENOENT keeps the key as well, because the certificate may be there.
    if (::lstat(entry_file(root, fp, ".der").c_str(), &st) == 0 || errno != ENOENT) continue;
    if (!held) {
      auto all = walk(root);
      if (!all) return;  // the folder cannot be read now: nothing is removed
      held.emplace();
      for (const auto& e : *all) held->push_back(e.fingerprint);
    }
    // A certificate copied in as "mine.der" still keeps its key "<FP>.key", because the comparison
    // uses the fingerprint of its content.
    if (std::find(held->begin(), held->end(), fp) != held->end()) continue;
    (void)::unlink(entry_file(root, fp, ".key").c_str());
  }
}

void remove_install_leftovers_once(const fs::path& root) {
  static std::vector<fs::path> done;  // guarded by install_mutex
  // The mutex is not recursive: code that already holds it must call remove_install_leftovers
  // directly, or it would block on itself.
  std::lock_guard lock(install_mutex());
  if (std::find(done.begin(), done.end(), root) != done.end()) return;
  // Noted before the run, so a clean-up that stops early is not repeated through this function in
  // the same process. Folders are compared as written: two spellings of one folder are cleaned
  // once each.
  done.push_back(root);
  remove_install_leftovers(root);
}

fs::path entry_file(const fs::path& root, std::string_view fp, std::string_view ext) {
  return root / (std::string(fp) + std::string(ext));
}

int ensure_folder(const fs::path& root) {
  std::error_code ec;
  // The error is not looked at here: if a parent is still missing, mkdir fails and its errno is
  // returned. Only the last folder gets mode 0700 from this function.
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) == 0) return 0;
  // EEXIST also comes up for a plain file or a link, so the type is looked up; a link to a folder
  // is accepted.
  if (errno != EEXIST) return errno;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace vq::store::folder
