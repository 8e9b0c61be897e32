#include "vault/transfer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/files.hpp"
#include "store/store.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/array_form.hpp"
#include "vault/entries.hpp"
#include "vault/files.hpp"

namespace vq::vault {

using detail::element;
using detail::field;
using detail::invalid_length;
using detail::read_record;
using json::Json;
using json::JsonError;
using json::Read;

Json import_report_to_json(const ImportReport& r) {
  Json o = Json::object();
  o["added"] = r.added;
  o["updated"] = r.updated;
  o["skipped"] = r.skipped;
  if (!r.left_out.empty()) {
    Json left_out = Json::array();
    for (const auto& l : r.left_out) {
      Json one = Json::object();
      one["fingerprint"] = l.fingerprint;
      one["holder"] = l.holder;
      one["reason"] = l.reason;
      left_out.push_back(std::move(one));
    }
    o["left_out"] = std::move(left_out);
  }
  return o;
}

std::string import_report_json(const ImportReport& r) { return json::write_compact(import_report_to_json(r)); }

std::string fingerprint_upper(std::string_view text) { return util::ascii_uppercase(text); }

bool fingerprint_is_sha256_hex(std::string_view fp) {
  if (fp.size() != 64) return false;
  for (char c : fp) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool fingerprint_valid(std::string_view text) { return fingerprint_is_sha256_hex(fingerprint_upper(text)); }

VaultError vault_format_error_from_json(const JsonError& error) { return VaultError::unknown_format(error.display()); }

namespace {

Json record_json(Record&& r) {
  Json o = Json::object();
  o["fingerprint"] = std::move(r.fingerprint);
  o["meta"] = std::move(r.meta);
  o["p12"] = r.p12 ? Json(std::move(*r.p12)) : Json(nullptr);
  return o;
}

// The text of a document whose strings are moved into the JSON tree: a large
// export is held once as records and once as text, not more.
std::string file_text(File&& f) {
  Json o = Json::object();
  o["format"] = std::move(f.format);
  o["version"] = f.version;
  o["kdf"] = kdf_json(f.kdf);
  o["check"] = std::move(f.check);
  o["exported_at"] = f.exported_at;
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(f.records.size());
  for (auto& r : f.records) records.push_back(record_json(std::move(r)));
  f.records.clear();
  o["records"] = std::move(records);
  return json::write_pretty(o);
}

}  // namespace

std::string certvault_file_text(const File& f) { return file_text(File(f)); }

Read<Record> certvault_record_from_json(const Json& v) {
  Record r;
  if (v.is_array()) {
    if (v.size() != 2 && v.size() != 3) return std::unexpected(invalid_length(v.size(), "Record", "2 or 3"));
    std::optional<JsonError> err;
    r.fingerprint = element<std::string>(v, 0, err);
    r.meta = element<std::string>(v, 1, err);
    if (v.size() == 3) r.p12 = element<std::optional<std::string>>(v, 2, err);
    if (err) return std::unexpected(*err);
  } else {
    json::Fields f(v, "struct Record");
    r.fingerprint = f.req<std::string>("fingerprint");
    r.meta = f.req<std::string>("meta");
    r.p12 = f.opt<std::optional<std::string>>("p12");
    if (f.error()) return std::unexpected(*f.error());
  }
  // The fingerprint names files in the vault: nothing but a certificate's
  // digest may come in ("../../x" would name a file outside it).
  if (!fingerprint_is_sha256_hex(fingerprint_upper(r.fingerprint))) {
    return std::unexpected(JsonError{"invalid value: fingerprint, expected 64 hexadecimal digits", {}, {}});
  }
  return r;
}

}  // namespace vq::vault

namespace vq::json {
template <>
struct JsonRead<vault::Record> {
  static Read<vault::Record> read(const Json& v) { return vault::certvault_record_from_json(v); }
};
}  // namespace vq::json

namespace vq::vault {

Read<File> certvault_file_from_json(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::unexpected(doc.error());
  return read_record(*doc, "File", field(&File::format, "format"), field(&File::version, "version"),
                     field(&File::kdf, "kdf"), field(&File::check, "check"), field(&File::exported_at, "exported_at"),
                     field(&File::records, "records"));
}

namespace {

std::string base64_of_envelope(const VaultKey& key, std::string_view label, std::string_view name,
                               std::string_view plaintext) {
  return util::base64_encode(envelope_encrypt(key, label, name, plaintext));
}

// The chosen certificates: every one when no list is given, else those whose
// fingerprint equals one of the names ignoring ASCII case (one lookup each).
class Selection {
 public:
  explicit Selection(const std::optional<std::vector<std::string>>& fingerprints) : all_(!fingerprints) {
    if (all_) return;
    wanted_.reserve(fingerprints->size());
    for (const auto& fp : *fingerprints) wanted_.insert(fingerprint_upper(fp));
  }
  // `upper`: an upper-cased fingerprint.
  bool contains(const std::string& upper) const { return all_ || wanted_.contains(upper); }

