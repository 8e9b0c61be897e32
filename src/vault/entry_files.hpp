// What the sources of the entry files share inside the vault module: an
// entry file's name in the certs folder, one file read and decrypted, and the
// copy of the current file into the history. Callers hold the vault lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "vault/entries.hpp"
#include "vault/error.hpp"
#include "vault/vault.hpp"

namespace vq::vault::detail {

std::string upper(std::string_view fp);

// The refusal of a fingerprint that cannot name a file.
const VaultError& invalid_fingerprint();

// The name of an entry file in the certs folder; `fp` upper-cased.
std::string entry_file_name(std::string_view fp, std::string_view kind);

// The most bytes read of an entry file of that kind (kMaxEntryFileBytes,
// kMaxBundleFileBytes): a larger one is damage.
long long entry_read_bound(std::string_view kind);

// Reads and decrypts one entry file; `fp` upper-cased. With `folder_fd`
// (the certs folder open), the file is opened by its name in that folder.
std::expected<util::Bytes, VaultError> read_entry_plaintext(const OpenVault& vault, const std::string& fp,
                                                            std::string_view kind, int folder_fd = -1);

// read_meta_entry, the file opened in the certs folder `folder_fd` when it is
// not -1. With `plain`, the entry's decrypted text is moved into it when the
// entry reads.
std::expected<VaultEntry, VaultError> read_meta_entry_in(const OpenVault& vault, std::string_view fingerprint,
                                                         int folder_fd, util::Bytes* plain = nullptr);

// Copies the entry file into the history; false when there is no such file
// (never there, or removed meanwhile by another PC) or a link in its place.
// A file past its kind's bound is not read: it is damage, named, and nothing
// is written over it.
std::expected<bool, VaultError> archive_current(const std::filesystem::path& vault_dir, std::string_view fingerprint,
                                                std::string_view kind);

}  // namespace vq::vault::detail
