// The streaming readers of the stored item lists (the items of a status and
// one delivered item): any text is read or refused, and the streaming reader
// agrees with the tree reader on both the verdict and the records. The first
// byte chooses the reader.
//
// VQ_FUZZ_WRITE_SEEDS=DIR writes a list and an item made by their writers
// into DIR and ends.
#include <cstdlib>

#include "db/dehu_realizadas.hpp"
#include "db/dehu_status.hpp"
#include "fuzz_support.hpp"
#include "util/json.hpp"

namespace {

template <class T>
void agree(const vq::json::Read<T>& streamed, const vq::json::Read<T>& tree) {
  if (streamed.has_value() != tree.has_value()) std::abort();
  if (streamed && !(*streamed == *tree)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vq;
  if (const char* out = fuzz::seed_folder()) {
    db::DehuItem item{"N-1",     "E0001",      db::DehuTipo::Notificacion,  "Requerimiento", "Detalle",
                      "Agencia", std::nullopt, "2025-01-02T10:00:00+01:00", 1735808400,      1738400400,
                      false};
    db::DehuItem other = item;
    other.identificador = "C-2";
    other.tipo = db::DehuTipo::Comunicacion;
    other.descripcion.reset();
    other.plazo_hasta_ts.reset();
    fuzz::write_seed(out, "items", std::string(1, '\0') + db::dehu_item_write_json({item, other}));
    db::Realizada r{"R-1",
                    "E0001",
                    db::DehuTipo::Notificacion,
                    "c",
                    "d",
                    "e",
                    "2025-01-02T10:00:00Z",
                    1735812000,
                    "Aceptada",
                    "Ana",
                    "ref",
                    std::nullopt};
    fuzz::write_seed(out, "realizada", "\x01" + db::realizada_write_json(r));
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const auto in = fuzz::split(data, size, 2);
  const std::string_view text = in.text();
  if (in.choice == 0) {
    auto items = db::dehu_items_parse(text);
    agree(items, json::read_text_as<std::vector<db::DehuItem>>(text));
    if (items) {
      auto back = db::dehu_items_parse(db::dehu_item_write_json(*items));
      if (!back || !(*back == *items)) std::abort();
    }
  } else {
    auto item = db::realizada_parse(text);
    agree(item, json::read_text_as<db::Realizada>(text));
    if (item) {
      auto back = db::realizada_parse(db::realizada_write_json(*item));
      if (!back || !(*back == *item)) std::abort();
    }
  }
  return 0;
}