 private:
  bool all_;
  std::unordered_set<std::string> wanted_;
};

}  // namespace

namespace {

// False only when the entry file is gone (a folder on its path too).
bool meta_entry_still_there(const OpenVault& vault, std::string_view fingerprint) {
  struct stat st {};
  if (::lstat(entry_path(vault.dir, fingerprint, kMetaKind).c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

enum class BundleVerdict : std::uint8_t { Matches, Another, TooCostly };

// Whether the bundle opens as the entry's certificate, within what the import
// may still derive (or one file's bound). One that does not open gives no
// verdict.
BundleVerdict bundle_verdict(const Pkcs12Bundle& bundle, std::string_view fingerprint,
                             store::Pkcs12Allowance& allowance) {
  auto pkcs12 = util::base64_decode(bundle.p12_base64);
  if (!pkcs12) return BundleVerdict::Matches;
  auto read = store::pkcs12_key_certificate_fingerprint(*pkcs12, bundle.password, allowance);
  util::secure_zero(*pkcs12);
  if (allowance.exhausted) return BundleVerdict::TooCostly;
  if (!read || util::ascii_eq_ignore_case(*read, fingerprint)) return BundleVerdict::Matches;
  return BundleVerdict::Another;
}

}  // namespace

std::expected<void, VaultError> bundle_matches_entry(const Pkcs12Bundle& bundle, std::string_view fingerprint) {
  store::Pkcs12Allowance one_file;
  if (bundle_verdict(bundle, fingerprint, one_file) != BundleVerdict::Another) return {};
  return std::unexpected(
      VaultError::tampered(fingerprint_upper(fingerprint) + "." + std::string(kBundleKind) + ".enc"));
}

std::expected<std::string, VaultError> export_certvault(const OpenVault& vault,
                                                        const std::optional<std::vector<std::string>>& fingerprints,
                                                        const VaultKey& file_key, const Kdf& kdf) {
  auto exported = export_certvault_counted(vault, fingerprints, file_key, kdf);
  if (!exported) return std::unexpected(exported.error());
  return std::move(exported->text);
}

std::expected<ExportedCertvault, VaultError> export_certvault_counted(
    const OpenVault& vault, const std::optional<std::vector<std::string>>& fingerprints, const VaultKey& file_key,
    const Kdf& kdf, const ExportBundleCheck& check) {
  // A folder that holds another vault now has nothing of this one to export.
  if (auto same = vault_identity_check(vault); !same) return std::unexpected(same.error());
  auto readable = list_readable_vault_entries(vault);
  if (!readable) return std::unexpected(readable.error());

  const Selection chosen(fingerprints);
  ExportedCertvault out;
  for (auto& unread : readable->unread) {
    if (chosen.contains(unread.fingerprint) && fingerprint_is_sha256_hex(unread.fingerprint))
      out.left_out.push_back(std::move(unread));
  }
  File file;
  file.format = std::string(kCertvaultFormat);
  file.version = kCertvaultVersion;
  file.kdf = kdf;
  for (const auto& entry : readable->entries) {
    const std::string fp = fingerprint_upper(entry.fingerprint);
    if (!chosen.contains(fp)) continue;
    if (!fingerprint_is_sha256_hex(fp)) continue;
    Record record;
    record.fingerprint = fp;
    record.meta = base64_of_envelope(file_key, kMetaKind, fp, vault_entry_json(entry));
    if (vault_bundle_exists(vault.dir, fp)) {
      auto bundle = read_bundle(vault, fp);
      if (!bundle) {
        // A key bundle that cannot be read leaves its certificate out whole
        // (a record without its key would install nothing), named in the
        // result; gone meanwhile (removed by another PC): the certificate
        // has left the vault. The folder itself gone is the folder's error.
        if (bundle.error().kind == VaultError::Kind::NotFound) continue;
        // Still arriving (an empty file): the certificate has not arrived yet.
        if (vault_bundle_arriving(vault.dir, fp)) continue;
        if (bundle.error().kind == VaultError::Kind::Io) {
          std::error_code ec;
          if (!std::filesystem::is_directory(vault.dir / std::string(kCertsDirName), ec))
            return std::unexpected(bundle.error());
        }
        out.left_out.push_back(UnreadEntry{fp, std::move(bundle.error()), kBundleKind});
        continue;
      }
      // Whether the PKCS#12 opens as the entry's certificate is the caller's
      // to ask (a key derivation per bundle): without a check the file
      // carries the vault's bundles as they are, and installing one or
      // taking one in checks it.
      if (check) {
        if (auto checked = check(fp, *bundle); !checked) {
          out.left_out.push_back(UnreadEntry{fp, std::move(checked.error()), kBundleKind});
          continue;
        }
      }
      std::string text = pkcs12_bundle_json(*bundle);
      record.p12 = base64_of_envelope(file_key, kBundleKind, fp, text);
      util::secure_zero(text);
    } else if (!meta_entry_still_there(vault, fp)) {
      // A removal takes the entry first, then its bundle: with both gone
      // since the entry was read, the certificate has left the vault.
      continue;
    }
    file.records.push_back(std::move(record));
  }
  file.check = base64_of_envelope(file_key, "check", kCertvaultFormat, kKeyCheck);
  file.exported_at = util::system_time_unix_seconds();
  out.records = file.records.size();
  out.text = file_text(std::move(file));
  return out;
}

std::string export_left_out_text(std::uint64_t records, const std::vector<UnreadEntry>& left_out) {
  const auto certs = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " certificado" : " certificados"); };
  const bool one = left_out.size() == 1;
  std::string text = "se ha guardado con " + certs(records) + (one ? "; falta " : "; faltan ") +
                     certs(left_out.size()) + " de la bóveda que no se " + (one ? "ha" : "han") + " podido leer: ";
  for (std::size_t i = 0; i < left_out.size(); ++i) {
    if (i) text += "; ";
    text += left_out[i].text();
  }
  return text;
}

namespace {

std::function<void(std::uint64_t)>& import_step_seam() {
  static std::function<void(std::uint64_t)> seam;
  return seam;
}

// One record of a transfer file as it goes into the vault.
struct ImportedRecord {
  std::string fingerprint;
  VaultEntry entry;
  std::optional<Pkcs12Bundle> bundle;
};

// Opens one record: everything that needs no vault file.
std::expected<ImportedRecord, VaultError> open_record(const Record& record, const VaultKey& file_key) {
  const std::string fp = fingerprint_upper(record.fingerprint);
  // The reader refuses such records; this keeps a File built elsewhere from
  // naming a path outside the certs folder.
  if (!fingerprint_is_sha256_hex(fp))
    return std::unexpected(VaultError::unknown_format(std::string(kNotCertvaultText)));

  auto meta_envelope = util::base64_decode(record.meta);
  if (!meta_envelope) return std::unexpected(VaultError::tampered(fp + ".meta"));
  auto meta_plain = envelope_decrypt(file_key, kMetaKind, fp, *meta_envelope);
  if (!meta_plain) return std::unexpected(meta_plain.error());
  auto entry = vault_entry_from_json(util::as_text(*meta_plain));
  if (!entry) return std::unexpected(vault_format_error_from_json(entry.error()));
  entry->fingerprint = fp;
  entry->meta.fingerprint = fp;

  ImportedRecord out{fp, std::move(*entry), std::nullopt};
  if (record.p12) {
    auto p12_envelope = util::base64_decode(*record.p12);
    if (!p12_envelope) return std::unexpected(VaultError::tampered(fp + ".p12"));
    auto p12_plain = envelope_decrypt(file_key, kBundleKind, fp, *p12_envelope);
    if (!p12_plain) return std::unexpected(p12_plain.error());
    auto read = pkcs12_bundle_from_json(util::as_text(*p12_plain));
    util::secure_zero(*p12_plain);
    if (!read) return std::unexpected(vault_format_error_from_json(read.error()));
    out.bundle = std::move(*read);
  }
  return out;
}

// True when the vault holds the record's certificate already, as new or
// newer, and its bundle too when the record carries one: the record is
// skipped and nothing of it is written (the caller holds the vault lock).
std::expected<bool, VaultError> held_already(const OpenVault& vault, const ImportedRecord& r) {
  auto current = read_meta_entry(vault, r.fingerprint);
  if (!current) {
    if (current.error().kind != VaultError::Kind::NotFound) return std::unexpected(current.error());
    return false;
  }
  if (r.entry.meta.updated_at > current->meta.updated_at) return false;
  return !r.bundle || vault_bundle_exists(vault.dir, r.fingerprint);
}

// What opening a record's PKCS#12 would derive, as far as the file names it
// where no password is needed.
std::uint64_t declared_iterations(const Pkcs12Bundle& bundle) {
  auto pkcs12 = util::base64_decode(bundle.p12_base64);
  if (!pkcs12) return 0;
  return store::pkcs12_declared_iterations(*pkcs12, bundle.password.empty());
}

// Merges one opened record into the vault (the caller holds the vault lock).
std::expected<void, VaultError> merge_record(const OpenVault& vault, const ImportedRecord& r, ImportReport& report,
                                             platform::FolderFlushes& batch) {
  auto same = vault_identity_check(vault);
  if (!same) return std::unexpected(same.error());
  // The bundle before the entry, as every writer does: a cut between the
  // two leaves a bundle that no entry lists, never an entry without it.
  auto write_both = [&]() -> std::expected<void, VaultError> {
    if (r.bundle) {
      if (auto w = write_bundle_entry(*same, r.fingerprint, *r.bundle, &batch); !w) return w;
    }
    return write_meta_entry(*same, r.entry, &batch);
  };
  auto current = read_meta_entry(vault, r.fingerprint);
  if (!current) {
    if (current.error().kind != VaultError::Kind::NotFound) return std::unexpected(current.error());
    if (auto w = write_both(); !w) return w;
    ++report.added;
  } else if (r.entry.meta.updated_at > current->meta.updated_at) {
    if (auto w = write_both(); !w) return w;
    ++report.updated;
  } else {
    if (r.bundle && !vault_bundle_exists(vault.dir, r.fingerprint)) {
      if (auto w = write_bundle_entry(*same, r.fingerprint, *r.bundle, &batch); !w) return w;
    }
    ++report.skipped;
  }
  return {};
}

// The records in order, each opened outside the vault lock and merged under
// it: `merge(fn)` runs fn(const OpenVault&) with the lock held for that one
// record, so the lists and the other users of the vault take their turns
// between two records, and each sees every entry whole (its bundle first).
template <class Merge>
std::expected<ImportReport, VaultError> import_records(const File& file, const VaultKey& file_key, Merge&& merge,
                                                       bool* unreadable = nullptr, bool* too_costly = nullptr) {
  // A file that does not read whole is refused with nothing of it written:
  // every record is opened first, one at a time (the opened records are not
  // all held at once). One the vault holds already is skipped there and then,
  // under the lock, and never opened again: its PKCS#12 is not looked at.
  // The key derivations the others' PKCS#12 files name are summed before any
  // is made, and a file beyond the import's bound is refused. Then each
  // bundle is checked (a key derivation of the PKCS#12's own): a record that
  // carries another certificate's bundle under its entry costs only itself,
  // left out and named. Then the rest is opened again as it is merged.
  enum class Step : std::uint8_t { Write, Skipped, LeftOut };
  ImportReport report;
  std::vector<Step> steps(file.records.size(), Step::Write);
  std::uint64_t declared = 0, bundles = 0;
  bool same_checked = false;
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    auto opened = open_record(file.records[i], file_key);
    if (!opened) {
      if (unreadable) *unreadable = true;
      return std::unexpected(opened.error());
    }
    bool held = false;
    auto looked = merge([&](const OpenVault& vault) -> std::expected<void, VaultError> {
      // A folder that holds another vault now: nothing of it counts as held.
      if (!same_checked) {
        if (auto same = vault_identity_check(vault); !same) return std::unexpected(same.error());
        same_checked = true;
      }
      auto h = held_already(vault, *opened);
      if (!h) return std::unexpected(h.error());
      held = *h;
      return {};
    });
    if (!looked) return std::unexpected(looked.error());
    if (held) {
      steps[i] = Step::Skipped;
      ++report.skipped;
    } else if (opened->bundle) {
      ++bundles;
      declared += declared_iterations(*opened->bundle);
    }
  }
  const auto refused = [&] {
    if (too_costly) *too_costly = true;
    return std::unexpected(VaultError::unknown_format(std::string(kImportTooCostlyText)));
  };
  store::Pkcs12Allowance allowance{import_iteration_bound(bundles), false};
  if (declared > allowance.left) return refused();
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    if (steps[i] != Step::Write) continue;
    auto opened = open_record(file.records[i], file_key);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->bundle) continue;
    switch (bundle_verdict(*opened->bundle, opened->fingerprint, allowance)) {
      case BundleVerdict::Matches:
        break;
      case BundleVerdict::Another:
        steps[i] = Step::LeftOut;
        report.left_out.push_back(ImportLeftOut{opened->fingerprint, std::move(opened->entry.snapshot.holder),
                                                std::string(kBundleOfAnotherCertificateText)});
        break;
      case BundleVerdict::TooCostly:
        return refused();
    }
  }
  // Every entry file is flushed before its rename; the certs folder once,
  // when the import ends (also after a failure, for the writes done).
  platform::FolderFlushes batch;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    if (steps[i] != Step::Write) continue;
    auto opened = open_record(file.records[i], file_key);
    if (!opened) return std::unexpected(opened.error());
    auto merged = merge([&](const OpenVault& vault) { return merge_record(vault, *opened, report, batch); });
    if (!merged) return std::unexpected(merged.error());
    if (const auto& seam = import_step_seam()) seam(++done);
  }
  batch.finish();
  return report;
}

}  // namespace

