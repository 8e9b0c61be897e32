/*
 * Registers the access to one DEHú item and saves what the service gives for it.
 * comparecencia_blocking sends the request, and the certificate that was accepted then fetches the
 * annexes and the receipt. Until the service accepts, a failure is returned as an error;
 * afterwards only a failed save is, while a missing document, annex or receipt becomes a note in
 * the outcome. The documents are saved before the receipt is fetched, because the receipt goes
 * into the folder where they ended up.
 */
#include "dehu/access.hpp"

#include "dehu/annexes.hpp"
#include "dehu/receipts.hpp"
#include "dehu/saved_docs.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

namespace fs = std::filesystem;

// What one accepted PeticionAcceso reply gives.
struct PeticionAccesoReply {
  std::optional<DehuAttachment> documento;
  std::optional<std::string> enlace;
  std::optional<std::string> referencia_acuse;
  std::optional<std::string> csv;
  std::vector<AnexoRef> anexos;
  std::optional<std::string> fecha_evento;
};

// The link, the receipt's reference and the csv are looked for inside the documento element only,
// so a reply without that element leaves them empty.
std::expected<PeticionAccesoReply, DehuError> peticion_acceso_read(const SoapResponse& response) {
  PeticionAccesoReply out;
  if (const pugi::xml_node documento = xml_find_descendant(response.reply, "documento")) {
    auto content = attachment_read(documento, response.parts, "documento");
    if (!content) return std::unexpected(std::move(content.error()));
    out.documento = std::move(*content);
    out.enlace = xml_descendant_text(documento, "enlaceDocumento");
    out.referencia_acuse = xml_descendant_text(documento, "referenciaPdfAcuse");
    out.csv = xml_descendant_text(documento, "csvResguardo");
  }
  // Annexes and the event's date are searched in the whole reply, and so are found even when there
  // is no documento.
  out.anexos = anexos_list_parse(response.reply);
  out.fecha_evento = xml_descendant_text(response.reply, "fechaEvento");
  return out;
}

// Two notes give "a; b"; an empty list gives an empty string.
std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

}  // namespace

// The holder's NIF is trimmed and put in capitals, so " b1234 " goes out as "B1234". The item's
// own fields are sent back just as they were stored.
std::vector<OperationChild> peticion_acceso_children(const db::DehuItem& item, const DehuTarget& target) {
  return {{"identificador", item.identificador},
          {"codigoOrigen", item.codigo_origen},
          {"nifReceptor", util::ascii_uppercase(util::trim_white_space(target.nif))},
          {"nombreReceptor", std::string(util::trim_white_space(target.name))},
          {"evento", "1"},
          {"concepto", item.concepto}};
}

// Gives the item the shape of an access already made, without asking the service for it. Saving
// the documents, looking for the receipt's reference and fetching the receipt all work from this
// one value.
db::Realizada comparecencia_realizada(const db::DehuItem& item, const DehuTarget& target) {
  db::Realizada r;
  r.identificador = item.identificador;
  r.codigo_origen = item.codigo_origen;
  r.tipo = item.tipo;
  r.concepto = item.concepto;
  r.descripcion = item.descripcion;
  r.emisor = item.emisor;
  r.puesta_disposicion = item.puesta_disposicion;
  r.puesta_disposicion_ts = item.puesta_disposicion_ts;
  // The state follows from the type: a Notificacion becomes "ACEPTADA", anything else "LEIDA".
  r.estado = item.tipo == db::DehuTipo::Notificacion ? "ACEPTADA" : "LEIDA";
  r.receptor = target.name;
  return r;
}

// A small text file in the place of the document, built in memory, so that the saving step has a
// main document even when the service sent none.
DehuAttachment comparecencia_note_document(const std::optional<std::string>& fecha_evento, std::string_view note) {
  const std::string text =
      "Comparecencia registrada en DEHú el " + fecha_evento.value_or("") + ".\n" + std::string(note) + "\n";
  return DehuAttachment{"sin-documento.txt", "text/plain", util::Bytes(text.begin(), text.end())};
}

