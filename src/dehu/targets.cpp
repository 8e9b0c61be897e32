/*
 * Turns holder keys into query targets in two stages. First certificate_holder or client_holder
 * finds the watched holder and its own certificates; then dehu_targets_from merges these with the
 * agency's list into one signing order. A key that names nothing watched drops out silently, while
 * a watched holder without a tax number or a signer ends as a failed status. dehu_targets_resolve
 * does the reading and hands the stored-status lookup over as a callback, which keeps the merge
 * itself free of database access.
 */
#include "dehu/targets.hpp"

#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

bool organisation_kind(x509::CertKind kind) {
  return kind == x509::CertKind::Representante || kind == x509::CertKind::SelloEmpresa;
}

std::optional<std::string> tax_id(const x509::CertInfo& info) {
  return db::cert_dehu_nif(organisation_kind(info.kind), info.nif, info.organization_id);
}

SignerCert signer_of(const inventory::CertRow& row) {
  // A DER text that does not decode still names the key; its token is empty.
  return SignerCert{row.fingerprint, util::base64_decode(row.der_base64).value_or(util::Bytes{})};
}

// May sign for another holder: here, with its key, not expired.
bool usable_for_others(const inventory::CertRow& row) {
  // Unknown days left count as not expired; 0 still passes and -1 does not.
  return row.on_this_machine && row.has_private_key && (!row.days_left || *row.days_left >= 0);
}

bool contains_fingerprint(const std::vector<SignerCert>& certs, std::string_view fingerprint) {
  for (const auto& c : certs)
    if (util::ascii_eq_ignore_case(c.fingerprint, fingerprint)) return true;
  return false;
}

db::DehuStatus failed_status(std::string_view holder_key, std::string nif, std::int64_t now, std::string_view message) {
  db::DehuStatus s;
  // The field takes whichever kind of holder key was given, a certificate fingerprint or a
  // client's prefixed key, in upper case.
  s.fingerprint = util::ascii_uppercase(holder_key);
  s.nif = std::move(nif);
  s.checked_at = now;
  s.error = std::string(message);
  return s;
}

// The holder a holder key names, before its certificates are ordered.
struct Holder {
  std::string key;
  std::string nif;
  std::string name;
  std::vector<SignerCert> own;
};

// Nothing (not watched), a holder, or a failed status.
struct Named {
  std::optional<Holder> holder;
  std::optional<db::DehuStatus> failed;
};

Named certificate_holder(const TargetInputs& in, std::string_view holder_key) {
  const inventory::CertRow* row = nullptr;
  for (const auto& r : in.rows) {
    if (r.on_this_machine && util::ascii_eq_ignore_case(r.fingerprint, holder_key)) {
      row = &r;
      break;
    }
  }
  // A row that is missing, has no metadata, is not enabled or has no parsed data counts as not
  // watched: the empty result leaves no trace in either output list.
  if (row == nullptr || !row->meta || !row->meta->dehu_enabled || !row->info) return {};
  const x509::CertInfo& info = *row->info;
  auto nif = tax_id(info);
  // The row's own spelling of the fingerprint is used from here on, not the caller's.
  if (!nif) return {std::nullopt, failed_status(row->fingerprint, "", in.now, kNoTaxIdText)};
  Holder h;
  h.key = row->fingerprint;
  h.nif = std::move(*nif);
  // The organisation's name is taken only together with its identifier. A company seal with a name
  // but no identifier is shown under info.holder.
  h.name = organisation_kind(info.kind) && info.organization_id && info.organization ? *info.organization : info.holder;
  // The holder's own certificate signs whatever its expiry.
  h.own.push_back(signer_of(*row));
  return {std::move(h), std::nullopt};
}

Named client_holder(const TargetInputs& in, std::string_view nif) {
  for (const auto& client : in.clients) {
    // A disabled entry is passed over rather than ending the search, so a later enabled entry with
    // the same NIF still matches.
    if (!client.enabled || !util::ascii_eq_ignore_case(client.nif, nif)) continue;
    Holder h;
    h.key = db::client_status_key(nif);
    h.nif = client.nif;
    h.name = client.nombre;
    // May be empty; the client can then still be queried with the agency's certificates.
    h.own = client_signer_certs(in.rows, nif);
    return {std::move(h), std::nullopt};
  }
  return {};
}

}  // namespace