std::uint64_t import_iteration_bound(std::uint64_t bundles) {
  return store::kMaxPkcs12IterationsTotal + bundles * kImportIterationsPerBundle;
}

void set_import_step_for_tests(std::function<void(std::uint64_t records_done)> step) {
  import_step_seam() = std::move(step);
}

std::expected<ImportReport, VaultError> certvault_import_records(const OpenVault& vault, const File& file,
                                                                 const VaultKey& file_key) {
  return import_records(file, file_key, [&](const auto& write) { return write(vault); });
}

std::expected<OpenedCertvault, VaultError> certvault_open_bytes(std::string_view bytes, std::string_view password) {
  auto file = certvault_file_from_json(bytes);
  if (!file) return std::unexpected(VaultError::unknown_format(std::string(kNotCertvaultText)));
  if (file->format != kCertvaultFormat || file->version != kCertvaultVersion) {
    return std::unexpected(
        VaultError::unknown_format(util::quoted_excerpt(file->format) + " v" + std::to_string(file->version)));
  }
  // derive_vault_key bounds the costs exactly as for "vault.json": a crafted
  // file cannot make this PC freeze or run out of memory.
  auto key = derive_vault_key(file->kdf, password);
  if (!key) return std::unexpected(key.error());
  auto check = util::base64_decode(file->check);
  if (!check) return std::unexpected(VaultError::unknown_format("check"));
  auto plain = envelope_decrypt(*key, "check", kCertvaultFormat, *check);
  if (!plain || util::as_text(*plain) != kKeyCheck) return std::unexpected(VaultError::wrong_password());
  return OpenedCertvault{std::move(*file), std::move(*key)};
}

