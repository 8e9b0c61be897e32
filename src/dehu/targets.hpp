// Query targets: which holder a holder key names and which certificates of this PC
// may sign its requests, in the order they are tried. A holder key is a
// certificate fingerprint, or "NIF:" followed by an agency client's NIF.
//
// Signing order for every holder: the certificate that answered last time
// (the `via` of its stored status), then the agency's certificates in their
// configured order, then the holder's own (for a client, the client's
// certificates on this PC); each certificate once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/clients.hpp"
#include "db/dehu_status.hpp"
#include "db/settings.hpp"
#include "dehu/config.hpp"
#include "inventory/inventory.hpp"

namespace vq::dehu {

inline constexpr std::string_view kNoTaxIdText = "el certificado no lleva NIF ni CIF del titular";
inline constexpr std::string_view kNoSignerText =
    "no hay en este equipo ningún certificado con el que consultar a este titular: marca el certificado de la "
    "gestoría en Ajustes";

// One holder to query.
struct DehuTarget {
  // The key of the holder's status: the fingerprint as the certificate list
  // spells it, or "NIF:" + the client's NIF trimmed and upper-cased.
  std::string holder_key;
  // The holder's tax number as found; requests trim and upper-case it.
  std::string nif;
  std::string name;
  std::vector<SignerCert> certs;  // never empty
};

struct ResolvedTargets {
  std::vector<DehuTarget> targets;
  // Holder keys that name a watched holder who cannot be queried: a finished
  // status carrying the reason as its error (not stored).
  std::vector<db::DehuStatus> failed;
};

// What the resolution reads, gathered once.
struct TargetInputs {
  std::vector<inventory::CertRow> rows;   // the certificate list without a vault
  std::vector<std::string> gestoria;      // dehu_gestoria_certs of the settings
  std::vector<db::AgencyClient> clients;  // not deleted
  std::int64_t now = 0;
};

// The `via` of a holder's stored status, by its holder key; none when there
// is none (or it cannot be read).
using StoredVia = std::function<std::optional<std::string>(std::string_view holder_key)>;

// The agency's certificates: for each configured fingerprint in order, the
// first row of this PC with a private key, not expired, whose fingerprint
// equals it ignoring ASCII case. Unmatched fingerprints are skipped.
std::vector<SignerCert> gestoria_signer_certs(const std::vector<inventory::CertRow>& rows,
                                              const std::vector<std::string>& gestoria);

// A client's own certificates: every row of this PC with a private key, not
// expired, parsed, whose holder tax number equals the NIF ignoring ASCII case.
std::vector<SignerCert> client_signer_certs(const std::vector<inventory::CertRow>& rows, std::string_view nif);

// The resolution over gathered inputs: both lists in the order of the holder keys.
// A holder key that names nothing watched yields nothing.
ResolvedTargets dehu_targets_from(const TargetInputs& inputs, std::span<const std::string> holder_keys,
                                  const StoredVia& stored_via);

// Reads the certificate list (this PC only, no vault), the settings and the
// clients, then resolves. A failure to read any of them is the whole result,
// as its message text.
std::expected<ResolvedTargets, std::string> dehu_targets_resolve(db::Db& db, std::span<const std::string> holder_keys);
std::expected<ResolvedTargets, std::string> dehu_targets_resolve(db::Db& db, const store::StoreBackends& backends,
                                                                 std::span<const std::string> holder_keys);

}  // namespace vq::dehu
