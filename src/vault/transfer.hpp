// Transfer files (".certvault"): a chosen set of vault certificates, each with
// its metadata entry and key bundle, sealed under a key of the file's own
// (derived from its password with the file's Kdf), to move them into another
// vault or back into this one. The automatic backups use the same format
// sealed with the vault's own key and Kdf.
//
// The document is indented JSON:
//   {"format": "velmoranquist-certvault", "version": 1, "kdf": {...},
//    "check": Base64(envelope "check:velmoranquist-certvault" of the key check),
//    "exported_at": Unix seconds,
//    "records": [{"fingerprint": FP, "meta": Base64(envelope "meta:FP"),
//                 "p12": Base64(envelope "p12:FP") or null}, ...]}
// A transfer file is outside input: every fingerprint must be 64 hexadecimal
// digits (it becomes a file name in the vault) and the key-derivation costs
// go through the same bounds as "vault.json".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "util/json.hpp"
#include "util/static_text.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/error.hpp"
#include "vault/header.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"

namespace vq::vault {

inline constexpr std::string_view kCertvaultFormat = "velmoranquist-certvault";
inline constexpr std::uint32_t kCertvaultVersion = 1;
inline constexpr std::string_view kCertvaultExtension = ".certvault";
// The name of the file dialogs' filter for transfer files.
inline constexpr std::string_view kCertvaultFilterName = "Bóveda Velmoranquist";

inline constexpr std::string_view kVaultNotOpenText = "la bóveda no está abierta";
inline constexpr std::string_view kShortFilePasswordText = util::static_text<[] {
  return util::TextBuilder{} << "la contraseña del fichero debe tener al menos " << kMinPasswordChars << " caracteres";
}>;
// The failures of the file the user chose to export to or import from, with
// the system's text: the file is the user's, not the vault folder's.
inline constexpr std::string_view kTransferReadErrorPrefix = "no se ha podido leer el fichero: ";
inline constexpr std::string_view kTransferWriteErrorPrefix = "no se ha podido escribir el fichero: ";
// The detail of UnknownFormat for a text that is no transfer file.
inline constexpr std::string_view kNotCertvaultText = "no es un fichero .certvault";

// One exported certificate.
struct Record {
  std::string fingerprint;         // upper-cased
  std::string meta;                // Base64 of the "meta" envelope of the VaultEntry JSON
  std::optional<std::string> p12;  // Base64 of the "p12" envelope of the Pkcs12Bundle JSON

  bool operator==(const Record&) const = default;
};

// The whole document.
struct File {
  std::string format;
  std::uint32_t version = 0;
  Kdf kdf;
  std::string check;
  std::int64_t exported_at = 0;
  std::vector<Record> records;

  bool operator==(const File&) const = default;
};

// Why a record of a file that reads whole is not taken in: its key bundle
// opens as another certificate than its entry's (another member put it there).
inline constexpr std::string_view kBundleOfAnotherCertificateText = "la clave no corresponde a este certificado";

// A record of an imported file that was not taken in: the certificate it
// names (its fingerprint, upper-cased, and holder) and why.
struct ImportLeftOut {
  std::string fingerprint;
  std::string holder;
  std::string reason;

  bool operator==(const ImportLeftOut&) const = default;
};

// The reply of an import; every record of an imported file is counted once,
// or named in left_out.
struct ImportReport {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::vector<ImportLeftOut> left_out = {};

