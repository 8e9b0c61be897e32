// DEHú client: signing and building one request, and splitting a multipart
// reply that carries a 64 MiB document (binary and Base64 parts). Peak memory
// is reported as counters from getrusage (maximum resident set size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cert_maker.hpp"
#include "dehu/mime.hpp"
#include "dehu/soap_request.hpp"
#include "util/bytes.hpp"

using namespace vq;

namespace {

// On Linux this value is in KiB. It is a high-water mark for the whole process and does not fall
// when memory is freed, hence the separate reading of current memory below.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The first two fields of statm are the total and the resident size in pages. If the file cannot
// be opened or read, the result is 0. With 4096-byte pages, 1000 resident pages give 4000 KiB.
long current_rss_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A holder's certificate with an RSA key, made once by the test certificate
// maker; the key is read once.
struct Key {
  util::Bytes der;
  test::KeyFileSigner signer;
  explicit Key(const std::filesystem::path& dir)
      : der(test::der_of_pem_file(dir / "holder.pem")), signer(dir / "holder.key") {}
};

const Key& key() {
  static const Key k([] {
    test::CertMaker m;
    m.key("holder", test::KeyKind::Rsa2048)
        .cert({.name = "holder", .subject = "/CN=TITULAR - 12345678Z", .key = "holder", .days = 30});
    return m.made("bench-signer");
  }());
  return k;
}

// The first argument is ignored: whatever it names, the one holder key signs. The lambda captures
// nothing, so it can be kept or copied freely.
dehu::RequestSigner signer() {
  return [](std::string_view, std::span<const std::uint8_t> data) { return key().signer.sign(data); };
}

void BM_SignAndBuildRequest(benchmark::State& state) {
  // Calling key() here makes the key and the certificate before the loop; otherwise the first
  // iteration would include the RSA key generation.
  const auto& k = key();
  const auto s = signer();
  const std::string fp(64, 'A');
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string op = dehu::soap_operation_xml(
        "LocalizaRealizadas", "http://servicio.prueba.test/punto-unico-notificaciones/localizaRealizadas",
        {{"nifTitular", "12345678Z"}, {"fechaDesde", "2023-11-14T22:13:20Z"}, {"tipoEnvio", "2"}, {"pagina", "1"}});
    auto envelope = dehu::soap_sign_envelope(s, k.der, fp, op);
    size = envelope->size();
    benchmark::DoNotOptimize(envelope);
  }
  state.counters["envelope_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_SignAndBuildRequest)->Unit(benchmark::kMicrosecond);

std::string multipart_reply(bool base64) {
  constexpr std::size_t kPart = 64u << 20;
  util::Bytes doc(kPart);
  // A fixed formula instead of random data, so each run splits the same varied bytes: index 0
  // gives 0 and index 1 gives 187.
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  std::string content;
  if (base64) {
    const std::string b64 = util::base64_encode(std::span<const std::uint8_t>(doc));
    // Exact room for lines of 76 characters with their CRLF, plus one CRLF for a shorter last
    // line. The 64 MiB become 89,478,488 Base64 characters: 1,177,348 full lines and a last one of
    // 40.
    content.reserve(b64.size() + b64.size() / 76 * 2 + 2);
    for (std::size_t i = 0; i < b64.size(); i += 76) content.append(b64, i, 76).append("\r\n");
  } else {
    content.resize(doc.size());
    std::memcpy(content.data(), doc.data(), doc.size());
  }
  std::string body;
  body.reserve(content.size() + 2048);
  // The delimiter is "--" followed by the boundary, which must match the one in the content type
  // that the benchmark passes to the parser. The <doc> identifier of the second part likewise
  // answers the cid:doc reference in the XML.
  body += "--uuid:b\r\nContent-Type: application/xop+xml\r\nContent-ID: <root>\r\n\r\n";
  body +=
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><RespuestaConsultaAnexos>"
      "<codigoRespuesta>000</codigoRespuesta><documento><contenido><Include href=\"cid:doc\"/></contenido>"
      "</documento></RespuestaConsultaAnexos></s:Body></s:Envelope>\r\n";
  body += "--uuid:b\r\nContent-Type: application/pdf\r\nContent-ID: <doc>\r\n";
  if (base64) body += "Content-Transfer-Encoding: base64\r\n";
  body += "\r\n";
  body += content;
  // The leading CRLF belongs to the delimiter and not to the document; the two final hyphens close
  // the message.
  body += "\r\n--uuid:b--\r\n";
  return body;
}

void BM_SplitMultipart64MiB(benchmark::State& state) {
  const bool base64 = state.range(0) != 0;
  // Taken before the reply is built, so that the differences below leave out what the process
  // already held.
  const long before_reply = current_rss_kib();
  const std::string reply = multipart_reply(base64);
  const long with_reply = current_rss_kib();
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = reply;  // the exchange hands its body over
    state.ResumeTiming();
    auto m = dehu::mime_multipart_parse("multipart/related; boundary=\"uuid:b\"", std::move(copy));
    if (!m || m->parts.size() != 2) state.SkipWithError("split failed");
    // Read while m still holds the parts, since their memory is what is being measured.
    peak = std::max(peak, current_rss_kib());
    benchmark::DoNotOptimize(m);
  }
  const double reply_kib = static_cast<double>(reply.size()) / 1024.0;
  state.counters["reply_MiB"] = reply_kib / 1024.0;
  state.counters["rss_with_reply_MiB"] = static_cast<double>(with_reply - before_reply) / 1024.0;
  // Resident memory while the split parts are held, relative to the reply.
  state.counters["peak_over_reply"] = static_cast<double>(peak - before_reply) / reply_kib;
  state.counters["max_rss_MiB"] = static_cast<double>(max_rss_kib()) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
// Argument 0 sends the document as binary and 1 as Base64.
BENCHMARK(BM_SplitMultipart64MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
