/*
 * Exports chosen certificates as a semicolon-separated listing for spreadsheets. csv_export lists
 * the certificates under the vault lock, csv_rows_choose picks rows by fingerprint, csv_text lays
 * them out and write_whole puts the text on disk. Each value of a row passes through csv_cell,
 * which cleans it, and then csv_escape, which quotes it. The chosen rows are pointers into the
 * list, so the list has to live until the text is built.
 */
#include "commands/csv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "commands/args.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"

namespace vq::commands {

namespace {

// The titles stand in the order of the indexes that csv_columns fills, so a column added or moved
// here must change there as well.
constexpr std::array<std::string_view, 16> kHeader{
    "Cliente",        "Titular", "NIF",   "Empresa",      "CIF",         "Tipo",      "Fabricante", "Caduca",
    "Días restantes", "Estado",  "Alias", "Expedido por", "Responsable", "Etiquetas", "Notas",      "Huella SHA-256"};

std::string error_text(int err) { return std::string(kCsvWriteErrorPrefix) + std::system_category().message(err); }

// Writes the whole text to a new sibling and renames it over the path, so
// that a failure never leaves a partly written listing behind. The listing
// names holders and their NIFs: only its owner may read it (0600, whatever
// the umask).
std::expected<void, std::string> write_whole(const std::string& path, std::string_view text) {
  // The system calls take a C string, which would end at an embedded NUL and name another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(error_text(EINVAL));
  // Placed beside the target so that the rename stays within one file system. With the random
  // suffix and O_EXCL, a file or link that already has the name is not reused.
  const std::string temporary = path + ".tmp-" + util::random_hex(4);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error_text(errno));
  int err = 0;
  // The umask can take bits away from the mode given to open, so the exact mode is set again here.
  if (::fchmod(fd, 0600) != 0) err = errno;
  // A write may take only part of the text, so the loop goes on from what was done. EINTR leaves
  // err at 0 and tries again; another error ends the loop.
  for (std::size_t done = 0; done < text.size() && err == 0;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that the final name does not come to stand for
  // contents not yet on disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The first error is the one kept, and the rename is tried only when each step before it
  // succeeded.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(error_text(err));
  }
  return {};
}

std::string optional_text(const std::optional<std::string>& v) { return v ? *v : std::string(); }

std::string tags_text(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += tags[i];
  }
  return out;
}

}  // namespace

// Quotes only when needed: a;b becomes "a;b" in quotes, and an inner quote is doubled. A comma
// needs no quoting, since the separator is the semicolon.
std::string csv_escape(std::string_view value) {
  if (value.find_first_of("\n\r\";") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string csv_cell(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Control characters go first, so that none can stand before a leading "=" and hide it from
    // the test below. Tab and line breaks are kept.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) continue;
    // U+0080 to U+009F, written as 0xC2 and 0x80 to 0x9F.
    if (c == 0xC2 && i + 1 < value.size() && (static_cast<unsigned char>(value[i + 1]) & 0xE0) == 0x80) {
      ++i;
      continue;
    }
    clean.push_back(static_cast<char>(c));
  }
  // Accepts digits with at most one leading minus: "-5" is a number, "-" alone and "+34" are not.
  // It reads clean[0], so it must not be called on an empty text.
  const auto whole_number = [&] {
    const std::size_t digits = clean[0] == '-' ? 1 : 0;
    return clean.size() > digits && clean.find_first_not_of("0123456789", digits) == std::string::npos;
  };
  // A spreadsheet may take a cell with such a start for a formula, so an apostrophe is put in
  // front: "=1+1" becomes "'=1+1", while "-5" stays a number. This comes before the quoting, so
  // the apostrophe ends up inside the quotes.
  if (!clean.empty() && std::string_view("=+-@\t\r").find(clean[0]) != std::string_view::npos && !whole_number()) {
    clean.insert(clean.begin(), '\'');
  }
  return csv_escape(clean);
}

// Turns "2027-03-09T10:00:00Z" into "09/03/2027". Only the length and the three dash-separated
// pieces are checked, and a text that fails gives an empty cell.
std::string csv_expiry_date(std::string_view not_after) {
  if (not_after.size() < 10) return {};
  // A continuation byte here means that a cut after ten bytes would split a UTF-8 character.
  if (not_after.size() > 10 && (static_cast<unsigned char>(not_after[10]) & 0xC0) == 0x80) return {};
  const std::string_view date = not_after.substr(0, 10);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = date.find('-', start);
    pieces.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 3) return {};
  return std::string(pieces[2]) + "/" + std::string(pieces[1]) + "/" + std::string(pieces[0]);
}

// There is no default label, so a compiler can warn when a new kind is not handled; a value
// without a case of its own ends as "Otro".
std::string_view csv_kind_text(x509::CertKind kind) {
  switch (kind) {
    case x509::CertKind::PersonaFisica:
      return "Persona física";
    case x509::CertKind::Representante:
      return "Representante";
    case x509::CertKind::SelloEmpresa:
      return "Sello de empresa";
    case x509::CertKind::DnieAutenticacion:
      return "DNIe (autenticación)";
    case x509::CertKind::DnieFirma:
      return "DNIe (firma)";
    case x509::CertKind::Ca:
      return "Autoridad de certificación";
    case x509::CertKind::Otro:
      break;
  }
  return "Otro";
}