std::vector<SignerCert> gestoria_signer_certs(const std::vector<inventory::CertRow>& rows,
                                              const std::vector<std::string>& gestoria) {
  std::vector<SignerCert> out;
  for (const auto& wanted : gestoria) {
    for (const auto& row : rows) {
      // An unusable row does not end the search, so a later usable row with the same fingerprint
      // is taken. A fingerprint configured twice gives two entries here; dehu_targets_from drops
      // the repeat.
      if (usable_for_others(row) && util::ascii_eq_ignore_case(row.fingerprint, wanted)) {
        out.push_back(signer_of(row));
        break;
      }
    }
  }
  return out;
}

std::vector<SignerCert> client_signer_certs(const std::vector<inventory::CertRow>& rows, std::string_view nif) {
  std::vector<SignerCert> out;
  for (const auto& row : rows) {
    if (!usable_for_others(row) || !row.info) continue;
    const auto id = tax_id(*row.info);
    if (id && util::ascii_eq_ignore_case(*id, nif)) out.push_back(signer_of(row));
  }
  return out;
}

ResolvedTargets dehu_targets_from(const TargetInputs& in, std::span<const std::string> holder_keys,
                                  const StoredVia& stored_via) {
  // Built once, because the agency's list is the same for every holder.
  const std::vector<SignerCert> agency = gestoria_signer_certs(in.rows, in.gestoria);
  ResolvedTargets out;
  for (const std::string& holder_key : holder_keys) {
    // The prefix test is case-sensitive: a key with the prefix in lower case is looked up as a
    // certificate fingerprint.
    Named named = holder_key.starts_with(db::kClientKeyPrefix)
                      ? client_holder(in, std::string_view(holder_key).substr(db::kClientKeyPrefix.size()))
                      : certificate_holder(in, holder_key);
    if (named.failed) out.failed.push_back(std::move(*named.failed));
    if (!named.holder) continue;
    Holder& h = *named.holder;

    const std::vector<SignerCert>* const lists[] = {&agency, &h.own};
    std::vector<SignerCert> certs;
    // An empty callback is accepted and means no preference.
    if (const auto via = stored_via ? stored_via(h.key) : std::nullopt) {
      const SignerCert* preferred = nullptr;
      for (const auto* list : lists) {
        for (const auto& c : *list) {
          if (util::ascii_eq_ignore_case(c.fingerprint, *via)) {
            preferred = &c;
            break;
          }
        }
        if (preferred) break;
      }
      // The stored fingerprint only reorders what is already allowed. If neither list holds it,
      // for instance because that certificate has expired since, it is ignored.
      if (preferred) certs.push_back(*preferred);
    }
    // With agency A, B, own C and a stored C, the order is C, A, B; without a stored one it is A,
    // B, C. Checking against the growing result keeps a certificate that is in both lists at its
    // earlier place.
    for (const auto* list : lists) {
      for (const auto& c : *list)
        if (!contains_fingerprint(certs, c.fingerprint)) certs.push_back(c);
    }
    // Happens only for clients, since certificate_holder always adds the holder's own certificate.
    if (certs.empty()) {
      out.failed.push_back(failed_status(h.key, std::move(h.nif), in.now, kNoSignerText));
      continue;
    }
    out.targets.push_back(DehuTarget{std::move(h.key), std::move(h.nif), std::move(h.name), std::move(certs)});
  }
  return out;
}

std::expected<ResolvedTargets, std::string> dehu_targets_resolve(db::Db& db, const store::StoreBackends& backends,
                                                                 std::span<const std::string> holder_keys) {
  TargetInputs in;
  auto rows = inventory::certificate_inventory(db, backends);
  if (!rows) return std::unexpected(rows.error().display());
  in.rows = std::move(*rows);
  auto settings = db::settings_load_document(db);  // the token is not needed here
  if (!settings) return std::unexpected(settings.error().display());
  in.gestoria = std::move(settings->dehu_gestoria_certs);
  auto clients = db::dehu_clients_select(db, false);
  if (!clients) return std::unexpected(clients.error().display());
  in.clients = std::move(*clients);
  in.now = util::system_time_unix_seconds();

  // Capturing the database by reference is enough, as the callback is used only during the call
  // below.
  const StoredVia via = [&db](std::string_view holder_key) -> std::optional<std::string> {
    auto stored = db::dehu_status_by_key(db, holder_key);
    if (!stored || !*stored) return std::nullopt;  // an unreadable status gives no preference
    return (*stored)->via;
  };
  return dehu_targets_from(in, holder_keys, via);
}

std::expected<ResolvedTargets, std::string> dehu_targets_resolve(db::Db& db, std::span<const std::string> holder_keys) {
  return dehu_targets_resolve(db, store::store_backends(), holder_keys);
}

}  // namespace vq::dehu
