// The agency's client list as the client commands reply it, the checked save
// of one client and its removal. Every change is shared with the other PCs at
// once through the agency configuration file when a vault is open.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "db/clients.hpp"
#include "db/dehu_status.hpp"
#include "db/settings.hpp"
#include "util/json.hpp"
#include "util/static_text.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct VaultState;
}

namespace vq::commands {

// One element of the client list: the client, its holder key (the reply's
// "key") and its last notification-service status.
struct DehuClientEntry {
  db::AgencyClient client;
  std::string key;
  std::optional<db::DehuStatus> dehu;
};

using ClientList = std::expected<std::vector<DehuClientEntry>, std::string>;

inline constexpr std::string_view kBadNifText =
    "El NIF no parece válido: deben ser 9 caracteres, como 12345678Z o B12345678.";
inline constexpr std::string_view kNoNameText = "Pon el nombre del titular.";

// The NIF as the save keeps it: Unicode white space trimmed, ASCII letters
// upper-cased, every blank, "." and "-" removed.
std::string client_nif_for_save(std::string_view nif);
// Exactly 9 ASCII letters and digits, at least 7 of them digits.
bool client_nif_plausible(std::string_view normalised);

// Every client that is not deleted, in client order, each with its status (a
// status that cannot be read shows as none). The error is the database text.
ClientList dehu_clients_with_status(db::Db& db);

// Validates, stores and shares one client, then lists the clients. A client
// whose holder is already watched through a certificate of this PC is refused.
ClientList dehu_client_save_checked(db::Db& db, vault::VaultState& vault_state, std::string_view nif,
                                    std::string_view nombre, bool entidad, bool enabled);

// Marks the client removed (deleted, not watched, stamped now), shares the
// change and lists the clients; an unknown NIF changes nothing.
ClientList dehu_client_delete(db::Db& db, vault::VaultState& vault_state, std::string_view nif);

// The JSON array of the list (each entry with the keys nif, nombre, entidad,
// enabled, deleted, updated_at, updated_by, key, dehu), or the error text.
std::expected<json::Json, std::string> dehu_client_json(const ClientList& result);
json::Json dehu_client_entry_to_json(const DehuClientEntry& entry);

// The most signing certificates the service takes for one holder.
inline constexpr std::size_t kMaxAgencyCerts = 2;
inline constexpr std::string_view kTooManyAgencyCertsText = util::static_text<[] {
  return util::TextBuilder{} << "DEHú admite como mucho " << kMaxAgencyCerts
                             << " certificados por titular: marca uno o dos.";
}>;

// Chooses the agency's signing certificates (at most two; upper-cased, in the
// given order, neither trimmed, deduplicated nor looked up), stamps the
// choice now, shares it and returns the settings as they then stand.
std::expected<db::Settings, std::string> dehu_gestoria_set(db::Db& db, vault::VaultState& vault_state,
                                                           const std::vector<std::string>& fingerprints);

// The commands; the three that change something also take the state
// "vault_state".
void dehu_clients_list_command(CommandCall&& call);   // state "db"
void dehu_client_save_command(CommandCall&& call);    // "nif", "nombre", "entidad", "enabled"
void dehu_client_delete_command(CommandCall&& call);  // "nif"
void dehu_gestoria_set_command(CommandCall&& call);   // "fingerprints"

}  // namespace vq::commands
