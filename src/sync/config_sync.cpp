#include "sync/config_sync.hpp"

#include <mutex>
#include <tuple>

#include "db/db.hpp"
#include "db/settings.hpp"
#include "sync/shared_list.hpp"
#include "vault/envelope.hpp"
#include "vault/vault.hpp"

namespace vq::sync {

std::string dehu_config_write(const DehuConfig& config) {
  json::Json certs = json::Json::array();
  for (const auto& fp : config.gestoria_certs) certs.push_back(fp);
  std::string out = "{\"gestoria_certs\":";
  out += json::write_compact(certs);
  out += ",\"gestoria_updated_at\":";
  out += std::to_string(config.gestoria_updated_at);
  out += ",\"clients\":";
  out += write_json_list(config.clients, [](const db::DehuClient& c) { return db::dehu_client_json(c); });
  out += '}';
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

}  // namespace

PassResult dehu_config_sync(db::Db& db, const vault::OpenVault& vault, SyncReport* failures) {
  // 1-2. Read and decode; unreadable content is the empty configuration.
  auto content = vault::shared_file_read(vault.dir, vault.key, vault.org_id(), kConfigFileName, kConfigLabel);
  if (!content) return std::unexpected(sync_error(std::move(content.error())));
  DehuConfig file = shared_decode<DehuConfig>(*content).value_or(DehuConfig{});
  content->reset();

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
  const auto nif = [](const db::DehuClient& c) -> const std::string& { return c.nif; };
  const bool behind = file_behind(file.clients, *local, nif, &db::dehu_client_later) ||
                      choice_later(settings->dehu_gestoria_updated_at, settings->dehu_gestoria_certs,
                                   file.gestoria_updated_at, file.gestoria_certs);
  if (!behind) return {};

  // 8. Write the whole local state back.
  DehuConfig out{settings->dehu_gestoria_certs, settings->dehu_gestoria_updated_at, std::move(*local)};
  const std::string text = dehu_config_write(out);
  auto written = vault::shared_file_write(vault.dir, vault.key, vault.org_id(), kConfigFileName, kConfigLabel,
                                          util::as_bytes(text));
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
  out.clients = f.opt<std::vector<vq::db::DehuClient>>("clients");
  if (!f.ok()) return std::unexpected(*f.error());
  return out;
}

}  // namespace vq::json