std::expected<ImportReport, VaultError> certvault_import_bytes(const OpenVault& vault, std::string_view bytes,
                                                               std::string_view password) {
  auto opened = certvault_open_bytes(bytes, password);
  if (!opened) return std::unexpected(opened.error());
  return certvault_import_records(vault, opened->file, opened->key);
}

namespace {

// The failure of the file the user chose, which is theirs and not the
// vault's: the prefix and the system's text for what was found there (each
// kind of platform::FileError carries the errno that names it).
std::string chosen_file_error(std::string_view prefix, const platform::FileError& error) {
  return std::string(prefix) + util::errno_message(error.error_number);
}

}  // namespace

std::expected<std::uint64_t, std::string> certvault_export_to_file(
    VaultState& state, const std::filesystem::path& path, const std::optional<std::vector<std::string>>& fingerprints,
    std::string_view password) {
  if (!vault_password_long_enough(password)) return std::unexpected(std::string(kShortFilePasswordText));
  {
    std::lock_guard lock(state.mutex);
    if (!state.open) return std::unexpected(std::string(kVaultNotOpenText));
  }
  const Kdf kdf = kdf_new();
  auto exported = [&]() -> std::expected<ExportedCertvault, std::string> {
    auto key = derive_vault_key(kdf, password);  // outside the lock; wiped when this scope ends
    if (!key) return std::unexpected(key.error().display());
    std::lock_guard lock(state.mutex);
    if (!state.open) return std::unexpected(std::string(kVaultNotOpenText));
    auto counted = export_certvault_counted(*state.open, fingerprints, *key, kdf);
    if (!counted) return std::unexpected(counted.error().display());
    return std::move(*counted);
  }();
  if (!exported) return std::unexpected(std::move(exported.error()));
  if (auto w = platform::write_file_atomic(path, util::as_bytes(exported->text),
                                           {.mode = kPrivateFileMode, .exact_mode = true});
      !w) {
    return std::unexpected(chosen_file_error(kTransferWriteErrorPrefix, w.error()));
  }
  // The file holds every certificate that could be read; the user learns
  // which are missing from it.
  if (!exported->left_out.empty())
    return std::unexpected("El fichero " + export_left_out_text(exported->records, exported->left_out) + ".");
  return exported->records;
}