  bool operator==(const ImportReport&) const = default;
};

// {"added":N,"updated":N,"skipped":N}, followed by
// "left_out":[{"fingerprint":FP,"holder":H,"reason":R},...] only when a record
// was left out (the three counts are all an older page reads).
json::Json import_report_to_json(const ImportReport& report);
std::string import_report_json(const ImportReport& report);

// A copy with the ASCII letters a to z upper-cased; every other byte kept.
std::string fingerprint_upper(std::string_view text);
// True for exactly 64 characters 0-9, A-F (upper-case only: pass the text
// through fingerprint_upper first).
bool fingerprint_is_sha256_hex(std::string_view upper);
// True for exactly 64 hexadecimal digits in either case: the one check of a
// certificate fingerprint that comes from outside (a command argument, a
// file); what fails it is refused with kBadFingerprintText.
bool fingerprint_valid(std::string_view text);
inline constexpr std::string_view kBadFingerprintText =
    "huella de certificado no válida: deben ser 64 dígitos hexadecimales";

// UnknownFormat with the reader's message and, when known, its position
// (" at line L column C").
VaultError vault_format_error_from_json(const json::JsonError& error);

// The document in its indented text form (two spaces per level, no final line
// break).
std::string certvault_file_text(const File& file);

// Strict reader: an object (keys in any order, unknown keys skipped, a key
// given twice or missing refused; p12 may be absent) or an array of the values
// in field order; nothing but white space after it. A record whose
// fingerprint is not 64 hexadecimal digits (either case) is refused.
json::Read<File> certvault_file_from_json(std::string_view bytes);
json::Read<Record> certvault_record_from_json(const json::Json& value);

// The document of the vault's certificates: all of them when no list is
// given, otherwise those whose fingerprint equals one of the texts ignoring
// ASCII case (an empty list gives no records), in the order the vault lists
// them. Entries whose fingerprint cannot be a certificate's (not 64
// hexadecimal digits) are left out: no import would accept them, nor are
// those that cannot be read (export_certvault_counted names them). Fails when
// the vault folder cannot be read.
std::expected<std::string, VaultError> export_certvault(const OpenVault& vault,
                                                        const std::optional<std::vector<std::string>>& fingerprints,
                                                        const VaultKey& file_key, const Kdf& kdf);

// The exported text together with the number of records it holds, counted
// as the records are put into it (nothing is read back). The document holds
// every chosen certificate that can be read; one whose metadata entry or key
// bundle cannot be read (damaged, from another vault) is left out whole and
// named in left_out; one removed by another PC while the export reads (its
// bundle gone, then its entry) is left out as removed. Whether each PKCS#12
// opens as its entry's certificate is checked where a wrong one would do
// harm, when it is installed or imported, not here. A folder that holds
// another vault than the one unlocked fails the export (kOtherVaultText).
struct ExportedCertvault {
  std::string text;
  std::uint64_t records = 0;
  std::vector<UnreadEntry> left_out;
};
// With `check`, each key bundle read is passed to it (the fingerprint
// upper-cased) before it goes into the document; one it refuses leaves its
// certificate out whole, named with the refusal, as an unreadable bundle is.
using ExportBundleCheck =
    std::function<std::expected<void, VaultError>(std::string_view fingerprint, const Pkcs12Bundle& bundle)>;
std::expected<ExportedCertvault, VaultError> export_certvault_counted(
    const OpenVault& vault, const std::optional<std::vector<std::string>>& fingerprints, const VaultKey& file_key,
    const Kdf& kdf, const ExportBundleCheck& check = {});

// A bundle whose PKCS#12 opens (with its own password) as another
// certificate than its entry's is damaged: Tampered "{FP}.p12.enc". One that
// does not open gives no verdict here; installing it fails with the store's
// text. Costs the PKCS#12's key derivations (some milliseconds).
std::expected<void, VaultError> bundle_matches_entry(const Pkcs12Bundle& bundle, std::string_view fingerprint);

// Merges a transfer file into the open vault: the text is read strictly
// (UnknownFormat "no es un fichero .certvault"), the format and version
// checked ("{format} v{version}"), the key derived from the password and the
// file's Kdf and proved by the check (WrongPassword); then record by record an
// entry missing from the vault is added, a strictly newer one (meta
// updated_at) replaces it, any other is skipped (its bundle is still written
// when the vault has none). Every record is opened and checked before the
// first is written: a record that does not open (damaged, cut) refuses the
// file with nothing written. A record that opens but whose bundle is another
// certificate's is left out whole and named in the report's left_out; the
// others are taken in. A failure while writing ends the import; records
// handled before it stay written.
// The key-derivation work of one import is bounded as a whole: the records
// it will write (a record the vault holds already, as new or newer and with
// its bundle, is skipped before its PKCS#12 is looked at) may together ask
// for one file's bound (store::kMaxPkcs12IterationsTotal) and
// kImportIterationsPerBundle more for each bundle they carry, what the
// common writers use for a MAC, the certificates and the key. A file beyond
// it is refused before anything is derived or written, with UnknownFormat
// kImportTooCostlyText.
inline constexpr std::uint64_t kImportIterationsPerBundle = 10'000;
inline constexpr std::string_view kImportTooCostlyText = util::static_text<[] {
  return util::TextBuilder{} << "las claves del fichero piden más iteraciones de las que escribe ningún programa "
                                "conocido (más de "
                             << util::Grouped{store::kMaxPkcs12IterationsTotal} << " en total y "
                             << util::Grouped{kImportIterationsPerBundle}
                             << " más por certificado) y no se ha importado ninguno de sus certificados";
}>;
std::uint64_t import_iteration_bound(std::uint64_t bundles);
std::expected<ImportReport, VaultError> certvault_import_bytes(const OpenVault& vault, std::string_view bytes,
                                                               std::string_view password);

// The first half of that, which needs no vault: the file read, its key
// derived and proved.
struct OpenedCertvault {
  File file;
  VaultKey key;
};
std::expected<OpenedCertvault, VaultError> certvault_open_bytes(std::string_view bytes, std::string_view password);

// The same with a key already derived and proved (the file's check is not
// looked at again).
std::expected<ImportReport, VaultError> certvault_import_records(const OpenVault& vault, const File& file,
                                                                 const VaultKey& file_key);

// The test seam of the imports: called after each record has gone into the
// vault, with the vault lock let go, with the number of records done so far
// (an empty function: none).
void set_import_step_for_tests(std::function<void(std::uint64_t records_done)> step);

// "se ha guardado con N certificados; faltan M certificados de la bóveda que
// no se han podido leer: " ("falta 1 certificado … que no se ha podido leer"
// for one) and each left-out file's text, joined by "; ".
std::string export_left_out_text(std::uint64_t records, const std::vector<UnreadEntry>& left_out);

// What the export command does: refuses a password of fewer than 8
// characters (before anything else), derives the key of a fresh Kdf, takes
// the vault lock, exports, and writes the file (through a temporary sibling, so
// a failed write never leaves a truncated file) with kPrivateFileMode. Replies the number of
// records of the text it wrote, counted in memory; failures are the user's
// texts. With certificates left out the file is written all the same and the
// reply is the text that says how many it holds and names the missing ones.
std::expected<std::uint64_t, std::string> certvault_export_to_file(
    VaultState& state, const std::filesystem::path& path, const std::optional<std::vector<std::string>>& fingerprints,
    std::string_view password);

// The largest transfer file read. A record takes some tens of KiB (the
// certificate's metadata and its PKCS#12, each sealed and Base64-encoded
// twice); this leaves room for well over ten thousand certificates, and keeps
// a wrong file from being read whole into memory.
inline constexpr std::uint64_t kCertvaultMaxBytes = 256ULL * 1024 * 1024;
inline constexpr std::string_view kCertvaultTooLargeText = util::static_text<[] {
  return util::TextBuilder{} << "el fichero es demasiado grande para ser un fichero .certvault (el máximo es "
                             << kCertvaultMaxBytes / util::kMiB << " MiB)";
}>;

// Transfer files and backups hold the office's certificates: only their owner
// may read them, whatever the umask.
inline constexpr mode_t kPrivateFileMode = 0600;

// What the import command does: refuses when no vault is open, refuses a
// file over kCertvaultMaxBytes before reading it (kCertvaultTooLargeText),
// reads the whole file, derives and proves its key, and only then imports the
// records: the derivation, which a file can make cost seconds, never holds
// the other users of the vault. Each record is opened outside the vault lock
// and merged under it, one record per hold: lists, the vault's status and
// passes answer between two records, and see each entry whole (its bundle
// written first). A file with a record that does not open is refused before
// anything is written, its text followed by kNothingImportedText (one whose
// keys ask too much work, with kImportTooCostlyText alone); a record
// whose bundle is another certificate's costs only itself (left_out). A vault
// locked or changed meanwhile ends the import with kVaultNotOpenText; the
// records before stay written.
inline constexpr std::string_view kNothingImportedText =
    "; el fichero no se puede leer entero y no se ha importado ninguno de sus certificados";
std::expected<ImportReport, std::string> certvault_import_from_file(VaultState& state,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view password);

}  // namespace vq::vault
