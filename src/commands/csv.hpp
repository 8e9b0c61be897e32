// The CSV listing of chosen certificates that csv_export writes for a
// spreadsheet: a UTF-8 byte order mark, a header of 16 columns and one line
// per chosen certificate, ";" between the columns and CR LF after every line.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "inventory/inventory_vault.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct VaultState;
}

namespace vq::commands {

inline constexpr std::string_view kCsvWriteErrorPrefix = "no se ha podido escribir el fichero: ";

// A value as written: quoted, with every double quote doubled, when it holds
// a line feed, a carriage return, a double quote or a semicolon; else as it is.
std::string csv_escape(std::string_view value);

// A value as a spreadsheet may safely open it, then escaped: control
// characters (C0 but tab, line feed and carriage return; DEL; C1) are left
// out, and a value that begins with "=", "+", "-", "@", a tab or a carriage
// return, and is not a whole number, gets a leading "'", so that no
// spreadsheet reads it as a formula.
std::string csv_cell(std::string_view value);

// "Caduca": the first ten bytes of not_after ("2027-03-14...") as
// "14/03/2027"; "" when the text is shorter, the tenth byte ends no
// character, or the ten bytes do not split into exactly three pieces at "-".
std::string csv_expiry_date(std::string_view not_after);

std::string_view csv_kind_text(x509::CertKind kind);
std::string_view csv_provider_text(x509::CertProvider provider);
// "Activo", "Inactivo" or "No instalado aquí".
std::string_view csv_state_text(const inventory::CertRow& row);

// The 16 column values of one row, unescaped.
std::vector<std::string> csv_columns(const inventory::CertRow& row);

// For each fingerprint in the given order, the first row whose fingerprint
// equals it ignoring ASCII case; unmatched texts add nothing, repeated ones
// add their row again.
std::vector<const inventory::CertRow*> csv_rows_choose(const std::vector<inventory::CertRow>& rows,
                                                       const std::vector<std::string>& fingerprints);

// The whole file text.
std::string csv_text(const std::vector<const inventory::CertRow*>& rows);

// Under the vault lock: the certificate list (with the open vault, when
// there is one), the chosen rows, the file written; the number of data lines.
std::expected<std::size_t, std::string> csv_export(db::Db& db, vault::VaultState& vault_state,
                                                   const store::StoreBackends& backends, const std::string& path,
                                                   const std::vector<std::string>& fingerprints);

void csv_export_command(CommandCall&& call);

}  // namespace vq::commands