std::string_view csv_provider_text(x509::CertProvider provider) {
  switch (provider) {
    case x509::CertProvider::Fnmt:
      return "FNMT";
    case x509::CertProvider::Camerfirma:
      return "Camerfirma";
    case x509::CertProvider::Dnie:
      return "DNIe";
    case x509::CertProvider::Accv:
      return "ACCV";
    case x509::CertProvider::Izenpe:
      return "Izenpe";
    case x509::CertProvider::Otro:
      break;
  }
  return "Otro";
}

std::string_view csv_state_text(const inventory::CertRow& row) {
  // Tested first: for a certificate that is not on this PC the active flag is not shown.
  if (!row.on_this_machine) return "No instalado aquí";
  return row.active ? "Activo" : "Inactivo";
}

// Cells without a value stay empty. When the certificate could not be parsed, its display name
// stands in for the holder and the columns taken from the parsed data are left blank.
std::vector<std::string> csv_columns(const inventory::CertRow& row) {
  std::vector<std::string> c(16);
  const db::CertMeta* meta = row.meta ? &*row.meta : nullptr;
  if (meta) c[0] = meta->client;
  if (row.info) {
    const x509::CertInfo& info = *row.info;
    c[1] = info.holder;
    c[2] = optional_text(info.nif);
    c[3] = optional_text(info.organization);
    c[4] = optional_text(info.organization_id);
    c[5] = csv_kind_text(info.kind);
    c[6] = csv_provider_text(info.provider);
    c[7] = csv_expiry_date(info.not_after);
    if (row.days_left) c[8] = std::to_string(*row.days_left);
  } else {
    c[1] = row.display_name;
  }
  c[9] = csv_state_text(row);
  if (meta) {
    c[10] = meta->alias;
    c[11] = meta->issued_by;
    c[12] = meta->owner;
    c[13] = tags_text(meta->tags);
    c[14] = meta->notes;
  }
  c[15] = row.fingerprint;
  return c;
}

// The result follows the order of the requested fingerprints, not that of the list. Unknown ones
// are skipped, and one requested twice appears twice. The pointers are valid only while rows is
// neither changed nor destroyed.
std::vector<const inventory::CertRow*> csv_rows_choose(const std::vector<inventory::CertRow>& rows,
                                                       const std::vector<std::string>& fingerprints) {
  // The first row of each fingerprint, ignoring ASCII case, found by one
  // lookup per name.
  std::unordered_map<std::string, const inventory::CertRow*> first;
  first.reserve(rows.size());
  for (const inventory::CertRow& row : rows) first.try_emplace(util::ascii_uppercase(row.fingerprint), &row);
  std::vector<const inventory::CertRow*> chosen;
  chosen.reserve(fingerprints.size());
  for (const std::string& fp : fingerprints) {
    if (const auto it = first.find(util::ascii_uppercase(fp)); it != first.end()) chosen.push_back(it->second);
  }
  return chosen;
}

std::string csv_text(const std::vector<const inventory::CertRow*>& rows) {
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding and show the
  // accents properly.
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < kHeader.size(); ++i) {
    if (i) out.push_back(';');
    // The titles go in without csv_cell, as none of them holds a character that needs quoting.
    out += kHeader[i];
  }
  out += "\r\n";
  for (const inventory::CertRow* row : rows) {
    const std::vector<std::string> columns = csv_columns(*row);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out.push_back(';');
      out += csv_cell(columns[i]);
    }
    out += "\r\n";
  }
  return out;
}

std::expected<std::size_t, std::string> csv_export(db::Db& db, vault::VaultState& vault_state,
                                                   const store::StoreBackends& backends, const std::string& path,
                                                   const std::vector<std::string>& fingerprints) {
  // Taken before the open vault is read and held until the file is written, so that the vault
  // cannot be swapped by another holder of the lock meanwhile. Without an open vault the inventory
  // gets a null pointer.
  std::lock_guard lock(vault_state.mutex);
  auto list = inventory::certificate_inventory(db, backends, vault_state.open.get());
  if (!list) return std::unexpected(list.error().display());
  const auto chosen = csv_rows_choose(list->rows, fingerprints);
  if (auto written = write_whole(path, csv_text(chosen)); !written) return std::unexpected(written.error());
  // Counts the rows written, which can be fewer than the fingerprints requested.
  return chosen.size();
}

void csv_export_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(vault_state.error());
  auto path = arg_path(call, "path");
  if (!path) return call.reply.failure(path.error());
  auto fingerprints = arg_text_list(call, "fingerprints");
  if (!fingerprints) return call.reply.failure(fingerprints.error());
  auto count = csv_export(**db, **vault_state, store::store_backends(), *path, *fingerprints);
  if (!count) return call.reply.failure(count.error());
  call.reply.success(static_cast<std::uint64_t>(*count));
}

}  // namespace vq::commands
