#include "commands/realizadas_reply.hpp"

#include <optional>

#include "commands/json_text.hpp"
#include "util/text.hpp"

namespace vq::commands {

namespace {

// The compact JSON text of the replies, written piece by piece instead of
// through a tree: the same bytes as the compact writing of the tree of each
// record with its keys in order, key for key (the tests hold that tree). Each key is written with the
// punctuation before it ("{" for an object's first key, "," for the others).
template <class Out>
class ReplyWriter : public JsonTextWriter<Out> {
 public:
  using JsonTextWriter<Out>::out;
  using JsonTextWriter<Out>::key;
  using JsonTextWriter<Out>::text;
  using JsonTextWriter<Out>::boolean;
  using JsonTextWriter<Out>::integer;

  void item(const db::Realizada& r) {
    key("{\"identificador\"");
    text(r.identificador);
    key(",\"codigo_origen\"");
    text(r.codigo_origen);
    key(",\"tipo\"");
    text(db::dehu_tipo_name(r.tipo));
    key(",\"concepto\"");
    text(r.concepto);
    key(",\"descripcion\"");
    text(r.descripcion);
    key(",\"emisor\"");
    text(r.emisor);
    key(",\"puesta_disposicion\"");
    text(r.puesta_disposicion);
    key(",\"puesta_disposicion_ts\"");
    integer(r.puesta_disposicion_ts);
    key(",\"estado\"");
    text(r.estado);
    key(",\"receptor\"");
    text(r.receptor);
    key(",\"referencia_acuse\"");
    text(r.referencia_acuse);
    key(",\"csv\"");
    text(r.csv);
    out.put("}");
  }

  void row(const db::RealizadaRow& row) {
    key("{\"item\"");
    item(row.item);
    key(",\"file_path\"");
    text(row.file_path);
    key(",\"downloaded_at\"");
    integer(row.downloaded_at);
    key(",\"download_error\"");
    text(row.download_error);
    key(",\"shared_by\"");
    text(row.shared_by);
    key(",\"shared_at\"");
    integer(row.shared_at);
    out.put("}");
  }

  void reply(const db::DehuDownloadReply& reply) {
    key("{\"fingerprint\"");
    text(reply.fingerprint);
    key(",\"checked_at\"");
    integer(reply.checked_at);
    key(",\"error\"");
    text(reply.error);
    key(",\"items\"");
    out.put("[");
    for (std::size_t i = 0; i < reply.items.size(); ++i) {
      if (i) out.put(",");
      row(reply.items[i]);
    }
    out.put("]}");
  }

  void replies(const std::vector<db::DehuDownloadReply>& all) {
    out.put("[");
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i) out.put(",");
      reply(all[i]);
    }
    out.put("]");
  }
};

}  // namespace

std::string dehu_download_reply_json(const std::vector<db::DehuDownloadReply>& replies) {
  // Counted first, so that the text is held once at its own size (no
  // regrowth of a reply that can take megabytes).
  ReplyWriter<SizeOut> size;
  size.replies(replies);
  ReplyWriter<TextOut> w;
  w.out.text.reserve(size.out.size);
  w.replies(replies);
  return std::move(w.out.text);
}

}  // namespace vq::commands
