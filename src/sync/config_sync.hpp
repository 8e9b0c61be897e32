// The shared agency configuration file "dehu-config.enc": the agency's
// clients and its choice of signing certificates, exchanged between the PCs
// of an office. The pass pulls the file into the local store (the later
// version wins, per client and for the certificate choice; a tie of time
// stamps is broken the same way on every PC, see dehu_client_later) and
// rewrites the whole file from the local store only when the file lacks a
// local client or holds an earlier version of something. Nothing is removed:
// a removed client travels as a row flagged deleted, and a client of the file
// that does not read (damaged, or of a later version) is written back as it
// was. A file that cannot be read at all is never written by the pass.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/clients.hpp"
#include "sync/error.hpp"
#include "sync/report.hpp"
#include "sync/shared_list.hpp"
#include "util/json.hpp"
#include "vault/root_files.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct OpenVault;
struct VaultState;
}  // namespace vq::vault

namespace vq::sync {

inline constexpr std::string_view kConfigFileName = vault::kConfigFile.name;
inline constexpr std::string_view kConfigLabel = "dehu-config";

struct DehuConfig {
  std::vector<std::string> gestoria_certs;  // agency signing certificates, in the chosen order
  std::int64_t gestoria_updated_at = 0;     // when that choice was made
  std::vector<db::AgencyClient> clients;    // every client row, deleted ones included, by nombre

  bool operator==(const DehuConfig&) const = default;
};

// What a newer version wrote into the file beside the keys this one knows:
// at the file's top level, and in each client by its nif (normalised).
struct ConfigUnknown {
  json::Json top;
  UnknownByKey clients;
};

// The compact JSON bytes: gestoria_certs, gestoria_updated_at, clients (then
// the kept records, clients of the file this PC could not read, as they were),
// each object with the unknown keys kept for it after its own.
std::string dehu_config_write(const DehuConfig& config, const std::vector<json::Json>& kept_clients = {},
                              const ConfigUnknown& unknown = {});

// One pass over "dehu-config.enc". The caller holds the vault lock. Without
// `failures` a failed write of the file ends the pass as its error; with it the
// failure is noted there and the pass counts as done (see push_result). So is
// a file that cannot be read at all (see unreadable_result); clients of the
// file that do not read are noted there too, and the others are taken.
PassResult dehu_config_sync(db::Db& db, const vault::OpenVault& vault, SyncReport* failures = nullptr);

// Locks the vault state; with no vault open does nothing; otherwise runs
// dehu_config_sync. A failure comes back as its display text.
std::expected<void, std::string> dehu_config_sync_locked(db::Db& db, vault::VaultState& state);

}  // namespace vq::sync

namespace vq::json {
// Every key may be absent (empty list, 0, empty list); the clients are read
// strictly.
template <>
struct JsonRead<vq::sync::DehuConfig> {
  static Read<vq::sync::DehuConfig> read(const Json& v);
};
}  // namespace vq::json
