#include "x509/openssl_init.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace vq::x509 {

namespace {
std::once_flag g_once;
bool g_legacy = false;
}  // namespace

void openssl_load_providers() {
  std::call_once(g_once, [] {
    // Loading any provider explicitly switches off the implicit loading of
    // the default one, so both are loaded here. They stay loaded for the life
    // of the process.
    OSSL_PROVIDER_load(nullptr, "default");
    g_legacy = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
    ERR_clear_error();
  });
}

bool openssl_legacy_loaded() {
  openssl_load_providers();
  return g_legacy;
}

}  // namespace vq::x509
