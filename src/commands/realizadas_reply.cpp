#include "commands/realizadas_reply.hpp"

#include <optional>

#include "commands/json_text.hpp"
#include "util/text.hpp"

namespace vq::commands {

namespace {

template <class T>
json::Json or_null(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

json::Json realizada_row_to_json(const db::RealizadaRow& row) {
  json::Json o = json::Json::object();
  o["item"] = db::realizada_to_json(row.item);
  o["file_path"] = row.file_path;
  o["downloaded_at"] = or_null(row.downloaded_at);
  o["download_error"] = or_null(row.download_error);
  o["shared_by"] = or_null(row.shared_by);
  o["shared_at"] = or_null(row.shared_at);
  return o;
}

json::Json dehu_download_reply_to_json(const db::DehuDownloadReply& reply) {
  json::Json o = json::Json::object();
  o["fingerprint"] = reply.fingerprint;
  o["checked_at"] = reply.checked_at;
  o["error"] = or_null(reply.error);
  json::Json items = json::Json::array();
  for (const auto& row : reply.items) items.push_back(realizada_row_to_json(row));
  o["items"] = std::move(items);
  return o;
}

namespace {

// The compact JSON text of the replies, written piece by piece instead of
// through a tree: the same bytes as write_compact of
// dehu_download_reply_to_json, key for key. Each key is written with the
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
