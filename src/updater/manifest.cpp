/*
 * Turns the text served at the update address into an UpdateManifest for one platform, and reads
 * from a trusted comment which version a signature names. The parser returns at the first failed
 * test with an error of kind Manifest. Nothing is compared with a key here, so version, url and
 * signature are still only claims; Updater::check verifies the signature's trusted comment and
 * then uses signed_version to compare it with the manifest's version.
 */
#include "updater/manifest.hpp"

#include <vector>

#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vq::updater {

namespace {

UpdateError manifest_error(std::string detail) { return {UpdateErrorKind::Manifest, std::move(detail)}; }

// A reply that is not JSON is told by where it stops being JSON, in words of
// this program rather than of the reader.
UpdateError not_json_error(const json::JsonError& error) {
  if (error.line && error.column) {
    return manifest_error("no es JSON válido (línea " + std::to_string(*error.line) + ", columna " +
                          std::to_string(*error.column) + ")");
  }
  return manifest_error(error.display());
}

}  // namespace

bool is_https_address(std::string_view url) {
  const auto colon = url.find(':');
  return colon != std::string_view::npos && util::ascii_eq_ignore_case(url.substr(0, colon), "https") &&
         url.substr(colon).starts_with("://");
}

std::expected<UpdateManifest, UpdateError> parse_update_manifest(std::string_view text, std::string_view target) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(not_json_error(doc.error()));
  if (!doc->is_object()) return std::unexpected(manifest_error("no es un objeto JSON"));
  UpdateManifest m;
  json::Fields f(*doc, "struct UpdateManifest");
  m.version = f.req<std::string>("version");
  m.notes = f.opt<std::optional<std::string>>("notes");
  m.pub_date = f.opt<std::optional<std::string>>("pub_date");
  const json::Json platforms = f.req<json::Json>("platforms");
  // One test covers the four reads above; version and platforms are used only past this point.
  if (!f.ok()) return std::unexpected(manifest_error(f.error()->display()));
  if (!config::parse_semver(m.version, m.semver)) {
    return std::unexpected(manifest_error("la versión «" + m.version + "» no es MAYOR.MENOR.PARCHE"));
  }
  if (!platforms.is_object()) return std::unexpected(manifest_error(json::invalid_type(platforms, "a map").display()));
  const auto entry = platforms.find(std::string(target));
  if (entry == platforms.end()) {
    return std::unexpected(manifest_error("no ofrece paquete para " + std::string(target)));
  }
  if (!entry->is_object()) return std::unexpected(manifest_error(json::invalid_type(*entry, "a map").display()));
  json::Fields p(*entry, "struct UpdatePlatform");
  m.url = p.req<std::string>("url");
  const std::string signature = p.req<std::string>("signature");
  if (!p.ok()) return std::unexpected(manifest_error(p.error()->display()));
  const auto decoded = util::base64_decode(signature);
  if (!decoded) return std::unexpected(manifest_error("la firma no está en Base64"));
  m.signature.assign(util::as_text(*decoded));
  return m;
}

// Collects what follows "version:" in each field, from left to right. Without such a field the
// error is VersionNotSigned, and `offered` serves only as its detail. Equal repeats are accepted,
// differing ones refused.
std::expected<std::string, UpdateError> signed_version(std::string_view trusted_comment, std::string_view offered) {
  std::vector<std::string_view> versions;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    // For the last field `end` is npos: substr then takes all that is left, and the break below
    // keeps npos away from remove_prefix.
    const std::string_view field = rest.substr(0, end);
    // The prefix has 8 characters, so "version:0.1.49" gives "0.1.49".
    if (field.starts_with("version:")) versions.push_back(field.substr(8));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (versions.empty()) return std::unexpected(UpdateError{UpdateErrorKind::VersionNotSigned, std::string(offered)});
  for (std::string_view v : versions) {
    if (v != versions.front()) {
      return std::unexpected(
          UpdateError{UpdateErrorKind::Signature, "el comentario de confianza nombra varias versiones"});
    }
  }
  return std::string(versions.front());
}

}  // namespace vq::updater