// The error is a text ready for the user. `now` serves only the search for the receipt's
// reference, and `own_folder` decides whether a holder's folder name is passed to the save.
std::expected<ComparecenciaOutcome, std::string> comparecencia_blocking(const DehuClient& client,
                                                                        const db::DehuItem& item,
                                                                        const std::string& folder,
                                                                        const DehuTarget& target, bool own_folder,
                                                                        std::int64_t now) {
  // Checked before anything is sent: an accepted request registers the access, so an item that
  // lacks its origin must stop here.
  if (item.codigo_origen.empty()) return std::unexpected(std::string(kNoOrigenText));

  // Built once, outside the lambda: the same element goes into the exchange with whichever
  // certificate is used.
  const std::string element =
      soap_operation_xml("PeticionAcceso", operation_namespace(client.config, DehuOperation::PeticionAcceso),
                         peticion_acceso_children(item, target));
  auto accepted = dehu_with_certificates<PeticionAccesoReply>(
      target.certs, [&](const SignerCert& cert) -> std::expected<PeticionAccesoReply, DehuError> {
        auto response = soap_exchange(client, DehuOperation::PeticionAcceso, element, cert);
        if (!response) return std::unexpected(std::move(response.error()));
        return peticion_acceso_read(*response);
      });
  if (!accepted) return std::unexpected(dehu_error_user_text(accepted.error()));
  // From here on the service has registered the access: the certificate it
  // accepted signs every later request.
  const SignerCert& kept = target.certs[accepted->via];
  // A reference into `accepted`, whose document is moved out below; after that move only the other
  // fields may be read.
  PeticionAccesoReply& reply = accepted->value;
  std::vector<std::string> notes;

  DehuAttachment document;
  if (reply.documento) {
    document = std::move(*reply.documento);
  } else {
    std::string note = reply.enlace ? "DEHú no envía el documento, solo un enlace: " + *reply.enlace
                                    : std::string("DEHú no ha devuelto el documento");
    document = comparecencia_note_document(reply.fecha_evento, note);
    // The same words go into the text file and into the outcome. The note is moved last, because
    // building the file still reads it.
    notes.push_back(std::move(note));
  }

  // The announced annexes, with the certificate the service accepted; a
  // missing one is a note, never a failure.
  std::vector<AnexoFetched> fetched =
      anexos_fetch(client, kept, target.nif, EnvioKey{item.identificador, item.codigo_origen}, reply.anexos);
  // An annex can come back with neither an error nor content, hence the second test: it is noted
  // as "sin contenido" instead of being dropped in silence.
  for (const auto& f : fetched) {
    if (f.error)
      notes.push_back("anexo " + f.ref.nombre + " (" + dehu_error_user_text(*f.error) + ")");
    else if (!f.content)
      notes.push_back("anexo " + f.ref.nombre + " sin contenido");
  }
  std::vector<DehuAttachment> annexes = anexos_contents(fetched);

  const db::Realizada view = comparecencia_realizada(item, target);
  const std::string holder = own_folder ? std::string() : holder_folder_name(target);
  // Going through u8string makes the path take the folder's bytes as UTF-8, whatever the system's
  // narrow encoding is.
  const fs::path base_folder = fs::path(std::u8string(folder.begin(), folder.end()));
  auto saved = dehu_documents_save(base_folder, holder, view, document, annexes);
  // The one failure after acceptance that is returned as an error. Its text starts by saying that
  // DEHú has already registered the access, so the user does not take it as not made.
  if (!saved) {
    return std::unexpected("DEHú ya lo ha registrado, pero no se ha podido guardar en " +
                           util::quoted_excerpt(base_folder.string(), util::kQuotedPathMaxChars) + ": " +
                           saved.error().why());
  }

  ComparecenciaOutcome outcome;
  outcome.documento = *saved;
  outcome.via = kept.fingerprint;
  outcome.fecha_evento = reply.fecha_evento;

  std::optional<ReceiptRef> ref;
  // A reference in the reply spares the search. When the search is needed and fails, its error is
  // not told: `ref` stays empty, just as when there is no reference yet, and both end in the same
  // note.
  if (reply.referencia_acuse) {
    ref = ReceiptRef{*reply.referencia_acuse, reply.csv};
  } else if (auto found = realizada_find_by_id(client, target, view, now); found) {
    ref = std::move(found->ref);
  }
  if (!ref) {
    notes.emplace_back(kNoReceiptYetNote);
  } else {
    // For a document saved as "a/b/doc.pdf" the receipt goes to "a/b"; a path without a folder
    // part falls back to the base folder.
    const fs::path receipt_folder = saved->has_parent_path() ? saved->parent_path() : base_folder;
    // By now the documents are on disk, so a receipt that cannot be fetched or saved adds its
    // error as a note and the outcome still counts as a success.
    auto receipt = acuse_pdf_fetch_save(client, kept, target.nif, view, *ref, base_folder, receipt_folder);
    if (receipt)
      outcome.justificante = std::move(*receipt);
    else
      notes.push_back(std::move(receipt.error()));
  }
  // With no notes `nota` is left untouched, so an access where nothing was missing is not given an
  // empty joined text.
  if (!notes.empty()) outcome.nota = join_notes(notes);
  return outcome;
}

}  // namespace vq::dehu
