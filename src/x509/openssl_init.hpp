// Process-wide OpenSSL set-up shared by every module that reads certificates
// or PKCS#12 files.
#pragma once

namespace vq::x509 {

// Loads OpenSSL's "default" provider and, beside it, the "legacy" provider so
// that old PKCS#12 files (RC2, 3DES, RC4) open. Runs once per process; later
// calls return at once. A legacy provider that cannot be loaded leaves the
// default one in place: modern files still open, old ones fail to decrypt.
void openssl_load_providers();

// Whether the legacy provider is loaded (after openssl_load_providers).
bool openssl_legacy_loaded();

}  // namespace vq::x509
