/*
 * Keeps certificates as .der files in a folder, with the key and the marks of each in sibling
 * files named by its fingerprint. Enumeration takes names and Base64 text from the cached listing
 * but checks the sibling files on each call, so a new mark or key shows even when the certificate
 * file is unchanged. Marking and deleting resolve the fingerprint with find() first, then act on
 * the files; a machine store refuses both.
 */
#include "store/folder_store.hpp"

#include <unistd.h>

#include "platform/paths.hpp"
#include "store/folder_files.hpp"
#include "store/folder_listing.hpp"
#include "x509/certificate.hpp"

namespace vq::store {

namespace fs = std::filesystem;
using namespace folder;

std::string simple_display_name(std::span<const std::uint8_t> der) { return x509::cert_simple_display_name(der); }

fs::path user_store_folder() {
  // Without a data home the folder is relative, so it follows the process's working directory.
  if (const auto home = platform::xdg_data_home()) return *home / kStoreFolderName;
  return fs::path(".") / kStoreFolderName;
}

fs::path machine_store_folder() { return platform::xdg_first_data_dir() / kStoreFolderName; }

// The order is fixed: the writable user store first, the read-only machine store second.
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
    // A certificate is active unless its .archived marker can be found; the marker's content is
    // not read.
    c.active = ::access(entry_file(root_, e.fingerprint, ".archived").c_str(), F_OK) != 0;
    c.writable = !is_machine_;
    c.source = store_source();
    // Moved last, because the sibling paths above are built from it.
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
  // Deactivating writes an empty marker; activating removes it.
  const int err = active ? remove_file(marker) : write_atomic(marker, {}, 0600);
  if (err != 0) {
    return std::unexpected(StoreError::system(std::string(kOpMarkActive), errno_text(err)));
  }
  return {};
}

StoreResult<void> FolderCertStore::store_delete(std::string_view fingerprint) const {
  if (is_machine_) return std::unexpected(StoreError::message(std::string(kMsgMachineDelete)));
  auto e = find(root_, fingerprint);
  if (!e) return std::unexpected(std::move(e.error()));
  auto fail = [](int err) { return std::unexpected(StoreError::system(std::string(kOpDelete), errno_text(err))); };
  // The certificate goes first (with any copy of it under another name), so
  // that a failure later never leaves a listed certificate without its key.
  std::error_code ec;
  // Paths are gathered before anything is removed, so the folder does not change under the
  // iterator and a failed scan deletes nothing.
  std::vector<fs::path> copies;
  for (fs::directory_iterator it(root_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".der") copies.push_back(it->path());
  }
  if (ec) return fail(ec.value());
  for (const auto& p : copies) {
    // Copies are matched by content: a backup.der with the same bytes goes too, while an
    // unreadable file is skipped.
    if (auto der = read_regular(p, kMaxCertFileSize); der && x509::cert_fingerprint(*der) == e->fingerprint) {
      if (const int err = remove_file(p); err != 0) return fail(err);
    }
  }
  // A .nonexportable left behind would still block export if the same certificate were installed
  // again without a key.
  for (const char* ext : {".key", ".archived", ".nonexportable"}) {
    if (const int err = remove_file(entry_file(root_, e->fingerprint, ext)); err != 0) return fail(err);
  }
  return {};
}

}  // namespace vq::store
