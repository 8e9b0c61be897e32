#include <span>
#include <string>
#include <utility>

#include "util/bytes.hpp"
#include "vault/entries.hpp"
#include "vault/entry_scan.hpp"

namespace vq::vault {

using json::Json;

Pkcs12Bundle::~Pkcs12Bundle() {
  util::secure_zero(password);
  util::secure_zero(p12_base64);
}

CertSnapshot cert_snapshot_of(const x509::CertInfo& info) {
  return CertSnapshot{info.holder,   info.nif,       info.organization, info.organization_id, info.kind,
                      info.provider, info.issuer_cn, info.not_after,    info.not_after_ts};
}

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The keys this version writes, per object of an entry.
constexpr std::string_view kEntryKeys[] = {"fingerprint", "snapshot", "meta"};
constexpr std::string_view kSnapshotKeys[] = {"holder",   "nif",       "organization", "organization_id", "kind",
                                              "provider", "issuer_cn", "not_after",    "not_after_ts"};

// The members kept from a newer version's entry, after the object's own.
void add_members(Json& object, const Json& members) {
  if (!members.is_object()) return;
  for (const auto& member : members.items()) object[member.key()] = member.value();
}

}  // namespace

Json cert_snapshot_to_json(const CertSnapshot& s) {
  Json o = Json::object();
  o["holder"] = s.holder;
  o["nif"] = optional_text(s.nif);
  o["organization"] = optional_text(s.organization);
  o["organization_id"] = optional_text(s.organization_id);
  x509::cert_kind_json(o, s.kind);
  x509::cert_provider_json(o, s.provider);
  o["issuer_cn"] = s.issuer_cn;
  o["not_after"] = s.not_after;
  o["not_after_ts"] = s.not_after_ts;
  return o;
}

Json vault_entry_to_json(const VaultEntry& e) {
  Json o = Json::object();
  o["fingerprint"] = e.fingerprint;
  o["snapshot"] = cert_snapshot_to_json(e.snapshot);
  add_members(o["snapshot"], e.unknown.snapshot);
  o["meta"] = db::cert_meta_to_json(e.meta);
  add_members(o["meta"], e.unknown.meta);
  add_members(o, e.unknown.top);
  return o;
}

std::string vault_entry_json(const VaultEntry& entry) { return json::write_compact(vault_entry_to_json(entry)); }

std::string pkcs12_bundle_json(const Pkcs12Bundle& b) {
  // Texts the compact writer copies as they are are written straight, with
  // no copy of the secrets left behind; any other goes through the tree,
  // whose copies are wiped.
  if (json::json_string_plain(b.p12_base64) && json::json_string_plain(b.password)) {
    std::string text;
    text.reserve(b.p12_base64.size() + b.password.size() + 32);
    text += "{\"p12_base64\":";
    json::append_json_string(text, b.p12_base64);
    text += ",\"password\":";
    json::append_json_string(text, b.password);
    text += '}';
    return text;
  }
  Json o = Json::object();
  o["p12_base64"] = b.p12_base64;
  o["password"] = b.password;
  std::string text = json::write_compact(o);
  util::secure_zero(o["password"].get_ref<std::string&>());
  util::secure_zero(o["p12_base64"].get_ref<std::string&>());
  return text;
}

json::Read<VaultEntry> vault_entry_from_json(std::string_view bytes) {
  // The text of the writers, scanned here; anything else (keys of a newer
  // version, a damaged text, numbers or kinds the writers never leave) goes
  // through the general parser once, into the tree reader, by its rules and
  // with its error texts.
  {
    VaultEntry entry;
    if (detail::entry_scan(bytes, entry)) return entry;
  }
  return json::read_text_as<VaultEntry>(bytes);
}

json::Read<Pkcs12Bundle> pkcs12_bundle_from_json(std::string_view bytes) {
  // The plain text of the writers, scanned without a tree; anything else
  // through the tree reader, by its rules and with its error texts.
  {
    Pkcs12Bundle bundle;
    if (detail::bundle_scan_plain(bytes, bundle)) return bundle;
  }
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::unexpected(doc.error());
  auto r = json::read_as<Pkcs12Bundle>(*doc);
  // The parsed tree held the secrets too.
  if (doc->is_object()) {
    for (auto& [k, v] : doc->items()) {
      if (v.is_string()) util::secure_zero(v.get_ref<std::string&>());
    }
  }
  return r;
}

}  // namespace vq::vault

namespace vq::json {

Read<vault::CertSnapshot> JsonRead<vault::CertSnapshot>::read(const Json& v) {
  Fields f(v, "struct CertSnapshot");
  vault::CertSnapshot s;
  s.holder = f.req<std::string>("holder");
  s.nif = f.opt<std::optional<std::string>>("nif");
  s.organization = f.opt<std::optional<std::string>>("organization");
  s.organization_id = f.opt<std::optional<std::string>>("organization_id");
  s.kind = f.req<x509::CertKind>("kind");
  s.provider = f.req<x509::CertProvider>("provider");
  s.issuer_cn = f.req<std::string>("issuer_cn");
  s.not_after = f.req<std::string>("not_after");
  s.not_after_ts = f.req<std::int64_t>("not_after_ts");
  if (f.error()) return std::unexpected(*f.error());
  return s;
}

Read<vault::VaultEntry> JsonRead<vault::VaultEntry>::read(const Json& v) {
  Fields f(v, "struct VaultEntry");
  vault::VaultEntry e;
  e.fingerprint = f.req<std::string>("fingerprint");
  e.snapshot = f.req<vault::CertSnapshot>("snapshot");
  e.meta = f.req<db::CertMeta>("meta");
  if (f.error()) return std::unexpected(*f.error());
  // What a newer version wrote beside the known keys stays with the entry.
  e.unknown.top = unknown_members(v, vault::kEntryKeys);
  e.unknown.snapshot = unknown_members(v.at("snapshot"), vault::kSnapshotKeys);
  e.unknown.meta = unknown_members(v.at("meta"), db::kCertMetaKeys);
  return e;
}

Read<vault::Pkcs12Bundle> JsonRead<vault::Pkcs12Bundle>::read(const Json& v) {
  Fields f(v, "struct Pkcs12Bundle");
  vault::Pkcs12Bundle b;
  b.p12_base64 = f.req<std::string>("p12_base64");
  b.password = f.req<std::string>("password");
  if (f.error()) return std::unexpected(*f.error());
  return b;
}

}  // namespace vq::json
