#include "store/folder_listing.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "store/folder_files.hpp"
#include "util/bytes.hpp"
#include "x509/certificate.hpp"

namespace vq::store::folder {

namespace fs = std::filesystem;

namespace {

// What a listing took from one certificate file, and the file's identity
// when it was read.
struct ListedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t read_at_ns = 0;  // the clock when the file's status was taken
  ListedCertificate certificate;
};

std::int64_t stat_ns(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return stat_ns(t);
}

// File times advance in the kernel's clock ticks (a few milliseconds), so a
// file changed again within a tick of a reading may show the same times; a
// reading is trusted only for a file whose last change was well before it.
constexpr std::int64_t kSettledNs = 100'000'000;

bool unchanged(const ListedFile& known, const struct stat& st) {
  return known.dev == st.st_dev && known.ino == st.st_ino && known.size == st.st_size &&
         known.mtime_ns == stat_ns(st.st_mtim) && known.ctime_ns == stat_ns(st.st_ctim) &&
         known.ctime_ns + kSettledNs < known.read_at_ns;
}

// The certificate files read by the last listing of each folder, by file
// name. A file is read, hashed and decoded again only when its status
// differs (a replaced file is a new inode, a rewritten one has new times);
// each listing keeps only the files it found.
class ListingCache {
 public:
  using Files = std::unordered_map<std::string, ListedFile>;
  Files take(const std::string& root) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(root);
    if (it == folders_.end()) return {};
    Files files = std::move(it->second);
    folders_.erase(it);
    return files;
  }
  void put(const std::string& root, Files files) {
    std::lock_guard lock(mutex_);
    folders_.insert_or_assign(root, std::move(files));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Files> folders_;
};

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

}  // namespace

StoreResult<std::vector<ListedCertificate>> read_certificates(const fs::path& root) {
  std::vector<ListedCertificate> out;
  auto listed = certificate_files(root);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<fs::path>& files = *listed;
  const std::string key = root.string();
  ListingCache::Files known = listing_cache().take(key);
  ListingCache::Files seen;
  seen.reserve(files.size());
  out.reserve(files.size());
  for (const auto& p : files) {
    struct stat fst {};
    if (::lstat(p.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;  // no certificate
    std::string name = p.filename().string();
    if (auto k = known.find(name); k != known.end() && unchanged(k->second, fst)) {
      out.push_back(k->second.certificate);
      seen.emplace(std::move(name), std::move(k->second));
      continue;
    }
    ListedFile f;
    f.read_at_ns = now_ns();
    auto der = read_regular(p, kMaxCertFileSize);
    if (!der) continue;  // not a readable regular file: no certificate
    f.dev = fst.st_dev;
    f.ino = fst.st_ino;
    f.size = fst.st_size;
    f.mtime_ns = stat_ns(fst.st_mtim);
    f.ctime_ns = stat_ns(fst.st_ctim);
    f.certificate.fingerprint = x509::cert_fingerprint(*der);
    f.certificate.display_name = x509::cert_simple_display_name(*der);
    f.certificate.der_base64 = util::base64_encode(*der);
    out.push_back(f.certificate);
    seen.emplace(std::move(name), std::move(f));
  }
  listing_cache().put(key, std::move(seen));
  return out;
}

}  // namespace vq::store::folder
