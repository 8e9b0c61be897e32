// The names of saved DEHú documents, made from the service's texts (the
// date, the issuer, the subject, the identifier, an annex's name and type)
// and the holder's name: whatever the texts, every name is one plain file
// name of at most 255 bytes, so that each file lands directly inside its
// holder's folder, and the holder's folder directly inside the documents
// folder.
#include <cstdlib>
#include <vector>

#include "dehu/saved_docs.hpp"
#include "fuzz_support.hpp"

namespace {

// The input's fields, separated by line feeds; missing ones are empty.
std::vector<std::string> fields(std::string_view text, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    const auto cut = text.find('\n');
    if (cut == std::string_view::npos) break;
    out.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  out.emplace_back(text);
  out.resize(count);
  return out;
}

void check_name(const std::string& name) {
  if (!vq::dehu::plain_file_name(name) || name.size() > vq::dehu::kFileNameMaxBytes) std::abort();
  const std::filesystem::path folder = "/documentos/titular";
  const auto inside = vq::dehu::docs_path_inside(folder, name);
  if (!inside || inside->parent_path() != folder) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const auto f = fields(fuzz::text_of(data, size), 7);
  db::Realizada item;
  item.puesta_disposicion = f[0];
  item.emisor = f[1];
  item.concepto = f[2];
  item.identificador = f[3];
  const dehu::DehuAttachment annex{f[4], f[5], {}};
  check_name(dehu::dehu_doc_file_name(item, dehu::attachment_extension(annex)));
  check_name(dehu::dehu_annex_file_name(item, 1, annex));
  check_name(dehu::dehu_annex_file_name(item, 12345, annex));
  check_name(dehu::dehu_doc_file_name_suffixed(item, " justificante.pdf"));
  const dehu::DehuTarget target{"clave", f[3], f[6], {}};
  const std::string holder = dehu::holder_folder_name(target);
  if (!holder.empty()) check_name(holder);
  // A name that is not plain is refused, never joined.
  for (const std::string& raw : f) {
    if (!dehu::plain_file_name(raw) && dehu::docs_path_inside("/documentos", raw)) std::abort();
  }
  return 0;
}
