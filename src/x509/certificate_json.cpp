// The serialized names of certificate kinds and providers, and the JSON of
// certificate facts: the writers and the readers of certificate.hpp.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/text.hpp"
#include "x509/certificate.hpp"

namespace vq::x509 {

namespace {

// Each position is the numeric value of its CertKind enumerator, and the functions below cast
// between index and enumerator in both directions. A reordered or missing entry would therefore
// shift every name after it: "dnie-firma" at index 4 must stay DnieFirma.
constexpr std::array<std::string_view, 7> kKindNames = {
    "persona-fisica", "representante", "sello-empresa", "dnie-autenticacion", "dnie-firma", "ca", "otro"};
// Indexed by CertProvider in the same way, so "izenpe" at index 4 is Izenpe.
constexpr std::array<std::string_view, 6> kProviderNames = {"fnmt", "camerfirma", "dnie", "accv", "izenpe", "otro"};

// The name read is not quoted: it is bytes of a file.
json::JsonError unknown_variant(std::span<const std::string_view> names) {
  std::string msg = "unknown variant, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return json::JsonError{std::move(msg), {}, {}};
}

// Shared by both readers: the position of the matching name, cast to E, is the result, so names
// must follow the order of E's values.
template <class E, std::size_t N>
json::Read<E> enum_read(const json::Json& v, const std::array<std::string_view, N>& names, std::string_view what) {
  auto by_name = [&](const std::string& name) -> json::Read<E> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return std::unexpected(unknown_variant(names));
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (v.is_object()) {
    // This also refuses an empty object, so begin() below has an element to point at.
    if (v.size() != 1) return std::unexpected(json::invalid_type(v, "map with a single key"));
    const auto it = v.begin();
    // {"ca": null} reads like "ca", while {"ca": 1} fails with an error about the inner value, not
    // about the object.
    if (!it.value().is_null()) return std::unexpected(json::invalid_type(it.value(), "unit variant"));
    return by_name(it.key());
  }
  // Numbers, arrays, booleans and a bare null end here; only this error uses the caller's
  // description of the type.
  return std::unexpected(json::invalid_type(v, what));
}

// An empty string that is present stays "", distinct from null.
json::Json opt_text(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

// The index is not checked, so kind must be one of the declared enumerators.
std::string_view cert_kind_name(CertKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view cert_provider_name(CertProvider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)];
}

// Kinds and providers have separate name sets: "dnie" is a provider but gives nullopt here,
// whereas "otro" is found in both.
std::optional<CertKind> cert_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<CertKind>(i);
  }
  return std::nullopt;
}

std::optional<CertProvider> cert_provider_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kProviderNames.size(); ++i) {
    if (kProviderNames[i] == name) return static_cast<CertProvider>(i);
  }
  return std::nullopt;
}

void cert_kind_json(json::Json& object, CertKind kind) { object["kind"] = std::string(cert_kind_name(kind)); }
void cert_provider_json(json::Json& object, CertProvider provider) {
  object["provider"] = std::string(cert_provider_name(provider));
}

json::Json cert_info_json(const CertInfo& info) {
  json::Json o = json::Json::object();
  o["fingerprint"] = info.fingerprint;
  o["holder"] = info.holder;
  o["given_name"] = opt_text(info.given_name);
  o["surname"] = opt_text(info.surname);
  o["nif"] = opt_text(info.nif);
  o["organization"] = opt_text(info.organization);
  o["organization_id"] = opt_text(info.organization_id);
  // The shared writers take the names from the tables the readers search, so what is written here
  // can be read back.
  cert_kind_json(o, info.kind);
  cert_provider_json(o, info.provider);
  o["issuer_cn"] = info.issuer_cn;
  o["serial"] = info.serial;
  o["not_before"] = info.not_before;
  o["not_after"] = info.not_after;
  o["not_after_ts"] = info.not_after_ts;
  o["can_sign"] = info.can_sign;
  return o;
}

json::Read<CertKind> cert_kind_read(const json::Json& value) {
  return enum_read<CertKind>(value, kKindNames, "enum CertKind");
}
json::Read<CertProvider> cert_provider_read(const json::Json& value) {
  return enum_read<CertProvider>(value, kProviderNames, "enum CertProvider");
}

}  // namespace vq::x509
