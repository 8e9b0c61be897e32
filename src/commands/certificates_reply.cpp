#include "commands/certificates_reply.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "commands/json_text.hpp"
#include "platform/memory.hpp"
#include "sync/report.hpp"
#include "util/json.hpp"

namespace vq::commands {

using inventory::CertificateList;
using inventory::CertRow;

namespace {

// Key for key the compact writer's output of the row's tree (the fourteen
// keys in order, null for absent values; the tests hold that tree). Each key is
// written with the punctuation before it ("{" for an object's first key, ","
// for the others). The DEHú status and the sync report, small records, go
// through their tree writers.
template <class Out>
class ListWriter : public JsonTextWriter<Out> {
 public:
  using JsonTextWriter<Out>::out;
  using JsonTextWriter<Out>::key;
  using JsonTextWriter<Out>::text;
  using JsonTextWriter<Out>::boolean;
  using JsonTextWriter<Out>::integer;
  // The DEHú status text of each row ("" for none), written once for both passes.
  const std::vector<std::string>* dehu = nullptr;

  void info(const x509::CertInfo& i) {
    key("{\"fingerprint\"");
    text(i.fingerprint);
    key(",\"holder\"");
    text(i.holder);
    key(",\"given_name\"");
    text(i.given_name);
    key(",\"surname\"");
    text(i.surname);
    key(",\"nif\"");
    text(i.nif);
    key(",\"organization\"");
    text(i.organization);
    key(",\"organization_id\"");
    text(i.organization_id);
    key(",\"kind\"");
    text(x509::cert_kind_name(i.kind));
    key(",\"provider\"");
    text(x509::cert_provider_name(i.provider));
    key(",\"issuer_cn\"");
    text(i.issuer_cn);
    key(",\"serial\"");
    text(i.serial);
    key(",\"not_before\"");
    text(i.not_before);
    key(",\"not_after\"");
    text(i.not_after);
    key(",\"not_after_ts\"");
    integer(i.not_after_ts);
    key(",\"can_sign\"");
    boolean(i.can_sign);
    out.put("}");
  }

  void meta(const db::CertMeta& m) {
    key("{\"fingerprint\"");
    text(m.fingerprint);
    key(",\"alias\"");
    text(m.alias);
    key(",\"issued_by\"");
    text(m.issued_by);
    key(",\"owner\"");
    text(m.owner);
    key(",\"notes\"");
    text(m.notes);
    key(",\"tags\"");
    out.put("[");
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
      if (i) out.put(",");
      text(m.tags[i]);
    }
    out.put("]");
    key(",\"client\"");
    text(m.client);
    key(",\"dehu_enabled\"");
    boolean(m.dehu_enabled);
    key(",\"updated_at\"");
    integer(m.updated_at);
    key(",\"updated_by\"");
    text(m.updated_by);
    out.put("}");
  }

  void row(const CertRow& r, const std::string& dehu_text) {
    key("{\"fingerprint\"");
    text(r.fingerprint);
    key(",\"display_name\"");
    text(r.display_name);
    key(",\"der_base64\"");
    text(r.der_base64);
    key(",\"has_private_key\"");
    boolean(r.has_private_key);
    key(",\"active\"");
    boolean(r.active);
    key(",\"source\"");
    text(store::cert_source_name(r.source));
    key(",\"writable\"");
    boolean(r.writable);
    key(",\"info\"");
    if (r.info)
      info(*r.info);
    else
      out.put("null");
    key(",\"days_left\"");
    if (r.days_left)
      integer(*r.days_left);
    else
      out.put("null");
    key(",\"parse_error\"");
    text(r.parse_error);
    key(",\"meta\"");
    if (r.meta)
      meta(*r.meta);
    else
      out.put("null");
    key(",\"on_this_machine\"");
    boolean(r.on_this_machine);
    key(",\"in_vault\"");
    boolean(r.in_vault);
    key(",\"dehu\"");
    if (r.dehu)
      out.put(dehu_text);
    else
      out.put("null");
    out.put("}");
  }

  void list(const CertificateList& l) {
    key("{\"certificates\"");
    out.put("[");
    for (std::size_t i = 0; i < l.rows.size(); ++i) {
      if (i) out.put(",");
      row(l.rows[i], (*dehu)[i]);
    }
    out.put("]");
    key(",\"sync\"");
    if (l.sync)
      out.put(json::write_compact(sync::sync_report_to_json(*l.sync)));
    else
      out.put("null");
    out.put("}");
  }
};

}  // namespace

std::string certificate_list_json_text(const inventory::CertificateList& list) {
  std::vector<std::string> dehu(list.rows.size());
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    if (list.rows[i].dehu) dehu[i] = json::write_compact(db::dehu_status_to_json(*list.rows[i].dehu));
  }
  // Counted first, so that the text of megabytes is held once at its own size.
  ListWriter<SizeOut> size;
  size.dehu = &dehu;
  size.list(list);
  ListWriter<TextOut> w;
  w.dehu = &dehu;
  w.out.text.reserve(size.out.size);
  platform::prepare_large_buffer(w.out.text.data(), w.out.text.capacity());
  w.list(list);
  return std::move(w.out.text);
}

}  // namespace vq::commands
