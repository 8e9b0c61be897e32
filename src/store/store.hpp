// The certificate stores of this PC: the interface every store implements,
// the certificate as a store lists it, the store's errors, and the helpers
// that walk the two stores in their fixed order (current user first, then
// local machine).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/static_text.hpp"

namespace vq::store {

// Where a certificate row comes from. The names "windows-user" and
// "windows-machine" are kept for the two local stores: the user interface and
// the vault files use them.
enum class CertSource : std::uint8_t { WindowsUser = 0, WindowsMachine = 1, Macos = 2, Vault = 3 };

std::string_view cert_source_name(CertSource source);
std::optional<CertSource> cert_source_from_name(std::string_view name);

// One certificate as a store lists it.
struct StoreCert {
  std::string fingerprint;   // 64 upper-case hexadecimal digits, from the content
  std::string display_name;  // may be empty
  std::string der_base64;    // standard Base64 with padding, no line breaks
  bool has_private_key = false;
  bool active = true;
  bool writable = false;
  CertSource source = CertSource::WindowsUser;
};

struct StoreError {
  struct NotFound {
    std::string fingerprint;  // as the caller gave it
  };
  struct System {
    std::string op;     // the operation that failed, a fixed Spanish text
    std::string error;  // the system's description of the error
  };
  struct Message {
    std::string text;  // a complete Spanish sentence
  };
  std::variant<NotFound, System, Message> value;

  static StoreError not_found(std::string fingerprint) { return {NotFound{std::move(fingerprint)}}; }
  static StoreError system(std::string op, std::string error) { return {System{std::move(op), std::move(error)}}; }
  static StoreError message(std::string text) { return {Message{std::move(text)}}; }

