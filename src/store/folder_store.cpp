#include "store/folder_store.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "x509/certificate.hpp"
#include "x509/openssl_init.hpp"

namespace vq::store {

namespace fs = std::filesystem;

namespace {

// Certificates are small; anything larger is not one of ours.
constexpr std::size_t kMaxCertFileSize = 1 << 20;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Keeps a copy of a secret and zeroes it when it goes.
struct SecretText {
  std::string text;
  explicit SecretText(std::string_view s) : text(s) {}
  ~SecretText() { util::secure_zero(text); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
};

struct SecretBytes {
  util::Bytes bytes;
  ~SecretBytes() { util::secure_zero(bytes); }
};

std::string errno_text(int err) { return os_error_text(static_cast<std::uint32_t>(err), std::strerror(err)); }

// The first error of OpenSSL's queue as (code, reason text); the queue is cleared.
std::pair<std::uint32_t, std::string> openssl_error() {
  const unsigned long e = ERR_peek_error();
  std::string reason;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    reason = r ? r : "";
  }
  ERR_clear_error();
  return {static_cast<std::uint32_t>(e), reason};
}

bool valid_fingerprint(std::string_view fp) {
  if (fp.size() != 64) return false;
  return std::all_of(fp.begin(), fp.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Reads a regular file (no symbolic links followed at the last step). The
// open does not block, so a named pipe planted in the folder is refused
// instead of stopping the listing for ever. The error is the errno (EINVAL
// for anything but a regular file, EFBIG over the limit).
std::expected<util::Bytes, int> read_regular(const fs::path& p, std::size_t limit) {
  auto r = platform::read_file(p, {.max_size = limit, .follow_links = false});
  if (!r) {
    if (r.error().kind == platform::FileError::Kind::Folder) return std::unexpected(EINVAL);
    return std::unexpected(r.error().error_number);
  }
  return std::move(*r);
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes through a temporary sibling "<name>.tmp-XXXXXXXX" created with the
// final mode, then renames it over the target. 0 or the errno.
int write_atomic(const fs::path& target, std::span<const std::uint8_t> data, mode_t mode) {
  auto r = platform::write_file_atomic(
      target, data, {.temporary_name = platform::TemporaryName::AppendToName, .mode = mode, .exact_mode = true});
  return r ? 0 : r.error().error_number;
}

// 0 when the file is gone (or was never there), else the errno.
int remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

struct Entry {
  util::Bytes der;
  std::string fingerprint;
};

// The certificate files (".der") of the folder in name order. A missing
// folder has none; a folder that cannot be read is an error.
StoreResult<std::vector<fs::path>> certificate_files(const fs::path& root) {
  std::vector<fs::path> files;
  struct stat st {};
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
    if (p.extension() == ".der") files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every certificate file of the folder in name order. A missing folder is an
// empty store; a folder that cannot be read is an error.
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
    e.fingerprint = x509::cert_fingerprint(*der);
    e.der = std::move(*der);
    out.push_back(std::move(e));
  }
  return out;
}

// What a listing takes from one certificate file, and the file's identity
// when it was read.
struct ListedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t read_at_ns = 0;  // the clock when the file's status was taken
  std::string fingerprint;
  std::string display_name;
  std::string der_base64;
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

// Every certificate file of the folder in name order, as walk() finds them,
// with their display names and Base64 text; files unchanged since the last
// listing are taken from it.
StoreResult<std::vector<ListedFile>> read_certificates(const fs::path& root) {
  std::vector<ListedFile> out;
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
      out.push_back(k->second);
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
    f.fingerprint = x509::cert_fingerprint(*der);
    f.display_name = x509::cert_simple_display_name(*der);
    f.der_base64 = util::base64_encode(*der);
    out.push_back(f);
    seen.emplace(std::move(name), std::move(f));
  }
  listing_cache().put(key, std::move(seen));
  return out;
}

// The certificate whose content has exactly this fingerprint.
StoreResult<Entry> find(const fs::path& root, std::string_view fingerprint) {
  if (!valid_fingerprint(fingerprint)) return std::unexpected(StoreError::not_found(std::string(fingerprint)));
  const fs::path direct = root / (std::string(fingerprint) + ".der");
  if (auto der = read_regular(direct, kMaxCertFileSize)) {
    std::string fp = x509::cert_fingerprint(*der);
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

fs::path entry_file(const fs::path& root, std::string_view fp, std::string_view ext) {
  return root / (std::string(fp) + std::string(ext));
}

// Creates the user's store folder with mode 0700 when it is missing.
int ensure_folder(const fs::path& root) {
  std::error_code ec;
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

X509Ptr decode_cert(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) ERR_clear_error();
  return x;
}

// The PKCS#8 DER of a key, in a buffer that is zeroed when it goes.
bool key_to_pkcs8(EVP_PKEY* key, SecretBytes& out) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return false;
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return false;
  out.bytes.assign(buf, buf + n);
  OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
  return true;
}

PkeyPtr key_from_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return nullptr;
  PkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

std::optional<util::Bytes> cert_der(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  if (n <= 0) return std::nullopt;
  util::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

}  // namespace

std::string simple_display_name(std::span<const std::uint8_t> der) { return x509::cert_simple_display_name(der); }

fs::path user_store_folder() {
  if (const auto home = platform::xdg_data_home()) return *home / kStoreFolderName;
  return fs::path(".") / kStoreFolderName;
}

fs::path machine_store_folder() { return platform::xdg_first_data_dir() / kStoreFolderName; }

StoreBackends store_backends_at(fs::path user_root, fs::path machine_root) {
  StoreBackends b;
  b.push_back(std::make_unique<FolderCertStore>(std::move(user_root), false));
  b.push_back(std::make_unique<FolderCertStore>(std::move(machine_root), true));
  return b;
}

CertSource FolderCertStore::store_source() const {
  return is_machine_ ? CertSource::WindowsMachine : CertSource::WindowsUser;
}

bool FolderCertStore::store_writable() const { return !is_machine_; }

StoreResult<std::vector<StoreCert>> FolderCertStore::store_enumerate() const {
  auto entries = read_certificates(root_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<StoreCert> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    StoreCert c;
    c.display_name = std::move(e.display_name);
    c.der_base64 = std::move(e.der_base64);
    c.has_private_key = is_regular(entry_file(root_, e.fingerprint, ".key"));
    c.active = ::access(entry_file(root_, e.fingerprint, ".archived").c_str(), F_OK) != 0;
    c.writable = !is_machine_;
    c.source = store_source();
    c.fingerprint = std::move(e.fingerprint);
    out.push_back(std::move(c));
  }
  return out;
}

StoreResult<void> FolderCertStore::store_mark_active(std::string_view fingerprint, bool active) const {
  auto e = find(root_, fingerprint);
  if (!e) return std::unexpected(std::move(e.error()));
  if (is_machine_) return std::unexpected(StoreError::message(std::string(kMsgMachineMark)));
  const fs::path marker = entry_file(root_, e->fingerprint, ".archived");
  const int err = active ? remove_file(marker) : write_atomic(marker, {}, 0600);
  if (err != 0) {
    return std::unexpected(
        StoreError::system(std::string(kOpMarkActive), hex_error_text(static_cast<std::uint32_t>(err))));
  }
  return {};
}

StoreResult<util::Bytes> FolderCertStore::store_export_pfx(std::string_view fingerprint,
                                                           std::string_view password) const {
  x509::openssl_load_providers();
  auto e = find(root_, fingerprint);
  if (!e) return std::unexpected(std::move(e.error()));
  if (::access(entry_file(root_, e->fingerprint, ".nonexportable").c_str(), F_OK) == 0) {
    return std::unexpected(store_export_error(kNteBadKeyState));
  }
  auto cert = decode_cert(e->der);
  if (!cert) return std::unexpected(store_export_error(kNteBadData));
  PkeyPtr key;
  const fs::path key_path = entry_file(root_, e->fingerprint, ".key");
  if (is_regular(key_path)) {
    SecretBytes raw;
    auto read = read_regular(key_path, kMaxCertFileSize);
    if (!read) return std::unexpected(store_export_error(static_cast<std::uint32_t>(read.error())));
    raw.bytes = std::move(*read);
    key = key_from_pkcs8(raw.bytes);
    if (!key) return std::unexpected(store_export_error(openssl_error().first));
  }
  const SecretText pass(password);
  // Modern protection: AES-256-CBC with PBKDF2 for key and certificates, a
  // SHA-256 MAC (OpenSSL's defaults).
  PKCS12* p12 = PKCS12_create(pass.text.c_str(), nullptr, key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
  if (!p12) return std::unexpected(store_export_error(openssl_error().first));
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS12(p12, &buf);
  PKCS12_free(p12);
  if (n <= 0) return std::unexpected(store_export_error(openssl_error().first));
  util::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

StoreResult<std::string> FolderCertStore::store_import_pfx(std::span<const std::uint8_t> pkcs12,
                                                           std::string_view password) const {
  if (is_machine_) return std::unexpected(StoreError::message(std::string(kMsgMachineInstall)));
  x509::openssl_load_providers();
  ERR_clear_error();

  const unsigned char* p = pkcs12.data();
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pkcs12.size())));
  if (!p12) {
    ERR_clear_error();
    return std::unexpected(store_import_error(kNteBadData, ""));
  }
  const SecretText pass(password);
  const char* pw = pass.text.c_str();
  if (PKCS12_mac_present(p12.get())) {
    if (!PKCS12_verify_mac(p12.get(), pw, -1)) {
      // Some writers protect an empty password as no password at all.
      if (pass.text.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)) {
        pw = nullptr;
      } else {
        ERR_clear_error();
        return std::unexpected(store_import_error(kHrInvalidPassword, ""));
      }
    }
  } else if (!pass.text.empty()) {
    // A file without a MAC, which PKCS#12 allows, is given one in memory under
    // the offered password: the library's parse insists on checking a MAC
    // whenever a password is given, and goes on to the decryption, which then
    // decides. Contents that are not encrypted open with any password.
    if (!PKCS12_set_mac(p12.get(), pw, -1, nullptr, 0, 1, EVP_sha256())) {
      ERR_clear_error();
      return std::unexpected(store_import_error(kNteBadData, ""));
    }
  }
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  if (!PKCS12_parse(p12.get(), pw, &raw_key, &raw_cert, &raw_ca)) {
    const unsigned long e = ERR_peek_error();
    const auto [code, reason] = openssl_error();
    // An algorithm this system cannot decrypt is not the user's mistake.
    const int r = ERR_GET_REASON(e);
    if (r == ERR_R_UNSUPPORTED || r == EVP_R_UNSUPPORTED_ALGORITHM || r == EVP_R_UNSUPPORTED_CIPHER) {
      return std::unexpected(store_import_error(code, reason));
    }
    return std::unexpected(store_import_error(kNteBadData, ""));
  }
  PkeyPtr key(raw_key);
  X509Ptr keyed(raw_cert);
  std::vector<X509Ptr> others;
  if (raw_ca) {
    for (int i = 0; i < sk_X509_num(raw_ca); ++i) others.emplace_back(sk_X509_value(raw_ca, i));
    sk_X509_free(raw_ca);
  }
  if (!key) keyed.reset();  // a certificate is "with key" only together with its key
  if (key && !keyed) key.reset();
  ERR_clear_error();

  if (const int err = ensure_folder(root_); err != 0) {
    return std::unexpected(StoreError::system(std::string(kOpOpenStore), errno_text(err)));
  }
  auto install = [&](X509* cert, EVP_PKEY* with_key) -> StoreResult<std::string> {
    auto der = cert_der(cert);
    if (!der)
      return std::unexpected(StoreError::system(std::string(kOpInstall), os_error_text(openssl_error().first, "")));
    std::string fp = x509::cert_fingerprint(*der);
    if (with_key) {
      SecretBytes k;
      if (!key_to_pkcs8(with_key, k)) {
        const auto [code, reason] = openssl_error();
        return std::unexpected(StoreError::system(std::string(kOpInstall), os_error_text(code, reason)));
      }
      if (const int err = write_atomic(entry_file(root_, fp, ".key"), k.bytes, 0600); err != 0) {
        return std::unexpected(StoreError::system(std::string(kOpInstall), errno_text(err)));
      }
    }
    if (const int err = write_atomic(entry_file(root_, fp, ".der"), *der, 0600); err != 0) {
      return std::unexpected(StoreError::system(std::string(kOpInstall), errno_text(err)));
    }
    // The installed copy replaces the old one with its marks; a key file of
    // an earlier installation stays, so installing a chain never loses a key.
    remove_file(entry_file(root_, fp, ".archived"));
    if (with_key) remove_file(entry_file(root_, fp, ".nonexportable"));
    return fp;
  };
  for (const auto& c : others) {
    auto r = install(c.get(), nullptr);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!keyed) return std::unexpected(StoreError::message(std::string(kMsgNoPrivateKey)));
  return install(keyed.get(), key.get());
}

StoreResult<void> FolderCertStore::store_delete(std::string_view fingerprint) const {
  if (is_machine_) return std::unexpected(StoreError::message(std::string(kMsgMachineDelete)));
  auto e = find(root_, fingerprint);
  if (!e) return std::unexpected(std::move(e.error()));
  auto fail = [](int err) {
    return std::unexpected(StoreError::system(std::string(kOpDelete), hex_error_text(static_cast<std::uint32_t>(err))));
  };
  // The certificate goes first (with any copy of it under another name), so
  // that a failure later never leaves a listed certificate without its key.
  std::error_code ec;
  std::vector<fs::path> copies;
  for (fs::directory_iterator it(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".der") copies.push_back(it->path());
  }
  if (ec) return fail(ec.value());
  for (const auto& p : copies) {
    if (auto der = read_regular(p, kMaxCertFileSize); der && x509::cert_fingerprint(*der) == e->fingerprint) {
      if (const int err = remove_file(p); err != 0) return fail(err);
    }
  }
  for (const char* ext : {".key", ".archived", ".nonexportable"}) {
    if (const int err = remove_file(entry_file(root_, e->fingerprint, ext)); err != 0) return fail(err);
  }
  return {};
}

StoreResult<util::Bytes> FolderCertStore::store_sign_hash(std::string_view fingerprint,
                                                          std::span<const std::uint8_t> data) const {
  x509::openssl_load_providers();
  auto e = find(root_, fingerprint);
  if (!e) return std::unexpected(std::move(e.error()));
  const fs::path key_path = entry_file(root_, e->fingerprint, ".key");
  SecretBytes raw;
  {
    auto read = read_regular(key_path, kMaxCertFileSize);
    if (!read) return std::unexpected(StoreError::system(std::string(kOpKeyAccess), errno_text(read.error())));
    raw.bytes = std::move(*read);
  }
  PkeyPtr key = key_from_pkcs8(raw.bytes);
  if (!key) {
    const auto [code, reason] = openssl_error();
    return std::unexpected(StoreError::system(std::string(kOpKeyAccess), os_error_text(code, reason)));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(StoreError::system(std::string(kOpSign), "la clave privada no es RSA"));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t len = 0;
  util::Bytes sig;
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1;
    sig.resize(std::min(len, sig.size()));
  }
  if (!ok) {
    const auto [code, reason] = openssl_error();
    return std::unexpected(store_sign_error(code, reason));
  }
  return sig;
}

}  // namespace vq::store
