// The parsed facts of the certificates listed lately, so that a list of
// unchanged certificates does not decode every certificate again. Keyed by
// the certificate's bytes (Base64 text as the store lists it): parsing is a
// pure function of them, so an entry never goes stale.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "x509/certificate.hpp"

namespace vq::inventory {

using ParsedCert = std::expected<x509::CertInfo, std::string>;

// parse_certificate of the Base64-decoded bytes (of no bytes when the text is
// not Base64), from the cache when these bytes were parsed lately.
std::shared_ptr<const ParsedCert> parsed_certificate(std::string_view fingerprint, std::string_view der_base64);

// Ends one listing: entries that it did not use are dropped.
void parsed_certificates_sweep();

}  // namespace vq::inventory
