/*
 * Walks the certificate backends in vector order and turns numeric error codes into StoreError
 * values. The overloads without a backends argument build a fresh set through store_backends() for
 * that one call and forward to those that take it. Listing stops at the first error, installing at
 * the first writable backend, signing at the first answer other than NotFound. The error helpers
 * give some codes a sentence of their own and wrap the rest, as text with the hexadecimal code, in
 * a System error.
 */
#include "store/store.hpp"

#include <array>
#include <cstdio>

#include "store/folder_store.hpp"
#include "util/text.hpp"

namespace vq::store {

namespace {
// Indexed by the numeric value of CertSource: the order must follow the enumerators 0 to 3, and a
// new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 4> kSourceNames = {"windows-user", "windows-machine", "macos", "vault"};
}  // namespace

std::string_view cert_source_name(CertSource source) { return kSourceNames[static_cast<std::size_t>(source)]; }

// The comparison is exact, case included: "vault" matches at index 3 and gives CertSource::Vault,
// "Vault" gives nullopt.
std::optional<CertSource> cert_source_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<CertSource>(i);
  }
  return std::nullopt;
}

std::string StoreError::display() const {
  // One overload per alternative of the variant; std::visit does not compile if one is missing.
  struct Visitor {
    std::string operator()(const NotFound& e) const {
      return "no se ha encontrado ningún certificado con huella " + util::quoted_excerpt(e.fingerprint);
    }
    std::string operator()(const System& e) const { return e.op + ": error del sistema " + e.error; }
    std::string operator()(const Message& e) const { return e.text; }
  };
  return std::visit(Visitor{}, value);
}

StoreBackends store_backends() { return store_backends_at(user_store_folder(), machine_store_folder()); }

StoreResult<std::vector<StoreCert>> store_list_all(const StoreBackends& backends) {
  std::vector<StoreCert> all;
  for (const auto& b : backends) {
    auto listed = b->store_enumerate();
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (auto& c : *listed) all.push_back(std::move(c));
  }
  return all;
}

StoreResult<std::vector<StoreCert>> store_list_all() { return store_list_all(store_backends()); }

StoreResult<std::string> store_install_first_writable(const StoreBackends& backends,
                                                      std::span<const std::uint8_t> pkcs12, std::string_view password) {
  for (const auto& b : backends) {
    // The choice rests on writability alone: if this import fails, its error is returned and no
    // later backend is tried.
    if (b->store_writable()) return b->store_import_pfx(pkcs12, password);
  }
  return std::unexpected(StoreError::message(std::string(kMsgNoWritableStore)));
}

StoreResult<std::string> store_install_first_writable(std::span<const std::uint8_t> pkcs12, std::string_view password) {
  return store_install_first_writable(store_backends(), pkcs12, password);
}

StoreResult<util::Bytes> store_sign_by_fingerprint(const StoreBackends& backends, std::string_view fingerprint,
                                                   std::span<const std::uint8_t> data) {
  const std::string fp = util::ascii_uppercase(fingerprint);
  for (const auto& b : backends) {
    auto signature = b->store_sign_hash(fp, data);
    // A System or Message error from an earlier backend ends the walk, even if a later one holds
    // the same certificate.
    if (signature || !signature.error().is_not_found()) return signature;
  }
  return std::unexpected(StoreError::not_found(fp));
}

StoreResult<util::Bytes> store_sign_by_fingerprint(std::string_view fingerprint, std::span<const std::uint8_t> data) {
  return store_sign_by_fingerprint(store_backends(), fingerprint, data);
}

std::string os_error_text(std::uint32_t code, std::string_view system_message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  // Trailing tabs, line breaks and blanks of the system's text are dropped.
  std::string_view m = system_message;
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t' || m.back() == '\r' || m.back() == '\n'))
    m.remove_suffix(1);
  // With code 5, the text "Access denied.\r\n" gives "Access denied. (0x00000005)", and a text of
  // blanks alone gives "0x00000005".
  if (m.empty()) return hex;
  return std::string(m) + " (" + hex + ")";
}

std::string hex_error_text(std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", code);
  return hex;
}

std::uint32_t hresult_from_last_error(std::int32_t value) {
  // For example 86 is 0x56 and becomes 0x80070056, the value of kHrInvalidPassword, so
  // store_import_error recognises it only after this conversion.
  if (value > 0) return 0x80070000u | (static_cast<std::uint32_t>(value) & 0xFFFFu);
  return static_cast<std::uint32_t>(value);
}

StoreError store_export_error(std::uint32_t code) {
  if (code == kNteBadKeyState) return StoreError::message(std::string(kMsgNotExportable));
  return StoreError::system(std::string(kOpExport), hex_error_text(code));
}

StoreError store_import_error(std::uint32_t code, std::string_view system_message) {
  if (code == kHrInvalidPassword || code == kNteBadData) return StoreError::message(std::string(kMsgBadPkcs12));
  return StoreError::system(std::string(kOpReadPkcs12), os_error_text(code, system_message));
}

StoreError store_sign_error(std::uint32_t code, std::string_view system_message) {
  if (code == kNtePerm || code == kScardCancelledByUser) return StoreError::message(std::string(kMsgKeyUseCancelled));
  return StoreError::system(std::string(kOpSign), os_error_text(code, system_message));
}

}  // namespace vq::store
