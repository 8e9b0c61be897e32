// The delivered-items page query (LocalizaRealizadas): one page of one kind
// for one holder from a start date, read into delivered items and paging.
#pragma once

#include <cstdint>
#include <expected>
#include <pugixml.hpp>
#include <string_view>
#include <vector>

#include "db/dehu_realizadas.hpp"
#include "dehu/config.hpp"
#include "dehu/error.hpp"
#include "dehu/targets.hpp"

namespace vq::dehu {

struct RealizadasPage {
  std::vector<db::Realizada> items;  // in the reply's order
  std::uint32_t pagina_actual = 0;
  std::uint32_t total_paginas = 0;
};

// An unsigned 32-bit decimal with an optional leading "+"; 0 for anything else.
std::uint32_t paging_number(std::string_view text);

// Reads a checked RespuestaLocalizaRealizadas element: the `item` children
// of the first `envios` (at any depth) and the paging numbers.
RealizadasPage realizadas_page_read(pugi::xml_node reply);

// One signed LocalizaRealizadas exchange for the holder's NIF (trimmed, ASCII
// upper-cased), kind "2" for notifications and "1" for communications.
std::expected<RealizadasPage, DehuError> localiza_realizadas_page(const DehuClient& client, const SignerCert& cert,
                                                                  std::string_view nif, bool notificaciones,
                                                                  std::int64_t fecha_desde, std::uint32_t pagina);

}  // namespace vq::dehu