std::expected<ImportReport, std::string> certvault_import_from_file(VaultState& state,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view password) {
  auto vault_open = [&] {
    std::lock_guard lock(state.mutex);
    return state.open != nullptr;
  };
  if (!vault_open()) return std::unexpected(std::string(kVaultNotOpenText));
  auto bytes = platform::read_file(path, {.max_size = static_cast<std::size_t>(kCertvaultMaxBytes)});
  if (!bytes) {
    if (bytes.error().kind == platform::FileError::Kind::TooLarge)
      return std::unexpected(std::string(kCertvaultTooLargeText));
    return std::unexpected(chosen_file_error(kTransferReadErrorPrefix, bytes.error()));
  }
  auto opened = certvault_open_bytes(util::as_text(*bytes), password);
  if (!opened) return std::unexpected(opened.error().display());
  std::shared_ptr<OpenVault> vault;
  {
    std::lock_guard lock(state.mutex);
    vault = state.open;
  }
  if (!vault) return std::unexpected(std::string(kVaultNotOpenText));
  // The vault lock is taken for each record: a vault locked or changed
  // meanwhile ends the import there, with the records before it written.
  bool closed = false;
  bool unreadable = false;
  bool too_costly = false;
  auto report = import_records(
      opened->file, opened->key,
      [&](const auto& write) -> std::expected<void, VaultError> {
        std::lock_guard lock(state.mutex);
        if (state.open != vault) {
          closed = true;
          return std::unexpected(VaultError::not_found(std::string(kVaultNotOpenText)));
        }
        return write(*vault);
      },
      &unreadable, &too_costly);
  if (closed) return std::unexpected(std::string(kVaultNotOpenText));
  if (!report) {
    if (too_costly) return std::unexpected(std::string(kImportTooCostlyText));
    std::string text = report.error().display();
    if (unreadable) text += kNothingImportedText;
    return std::unexpected(std::move(text));
  }
  return *report;
}

}  // namespace vq::vault
