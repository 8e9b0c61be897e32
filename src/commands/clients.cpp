/*
 * Keeps the agency's client list and its choice of signing certificates, and replies both as JSON.
 * A change runs in a fixed order: check the input, write to the database, share through the
 * configuration sync, then read back what is replied. The first step that fails ends the chain
 * with its text, and a failed share is reported although the database write before it has
 * succeeded. The commands at the end decode their states and arguments and run this work inline,
 * not on the blocking pool.
 */
#include "commands/clients.hpp"

#include <algorithm>

#include "commands/args.hpp"
#include "db/db.hpp"
#include "inventory/inventory.hpp"
#include "platform/identity.hpp"
#include "sync/config_sync.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"

namespace vq::commands {

// For example " b-12.345.678 " is trimmed and upper-cased to "B-12.345.678" and ends as
// "B12345678". Inside the text only the plain space is dropped: an inner tab stays, and
// client_nif_plausible then refuses it.
std::string client_nif_for_save(std::string_view nif) {
  const std::string upper = util::ascii_uppercase(util::trim_white_space(nif));
  std::string out;
  out.reserve(upper.size());
  for (char c : upper)
    if (c != ' ' && c != '.' && c != '-') out += c;
  return out;
}

// Judges the shape alone, not whether the letter fits the number. "12345678Z" has eight digits and
// "X1234567L" seven, so both pass; "AB123456C" has six and fails.
bool client_nif_plausible(std::string_view n) {
  if (n.size() != 9) return false;
  int digits = 0;
  for (char c : n) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!digit && !letter) return false;
    digits += digit ? 1 : 0;
  }
  return digits >= 7;
}

ClientList dehu_clients_with_status(db::Db& db) {
  auto clients = db::dehu_clients_select(db, false);
  if (!clients) return std::unexpected(clients.error().display());
  std::vector<DehuClientEntry> out;
  out.reserve(clients->size());
  for (auto& client : *clients) {
    DehuClientEntry entry;
    entry.key = db::client_status_key(client.nif);
    auto status = db::dehu_status_by_key(db, entry.key);
    if (status) entry.dehu = std::move(*status);  // an unreadable status shows as none
    // Moved last, because the status key above is still worked out from client.nif.
    entry.client = std::move(client);
    out.push_back(std::move(entry));
  }
  return out;
}

ClientList dehu_client_save_checked(db::Db& db, vault::VaultState& vault_state, std::string_view nif_arg,
                                    std::string_view nombre_arg, bool entidad, bool enabled) {
  const std::string nif = client_nif_for_save(nif_arg);
  // Checked on the cleaned text, so a NIF typed with dots or dashes is not refused for its length.
  if (!client_nif_plausible(nif)) return std::unexpected(std::string(kBadNifText));
  const std::string nombre(util::trim_white_space(nombre_arg));
  if (nombre.empty()) return std::unexpected(std::string(kNoNameText));

  // A holder already watched through a certificate of this PC needs no client.
  auto inventory = inventory::certificate_inventory(db);
  if (!inventory) return std::unexpected(inventory.error().display());
  for (const auto& row : *inventory) {
    // A row that is not on this PC does not count here, and one without parsed data has no holder
    // to compare.
    if (!row.on_this_machine || !row.info) continue;
    // For these two kinds the certificate speaks for an organisation, so the flag goes along with
    // both the person's and the organisation's number when the holder's NIF is worked out.
    const bool organisation =
        row.info->kind == x509::CertKind::Representante || row.info->kind == x509::CertKind::SelloEmpresa;
    const auto holder_nif = db::cert_dehu_nif(organisation, row.info->nif, row.info->organization_id);
    if (!holder_nif || *holder_nif != nif) continue;
    if (row.meta && row.meta->dehu_enabled)
      return std::unexpected(nif + " ya se vigila con su certificado (" + row.info->holder +
                             "). No hace falta añadirlo aparte.");
    break;
  }

  // Stamped past the stored row inside the write, so that of two saves of
  // one client the later call wins, also within one second.
  db::AgencyClient client;
  client.nif = nif;
  client.nombre = nombre;
  client.entidad = entidad;
  client.enabled = enabled;
  client.deleted = false;
  if (auto up = db::dehu_client_save_own(db, std::move(client), platform::current_user_identity()); !up)
    return std::unexpected(up.error().display());

  if (auto shared = sync::dehu_config_sync_locked(db, vault_state); !shared) return std::unexpected(shared.error());
  return dehu_clients_with_status(db);
}

