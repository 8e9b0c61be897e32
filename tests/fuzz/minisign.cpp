// Minisign public keys and signatures as the build's settings and the update
// manifest give them: any text is read or refused with an UpdateError, never
// a crash, and a signature is only ever found good for the key it names.
//
// The first byte chooses: 0 a public-key text, 1 the Base64 of one (the
// configured form), 2 a key line followed by a signature text, verified over
// the package kPackage (the seeds are signed by the minisign tool over it).
#include "updater/minisign.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"

namespace {

using namespace vq;

constexpr std::string_view kPackage = "paquete de prueba\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::split(data, size, 3);
  const std::string_view text = in.text();
  if (in.choice == 0) {
    if (const auto key = updater::parse_minisign_key(text)) (void)key->id_text();
    return 0;
  }
  if (in.choice == 1) {
    (void)updater::parse_minisign_key_base64(text);
    return 0;
  }
  const auto cut = text.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string key_text = "untrusted comment: clave\n" + std::string(text.substr(0, cut));
  const auto key = updater::parse_minisign_key(key_text);
  const auto sig = updater::parse_minisign_signature(text.substr(cut + 1));
  if (!key || !sig) return 0;
  (void)sig->key_id_text();
  const bool comment_good = updater::verify_trusted_comment(*key, *sig).has_value();
  const bool package_good = updater::verify_minisign(*key, *sig, util::as_bytes(kPackage)).has_value();
  if ((comment_good || package_good) && sig->key_id != key->key_id) std::abort();
  if (package_good && !comment_good) std::abort();
  return 0;
}
