// The update manifest as the update address serves it, then the signature
// it carries and the version that signature's trusted comment names: any
// text is read or refused with an UpdateError, never a crash. A manifest
// that is read names a version that is MAJOR.MINOR.PATCH, and a version read
// from a trusted comment is one of its "version:" fields.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace {

using namespace vq;

void check_signed_version(std::string_view comment) {
  const auto named = updater::signed_version(comment, "0.1.49");
  if (!named) return;
  if (named->find_first_of(" \t") != std::string::npos) std::abort();
  if (comment.find("version:" + *named) == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::split(data, size, 2);
  if (in.choice == 1) {
    check_signed_version(in.text());
    (void)updater::is_https_address(in.text());
    return 0;
  }
  const auto manifest = updater::parse_update_manifest(in.text());
  if (!manifest) return 0;
  config::SemVer again;
  if (!config::parse_semver(manifest->version, again) || !(again == manifest->semver)) std::abort();
  (void)updater::is_https_address(manifest->url);
  if (const auto sig = updater::parse_minisign_signature(manifest->signature)) {
    check_signed_version(sig->trusted_comment);
  }
  return 0;
}