// The NIF goes to the database layer as given, without the clean-up the save does. When nothing
// was removed the share is skipped, and the current list is still the reply.
ClientList dehu_client_delete(db::Db& db, vault::VaultState& vault_state, std::string_view nif_arg) {
  auto removed = db::dehu_client_delete_own(db, nif_arg, platform::current_user_identity());
  if (!removed) return std::unexpected(removed.error().display());
  if (*removed) {
    if (auto shared = sync::dehu_config_sync_locked(db, vault_state); !shared) return std::unexpected(shared.error());
  }
  return dehu_clients_with_status(db);
}

json::Json dehu_client_entry_to_json(const DehuClientEntry& entry) {
  json::Json out = db::dehu_client_to_json(entry.client);
  out["key"] = entry.key;
  // Written as null when there is no status, so that the key is present in each entry.
  out["dehu"] = entry.dehu ? db::dehu_status_to_json(*entry.dehu) : json::Json(nullptr);
  return out;
}

std::expected<json::Json, std::string> dehu_client_json(const ClientList& result) {
  if (!result) return std::unexpected(result.error());
  // Made an array from the start, so that an empty list is written as [] and not as null.
  json::Json out = json::Json::array();
  for (const auto& entry : *result) out.push_back(dehu_client_entry_to_json(entry));
  return out;
}

std::expected<db::Settings, std::string> dehu_gestoria_set(db::Db& db, vault::VaultState& vault_state,
                                                           const std::vector<std::string>& fingerprints) {
  // Both checks come before the update, so a refused choice leaves the stored one as it was.
  if (fingerprints.size() > kMaxAgencyCerts) return std::unexpected(std::string(kTooManyAgencyCertsText));
  if (auto checked = fingerprints_checked(fingerprints); !checked) return std::unexpected(std::move(checked.error()));
  // The old choice is replaced as a whole, not added to. The stamp is worked out from the same
  // settings object that is being updated, so it can take the stored state into account.
  auto stored = db::settings_update(db, [&fingerprints](db::Settings& s) {
    s.dehu_gestoria_certs.clear();
    for (const auto& fp : fingerprints) s.dehu_gestoria_certs.push_back(util::ascii_uppercase(fp));
    s.dehu_gestoria_updated_at = db::agency_choice_stamp(s);
    return true;
  });
  if (!stored) return std::unexpected(stored.error().display());
  if (auto shared = sync::dehu_config_sync_locked(db, vault_state); !shared) return std::unexpected(shared.error());
  // Loaded again after the share instead of kept from the update, so that the caller gets the
  // settings as they stand at the end.
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  return std::move(*settings);
}

namespace {

void reply_client_list(Reply& reply, const ClientList& list) { reply.send(dehu_client_json(list)); }

}  // namespace

void dehu_clients_list_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  // The first * opens the expected, the second the shared state it holds.
  reply_client_list(call.reply, dehu_clients_with_status(**db));
}

void dehu_client_save_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto nif = arg_text(call, "nif");
  if (!nif) return call.reply.failure(std::move(nif.error()));
  auto nombre = arg_text(call, "nombre");
  if (!nombre) return call.reply.failure(std::move(nombre.error()));
  auto entidad = arg_bool(call, "entidad");
  if (!entidad) return call.reply.failure(std::move(entidad.error()));
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) return call.reply.failure(std::move(enabled.error()));
  reply_client_list(call.reply, dehu_client_save_checked(**db, **vault_state, *nif, *nombre, *entidad, *enabled));
}

void dehu_client_delete_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto nif = arg_text(call, "nif");
  if (!nif) return call.reply.failure(std::move(nif.error()));
  reply_client_list(call.reply, dehu_client_delete(**db, **vault_state, *nif));
}

void dehu_gestoria_set_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto fingerprints = arg_text_list(call, "fingerprints");
  if (!fingerprints) return call.reply.failure(std::move(fingerprints.error()));
  auto settings = dehu_gestoria_set(**db, **vault_state, *fingerprints);
  if (!settings) return call.reply.failure(std::move(settings.error()));
  // Replies never carry the telemetry token.
  util::secure_zero(settings->telemetry_token);
  // Leaves an empty text for the JSON below, whatever length the token had.
  settings->telemetry_token.clear();
  call.reply.success(db::settings_to_json(*settings));
}

}  // namespace vq::commands
