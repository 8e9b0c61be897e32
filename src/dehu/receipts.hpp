// Receipts ("justificantes"): the PDF that the service keeps as proof that an
// envío was opened. Finding its reference among the holder's delivered items,
// fetching it with one ConsultaAcusePdf exchange and saving it beside the
// envío's document as "{base} justificante.pdf".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/dehu_realizadas.hpp"
#include "dehu/config.hpp"
#include "dehu/error.hpp"
#include "dehu/mime.hpp"
#include "dehu/targets.hpp"

namespace vq::dehu {

// The window of the delivered-items search: 29 days back from now.
inline constexpr std::int64_t kReceiptWindowSeconds = 2'505'600;
// The highest page read per certificate.
inline constexpr std::uint32_t kReceiptMaxPages = 10;

inline constexpr std::string_view kReceiptNotListedText =
    "DEHú no da justificante para este envío (puede que ya haya salido del último mes).";
inline constexpr std::string_view kReceiptMissingText = "DEHú no ha devuelto el justificante";
inline constexpr std::string_view kReceiptNotOpenedText = "Este envío no figura entre lo ya abierto.";

// How the service names one receipt.
struct ReceiptRef {
  std::string referencia;
  std::optional<std::string> csv;

  bool operator==(const ReceiptRef&) const = default;
};

// The outcome of the delivered-items search: the reference (none when the
// envío or its receipt is not listed) and which of the target's certificates
// answered.
struct ReceiptLookup {
  std::optional<ReceiptRef> ref;
  std::size_t via = 0;
};

// Looks the envío up in the holder's delivered items of the last 29 days (at
// most 10 pages per certificate, notifications or communications after the
// envío's kind), with the certificate fallback rule; the first certificate
// that answers decides.
std::expected<ReceiptLookup, DehuError> realizada_find_by_id(const DehuClient& client, const DehuTarget& target,
                                                             const db::Realizada& realizada, std::int64_t now);

// The ConsultaAcusePdf operation element.
std::string acuse_pdf_request_xml(const DehuConfig& config, std::string_view nif, const db::Realizada& realizada,
                                  const ReceiptRef& ref);

// One ConsultaAcusePdf exchange: the receipt's content, or none when the
// reply has no acusePdf or it holds nothing.
std::expected<std::optional<DehuAttachment>, DehuError> acuse_pdf_fetch(const DehuClient& client,
                                                                        const SignerCert& cert, std::string_view nif,
                                                                        const db::Realizada& realizada,
                                                                        const ReceiptRef& ref);

// "{base} justificante.pdf" in the folder.
std::filesystem::path acuse_pdf_path(const db::Realizada& realizada, const std::filesystem::path& folder);

// Creates the folder and writes the receipt in full (replacing an earlier
// one); `folder` lies in the documents folder `chosen` (docs_folder_open). The
// error is the text the user sees.
std::expected<std::filesystem::path, std::string> acuse_pdf_save(const db::Realizada& realizada,
                                                                 const std::filesystem::path& chosen,
                                                                 const std::filesystem::path& folder,
                                                                 std::span<const std::uint8_t> pdf);

// Fetch and save with one certificate; every failure as the user's text
// ("justificante: {}" for a failed exchange).
std::expected<std::filesystem::path, std::string> acuse_pdf_fetch_save(
    const DehuClient& client, const SignerCert& cert, std::string_view nif, const db::Realizada& realizada,
    const ReceiptRef& ref, const std::filesystem::path& chosen, const std::filesystem::path& folder);

// The input of the receipt task.
struct ReceiptJob {
  DehuTarget target;
  db::Realizada realizada;
  // The receipt's folder, in the documents folder the user chose (none: the
  // receipt's folder is taken as the chosen one).
  std::filesystem::path folder;
  std::filesystem::path chosen{};
};

// The receipt task of dehu_justificante. A stored reference is fetched with
// the certificate fallback over the holder's certificates; a reference found
// by the search is fetched with the certificate that answered the search.
std::expected<std::filesystem::path, std::string> dehu_justificante_blocking(const DehuClient& client,
                                                                             const ReceiptJob& job, std::int64_t now);

}  // namespace vq::dehu
