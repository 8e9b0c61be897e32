/*
 * Supplies the default service addresses and builds from them the namespace, endpoint and SOAP
 * action of an operation. The three builders look the operation up through operation_info and join
 * its name or path to a base from the given configuration, so a caller with other bases gets
 * matching addresses.
 */
#include "dehu/config.hpp"

#include "util/fault.hpp"

namespace vq::dehu {

namespace {

// The service's publisher and its web-service host.
constexpr std::string_view kDefaultWsBase = "https://gd-dehuws.redsara.es";
constexpr std::string_view kDefaultSoapActionBase = "https://administracionelectronica.gob.es";
constexpr std::string_view kDefaultNsBase = "http://administracionelectronica.gob.es";

constexpr std::string_view kLema = "/ws/v2/lema";
constexpr std::string_view kRealizadas = "/ws/v1/realizadas";

// Indexed by the numeric value of DehuOperation, so the rows must keep the enum's order. A swapped
// row would send an operation to another one's path and expect the wrong reply element.
constexpr OperationInfo kOperations[] = {
    {"Localiza", kLema, "RespuestaLocaliza", false},
    {"LocalizaRealizadas", kRealizadas, "RespuestaLocalizaRealizadas", false},
    {"PeticionAcceso", kLema, "RespuestaPeticionAcceso", true},
    {"ConsultaAnexos", kLema, "RespuestaConsultaAnexos", true},
    {"ConsultaAcusePdf", kLema, "RespuestaConsultaAcusePdf", true},
    {"ConsultaRealizadas", kRealizadas, "RespuestaConsultaRealizadas", true},
};

}  // namespace

DehuConfig dehu_config_default() {
  DehuConfig c;
  c.ws_base = kDefaultWsBase;
  c.soap_action_base = kDefaultSoapActionBase;
  c.ns_base = kDefaultNsBase;
  return c;
}

const OperationInfo& operation_info(DehuOperation op) {
  const auto i = static_cast<std::size_t>(op);
  // An enum can hold a number cast from elsewhere, which would index past the table.
  if (i >= std::size(kOperations)) util::fault("unknown DEHú operation");
  return kOperations[i];
}

std::string operation_namespace(const DehuConfig& config, DehuOperation op) {
  std::string name(operation_info(op).name);
  // Works only for an ASCII capital, which each name in the table begins with: 'L' is 76, and 76 -
  // 65 + 97 gives 108, 'l'.
  name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return config.ns_base + "/punto-unico-notificaciones/" + name;
}

std::string operation_endpoint(const DehuConfig& config, DehuOperation op) {
  return config.ws_base + std::string(operation_info(op).endpoint_path);
}

std::string operation_soap_action(const DehuConfig& config, DehuOperation op) {
  return config.soap_action_base + "/notifica/ws/lema/" + std::string(operation_info(op).name);
}

}  // namespace vq::dehu
