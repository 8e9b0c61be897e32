// Where the DEHú client sends its requests, and how: the three address bases
// of the service, the operations with their paths, and the HTTP settings of an
// exchange. The bases are the build's defaults unless a caller (a test) passes
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace vq::dehu {

inline constexpr std::string_view kDehuUserAgent = "Velmoranquist/" VQ_VERSION;

struct DehuConfig {
  std::string ws_base;                         // "https://" host of the web service, no trailing slash
  std::string soap_action_base;                // "https://" URI of the service's publisher, no trailing slash
  std::string ns_base;                         // "http://" URI of the service's publisher, no trailing slash
  std::optional<std::string> ca_file;          // trusted authorities replacing the system's (tests)
  std::chrono::milliseconds timeout{120'000};  // for the reply's headers, and again for its body
  std::string user_agent{kDehuUserAgent};
};

// The build's configuration.
DehuConfig dehu_config_default();

enum class DehuOperation {
  Localiza,
  LocalizaRealizadas,
  PeticionAcceso,
  ConsultaAnexos,
  ConsultaAcusePdf,
  ConsultaRealizadas
};

struct OperationInfo {
  std::string_view name;           // "Localiza"
  std::string_view endpoint_path;  // "/ws/v2/lema"
  std::string_view reply_element;  // "RespuestaLocaliza"
  bool multipart_reply;            // replies may carry documents as MIME parts
};

const OperationInfo& operation_info(DehuOperation op);
inline constexpr DehuOperation kAllOperations[] = {DehuOperation::Localiza,         DehuOperation::LocalizaRealizadas,
                                                   DehuOperation::PeticionAcceso,   DehuOperation::ConsultaAnexos,
                                                   DehuOperation::ConsultaAcusePdf, DehuOperation::ConsultaRealizadas};

// ns_base + "/punto-unico-notificaciones/" + the name with a lower-case first letter.
std::string operation_namespace(const DehuConfig& config, DehuOperation op);
// ws_base + the operation's endpoint path.
std::string operation_endpoint(const DehuConfig& config, DehuOperation op);
// soap_action_base + "/notifica/ws/lema/" + the name.
std::string operation_soap_action(const DehuConfig& config, DehuOperation op);

// Signs the exact bytes of a request's SignedInfo with the private key of the
// certificate whose fingerprint (64 upper-case hexadecimal digits) is given:
// RSA PKCS#1 v1.5 over their SHA-512 digest. The error is the display text of
// the certificate store's error.
using RequestSigner = std::function<std::expected<util::Bytes, std::string>(std::string_view fingerprint,
                                                                            std::span<const std::uint8_t> data)>;

// One signing certificate of a holder: its fingerprint as the certificate list
// spells it and its DER bytes.
struct SignerCert {
  std::string fingerprint;
  util::Bytes der;
};

// What every exchange needs: where to send and who signs.
struct DehuClient {
  DehuConfig config;
  RequestSigner signer;
};

}  // namespace vq::dehu