  bool is_not_found() const { return std::holds_alternative<NotFound>(value); }
  // The text the user sees.
  std::string display() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// One certificate store. Implementations hold no open handles: every call
// opens what it needs and closes it again, so a backend may be used from any
// thread at the same time.
class CertStoreBackend {
 public:
  virtual ~CertStoreBackend() = default;
  virtual CertSource store_source() const = 0;
  // Every certificate of the store, with or without a private key.
  virtual StoreResult<std::vector<StoreCert>> store_enumerate() const = 0;
  // Clears (active) or sets (inactive) the certificate's archived mark.
  virtual StoreResult<void> store_mark_active(std::string_view fingerprint, bool active) const = 0;
  // The certificate with its private key as PKCS#12 protected by the password.
  virtual StoreResult<util::Bytes> store_export_pfx(std::string_view fingerprint, std::string_view password) const = 0;
  // Installs every certificate of the PKCS#12, replacing copies already there;
  // the fingerprint of the certificate that carries the private key.
  virtual StoreResult<std::string> store_import_pfx(std::span<const std::uint8_t> pkcs12,
                                                    std::string_view password) const = 0;
  virtual bool store_writable() const = 0;
  virtual StoreResult<void> store_delete(std::string_view fingerprint) const = 0;
  // RSA PKCS#1 v1.5 signature of the SHA-512 digest of the data.
  virtual StoreResult<util::Bytes> store_sign_hash(std::string_view fingerprint,
                                                   std::span<const std::uint8_t> data) const = 0;
};

using StoreBackends = std::vector<std::unique_ptr<CertStoreBackend>>;

// The two stores of this PC at their usual folders: current user, then local
// machine. Never fails.
StoreBackends store_backends();

// Every entry of every backend in backend order, or the first error (nothing
// listed before it is kept).
StoreResult<std::vector<StoreCert>> store_list_all(const StoreBackends& backends);
StoreResult<std::vector<StoreCert>> store_list_all();

// Imports into the first writable backend (the current user's store).
StoreResult<std::string> store_install_first_writable(const StoreBackends& backends,
                                                      std::span<const std::uint8_t> pkcs12, std::string_view password);
StoreResult<std::string> store_install_first_writable(std::span<const std::uint8_t> pkcs12, std::string_view password);

// The iteration counts a PKCS#12 file may ask for: one derivation, and all of
// them together (its MAC, its encrypted contents and its key).
inline constexpr std::uint64_t kMaxPkcs12Iterations = 5'000'000;
inline constexpr std::uint64_t kMaxPkcs12IterationsTotal = 10'000'000;

// The iterations readings of many PKCS#12 files may still derive together:
// each reading derives at most `left` (the bounds of one file apply as well)
// and takes what it derived from it; one refused for going beyond `left`
// sets `exhausted` (its error is the file's kMsgPkcs12TooCostly).
struct Pkcs12Allowance {
  std::uint64_t left = kMaxPkcs12IterationsTotal;
  bool exhausted = false;
};
// The fingerprint of the certificate that goes with the key of a PKCS#12
// file, read as an import would read it (the same bounds and errors), without
// installing anything.
StoreResult<std::string> pkcs12_key_certificate_fingerprint(std::span<const std::uint8_t> pkcs12,
                                                            std::string_view password, Pkcs12Allowance& allowance);

// The iterations a reading of the file would derive that the file names
// where no password is needed to see them, counted as the reading takes them
// (to the first one beyond the bounds, which the reading refuses without
// deriving it): its MAC (twice for an empty password), each encrypted part,
// and a shrouded key in a part that is not encrypted. A key inside an
// encrypted part shows only once that part is decrypted. Nothing is derived;
// bytes that are no PKCS#12 count 0.
std::uint64_t pkcs12_declared_iterations(std::span<const std::uint8_t> pkcs12, bool empty_password);

// Signs with the first backend that knows the certificate: the fingerprint's
// ASCII letters are upper-cased, a NotFound moves on to the next backend, any
// other answer is final; NotFound of the upper-cased text when none has it.
StoreResult<util::Bytes> store_sign_by_fingerprint(const StoreBackends& backends, std::string_view fingerprint,
                                                   std::span<const std::uint8_t> data);
StoreResult<util::Bytes> store_sign_by_fingerprint(std::string_view fingerprint, std::span<const std::uint8_t> data);

// ---- error codes and their texts -----------------------------------------

inline constexpr std::uint32_t kNteBadKeyState = 0x8009000B;     // key not exportable
inline constexpr std::uint32_t kNteBadData = 0x80090005;         // malformed PKCS#12
inline constexpr std::uint32_t kHrInvalidPassword = 0x80070056;  // wrong PKCS#12 password
inline constexpr std::uint32_t kNtePerm = 0x80090010;            // use of the key refused
inline constexpr std::uint32_t kScardCancelledByUser = 0x8010006E;

// The system-message form: the message, a blank and the code as "(0x" and
// eight upper-case hexadecimal digits ")"; the code alone in that form when
// there is no message.
std::string os_error_text(std::uint32_t code, std::string_view system_message);
// The hexadecimal form: "0x" and the code in lower-case digits without leading zeros.
std::string hex_error_text(std::uint32_t code);
// A last-error value as a result code: positive values v become
// 0x80070000 | (v & 0xFFFF); zero and negative values stay.
std::uint32_t hresult_from_last_error(std::int32_t value);

// A failed PKCS#12 export: a key that may not leave the store gets the
// sentence that says so; anything else "exportar el certificado" with the
// hexadecimal form.
StoreError store_export_error(std::uint32_t code);
// A failed PKCS#12 reading: wrong password or malformed data get the sentence;
// anything else "leer el PKCS#12" with the system-message form.
StoreError store_import_error(std::uint32_t code, std::string_view system_message);
// A failed signature: a refused or cancelled use of the key gets the
// sentence; anything else "firmar con la clave privada".
StoreError store_sign_error(std::uint32_t code, std::string_view system_message);

inline constexpr std::string_view kOpOpenStore = "abrir el almacén de certificados";
inline constexpr std::string_view kOpMarkActive = "cambiar el estado del certificado";
inline constexpr std::string_view kOpExport = "exportar el certificado";
inline constexpr std::string_view kOpReadPkcs12 = "leer el PKCS#12";
inline constexpr std::string_view kOpInstall = "instalar el certificado";
inline constexpr std::string_view kOpDelete = "borrar el certificado";
inline constexpr std::string_view kOpKeyAccess = "acceder a la clave privada";
inline constexpr std::string_view kOpSign = "firmar con la clave privada";

inline constexpr std::string_view kMsgMachineMark =
    "los certificados del almacén del equipo no se pueden activar o desactivar sin permisos de administrador";
inline constexpr std::string_view kMsgMachineInstall =
    "instalar en el almacén del equipo requiere permisos de administrador";
inline constexpr std::string_view kMsgMachineDelete =
    "borrar del almacén del equipo requiere permisos de administrador";
inline constexpr std::string_view kMsgNotExportable =
    "la clave privada de este certificado no es exportable, así que no se puede guardar en la bóveda. Reinstala el "
    "certificado marcando la clave como exportable.";
inline constexpr std::string_view kMsgBadPkcs12 = "el fichero PKCS#12 o su contraseña no son válidos";
inline constexpr std::string_view kMsgPkcs12TooCostly = util::static_text<[] {
  return util::TextBuilder{}
         << "el fichero PKCS#12 pide más iteraciones de las que escribe ningún programa conocido (más de "
         << util::Grouped{kMaxPkcs12Iterations} << " en una clave o " << util::Grouped{kMaxPkcs12IterationsTotal}
         << " en total) y no se abre";
}>;
inline constexpr std::string_view kMsgNoPrivateKey = "el PKCS#12 no contiene ninguna clave privada";
inline constexpr std::string_view kMsgNoWritableStore = "este sistema no tiene un almacén donde instalar certificados";
inline constexpr std::string_view kMsgKeyUseCancelled = "se ha cancelado el uso de la clave privada (PIN o permiso)";

}  // namespace vq::store
