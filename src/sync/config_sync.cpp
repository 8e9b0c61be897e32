#include "sync/config_sync.hpp"

#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "db/db.hpp"
#include "db/settings.hpp"
#include "sync/shared_list.hpp"
#include "util/datetime.hpp"
#include "vault/envelope.hpp"
#include "vault/vault.hpp"

namespace vq::sync {

namespace {

constexpr std::string_view kConfigKeys[] = {"gestoria_certs", "gestoria_updated_at", "clients"};

}  // namespace

std::string dehu_config_write(const DehuConfig& config, const std::vector<json::Json>& kept_clients,
                              const ConfigUnknown& unknown) {
  json::Json certs = json::Json::array();
  for (const auto& fp : config.gestoria_certs) certs.push_back(fp);
  std::string out = "{\"gestoria_certs\":";
  out += json::write_compact(certs);
  out += ",\"gestoria_updated_at\":";
  out += std::to_string(config.gestoria_updated_at);
  out += ",\"clients\":";
  out += write_json_list(
      config.clients,
      [&](const db::AgencyClient& c) {
        std::string text = db::dehu_client_json(c);
        with_unknown(text, unknown.clients, c.nif);
        return text;
      },
      kept_clients);
  out += '}';
  json::append_members(out, unknown.top);
  return out;
}

namespace {

// The agency certificate choice of the file against this PC's: the later
// time wins; at equal times the greater list (element by element, byte for
// byte), so that every PC settles on the same choice.
bool choice_later(std::int64_t a_at, const std::vector<std::string>& a, std::int64_t b_at,
                  const std::vector<std::string>& b) {
  return std::tie(a_at, a) > std::tie(b_at, b);
}

// The file as this PC reads it: its configuration, the clients that do not
// read (kept as they are) and the keys of a newer version.
struct ConfigFile {
  DehuConfig config;
  std::vector<json::Json> unread;
  ConfigUnknown unknown;
};

// The file's configuration with each client read on its own; nullopt when the
// content does not parse or its object does not read (the certificate choice
// or the clients' list of a wrong kind, a key given twice).
std::optional<ConfigFile> config_read(const util::Bytes& content) {
  auto doc = shared_document(content);
  if (!doc || !doc->is_object()) return std::nullopt;
  json::Fields f(*doc, "struct DehuConfig");
  DehuConfig config;
  config.gestoria_certs = f.opt<std::vector<std::string>>("gestoria_certs");
  config.gestoria_updated_at = f.opt<std::int64_t>("gestoria_updated_at", 0);
  if (f.ok() && config.gestoria_updated_at > util::kLatestStamp)
    f.fail(json::JsonError{util::stamp_too_late_text("gestoria_updated_at"), {}, {}});
  if (!f.ok()) return std::nullopt;
  ConfigFile out;
  out.unknown.top = json::unknown_members(*doc, kConfigKeys);
  if (const json::Json* list = f.find("clients")) {
    auto clients = shared_rows_read<db::AgencyClient>(*list, db::agency_client_keys());
    if (!clients) return std::nullopt;
    out.unknown.clients =
        unknown_by_key(*clients, [](const db::AgencyClient& c) { return db::client_nif_normalize(c.nif); });
    config.clients = std::move(clients->rows);
    out.unread = std::move(clients->unread);
  }
  out.config = std::move(config);
  return out;
}

}  // namespace

PassResult dehu_config_sync(db::Db& db, const vault::OpenVault& vault, SyncReport* failures) {
  auto same = vault::vault_identity_check(vault);
  if (!same) return std::unexpected(sync_error(std::move(same.error())));
  // 1-2. Read and decode, each client on its own: a client that does not
  // read is reported and kept in the file as it is. A file that cannot be
  // read at all is reported and left alone, and nothing of it is taken.
  auto content = vault::shared_file_read(vault.dir, vault.key, vault.org_id(), kConfigFileName, kConfigLabel);
  if (!content) {
    if (content_unreadable(content.error()))
      return unreadable_result(kConfigFileName, std::move(content.error()), failures);
    return std::unexpected(sync_error(std::move(content.error())));
  }
  DehuConfig file;
  std::vector<json::Json> unread;
  ConfigUnknown unknown;
  if (*content) {
    auto read = config_read(**content);
    content->reset();
    if (!read)
      return unreadable_result(kConfigFileName, vault::VaultError::tampered(std::string(kConfigFileName)), failures);
    file = std::move(read->config);
    unread = std::move(read->unread);
    unknown = std::move(read->unknown);
    if (failures && !unread.empty()) failures->note_unread(shared_records_unread_text(kConfigFileName, unread.size()));
  }

  // 3-4. The agency certificates: the later choice wins, whole.
  auto settings = db::settings_update(db, [&file](db::Settings& s) {
    if (!choice_later(file.gestoria_updated_at, file.gestoria_certs, s.dehu_gestoria_updated_at, s.dehu_gestoria_certs))
      return false;
    s.dehu_gestoria_certs = file.gestoria_certs;
    s.dehu_gestoria_updated_at = file.gestoria_updated_at;
    return true;
  });
  if (!settings) return std::unexpected(sync_error(std::move(settings.error())));

  // 5. Clients in, in file order, in one transaction.
  if (auto up = db::dehu_clients_upsert(db, file.clients); !up)
    return std::unexpected(sync_error(std::move(up.error())));

  // 6. Every local row, deleted ones included.
  auto local = db::dehu_clients_select(db, true);
  if (!local) return std::unexpected(sync_error(std::move(local.error())));

  // 7. Is the file behind?
  const auto nif = [](const db::AgencyClient& c) -> const std::string& { return c.nif; };
  const bool behind = file_behind(file.clients, *local, nif, &db::dehu_client_later) ||
                      choice_later(settings->dehu_gestoria_updated_at, settings->dehu_gestoria_certs,
                                   file.gestoria_updated_at, file.gestoria_certs);
  if (!behind) return {};

  // 8. Write the whole local state back.
  DehuConfig out{settings->dehu_gestoria_certs, settings->dehu_gestoria_updated_at, std::move(*local)};
  const std::string text = dehu_config_write(out, unread, unknown);
  auto written = vault::shared_file_write(*same, kConfigFileName, kConfigLabel, util::as_bytes(text));
  return push_result(std::move(written), failures);
}

std::expected<void, std::string> dehu_config_sync_locked(db::Db& db, vault::VaultState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.open) return {};
  return sync_result_text(dehu_config_sync(db, *state.open));
}

}  // namespace vq::sync

namespace vq::json {

Read<vq::sync::DehuConfig> JsonRead<vq::sync::DehuConfig>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct DehuConfig"));
  Fields f(v, "struct DehuConfig");
  vq::sync::DehuConfig out;
  out.gestoria_certs = f.opt<std::vector<std::string>>("gestoria_certs");
  out.gestoria_updated_at = f.opt<std::int64_t>("gestoria_updated_at", 0);
  if (f.ok() && out.gestoria_updated_at > vq::util::kLatestStamp)
    f.fail(JsonError{vq::util::stamp_too_late_text("gestoria_updated_at"), {}, {}});
  out.clients = f.opt<std::vector<vq::db::AgencyClient>>("clients");
  if (!f.ok()) return std::unexpected(*f.error());
  return out;
}

}  // namespace vq::json
