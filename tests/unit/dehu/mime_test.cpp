/*
 * Checks how a reply body is split into its XML and its binary parts, and how a document element
 * is then resolved to an attachment. mime_multipart_parse yields the XML text and a list of parts,
 * each with an optional Content-ID and a decoded body. The attachment functions take such a list
 * and match a "cid:" reference against those identifiers, or decode base64 text held in the
 * element itself. Text and byte bodies are compared with each other, since they must give equal
 * results and equal errors. The expected error messages are exact texts, so a change of wording in
 * the decoder or the splitter fails here.
 */
#include "dehu/mime.hpp"

#include <gtest/gtest.h>

#include "dehu/xml_read.hpp"
#include "util/bytes.hpp"

using namespace vq;
using namespace vq::dehu;

namespace {

using namespace std::string_literals;

// Copies by range, so zero bytes in a body survive the conversion.
std::string text(const util::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Multipart, NotMultipartGivesTheBody) {
  const auto m = mime_multipart_parse("text/xml; charset=utf-8", "<a>\xFF</a>");
  ASSERT_TRUE(m);
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(m->xml, "<a>\xEF\xBF\xBD</a>");
  EXPECT_TRUE(m->parts.empty());
}

TEST(Multipart, SplitsPartsWithCrlfOrBareLineFeeds) {
  // The s suffix is needed because the second body holds a zero byte: a string built from a plain
  // literal would end there and lose the closing delimiter.
  const std::string crlf =
      "preamble\r\n--uuid:abc\r\nContent-ID: <root>\r\nContent-Type: text/xml\r\n\r\n<x/>\r\n"
      "--uuid:abc\r\nContent-ID: <doc1.part>\r\n\r\nbinary\r\n\r\n\x00\xFF\r\n--uuid:abc--\r\n"s;
  // The leading blank, mixed case, spaces around the equals sign and quotes must not hide the
  // boundary. The start parameter names neither part, and the XML still comes from the first one.
  const auto m = mime_multipart_parse(" Multipart/Related; type=\"text/xml\"; BOUNDARY = \"uuid:abc\"; start=x",
                                      std::string(crlf.data(), crlf.size()));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->parts.size(), 2u);
  EXPECT_EQ(m->xml, "<x/>");
  EXPECT_EQ(m->parts[0].content_id, "root");
  EXPECT_EQ(m->parts[1].content_id, "doc1.part");
  // The length is given because of the zero byte: 6 letters, 4 bytes of line breaks and 2 binary
  // bytes make 12. The blank line inside the body does not end the part.
  EXPECT_EQ(text(m->parts[1].body), std::string("binary\r\n\r\n\x00\xFF", 12));

  const std::string lf = "--b\nContent-Type: text/xml\n\n<y/>\n--b\nX: 1\n\ncuerpo\n--b--";
  const auto n = mime_multipart_parse("multipart/related; boundary=b", lf);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(n->xml, "<y/>");
  // A part without a Content-ID header has no identifier, which is distinct from an empty one.
  EXPECT_EQ(n->parts[0].content_id, std::nullopt);
  EXPECT_EQ(text(n->parts[1].body), "cuerpo");
  // A body ending with its own line break keeps it; only the delimiter's goes.
  const auto k = mime_multipart_parse("multipart/related; boundary=b", "--b\r\nA: 1\r\n\r\nfin\r\n\r\n--b--");
  ASSERT_TRUE(k);
  EXPECT_EQ(text(k->parts[0].body), "fin\r\n");
}

TEST(Multipart, BareLineFeedHeadersEndAtTheFirstBlankLine) {
  // The body holds "\r\n\r\n" after a bare-line-feed header block.
  const auto m = mime_multipart_parse("multipart/related; boundary=b", "--b\nContent-ID: <d>\n\nPDF\r\n\r\nmás\n--b--");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->parts[0].content_id, "d");
  // Looking for a CRLF blank line first would take "PDF" as part of the headers and leave only
  // "más" as the body.
  EXPECT_EQ(text(m->parts[0].body), "PDF\r\n\r\nmás");
}

TEST(Multipart, Base64PartsAreDecoded) {
  const std::string data(200, 'z');
  std::string b64 = util::base64_encode(data);
  // Breaks the text into lines of 76 symbols. The step is 78 because each inserted break adds two
  // characters. The 200 bytes encode to 268 symbols, so breaks go in at 76, 154 and 232, leaving
  // lines of 76, 76, 76 and 40.
  for (std::size_t i = 76; i < b64.size(); i += 78) b64.insert(i, "\r\n");
  const auto m = mime_multipart_parse("multipart/related; boundary=\"q\"",
                                      "--q\r\nContent-Transfer-Encoding: BASE64\r\n\r\n" + b64 + "\r\n--q--");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(text(m->parts[0].body), data);
}

TEST(Multipart, Failures) {
  // A lone closing delimiter counts as no parts, and so does a body shorter than the delimiter. In
  // the last case the asterisk, code 42, follows the four symbols "QUJD", hence offset 4.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"multipart/related; type=text/xml", "--b\r\n\r\n", "respuesta multipart sin boundary"},
      {"multipart/related; boundary=b", "nada aquí", "respuesta multipart sin partes"},
      {"multipart/related; boundary=b", "-", "respuesta multipart sin partes"},
      {"multipart/related; boundary=b", "--b--\r\n", "respuesta multipart sin partes"},
      {"multipart/related; boundary=b", "--b\r\nsolo cabeceras\r\n--b--", "parte multipart sin cabeceras"},
      {"multipart/related; boundary=b", "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD*\r\n--b--",
       "Invalid symbol 42, offset 4."},
  };
  for (const auto& [ct, body, message] : cases) {
    const auto m = mime_multipart_parse(ct, body);
    ASSERT_FALSE(m) << body;
    EXPECT_EQ(m.error().display(), "respuesta de DEHú no reconocida: " + message);
  }
}

// A body received as bytes is split in place (its largest part keeps the
// body's memory): the outcome is the one of the text form, part for part and
// failure for failure, wherever the largest part stands.
TEST(Multipart, BytesBodyGivesWhatTheTextBodyGives) {
  // At 3000 bytes this is by far the largest part, and its base64 form of 4000 symbols is larger
  // still. Moving it around in the cases puts the largest part first, in the middle and last.
  const std::string big(3000, 'D');
  const std::string b64 = util::base64_encode(big);
  const std::string xml = "--b\r\nContent-ID: <root>\r\n\r\n<x/>\r\n";
  const std::string bin = "--b\r\nContent-ID: <doc>\r\n\r\n" + big + "\r\n";
  const std::string enc = "--b\r\nContent-ID: <b64>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n";
  const std::string bad = "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD*\r\n";
  // Its fault lies at offset 4000, after the full encoding, whereas the short bad part fails at
  // offset 4. The two messages differ, so cases holding both show which fault is reported.
  const std::string bad_big = "--b\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "*\r\n";
  const std::string no_headers = "--b\r\nsolo cabeceras\r\n";
  const std::string ct = "multipart/related; boundary=b";
  // The "uno" and "dos" case has two bodies of equal size, so no single part is the largest. Cases
  // with several faults check that both forms report the same one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/xml", "<a>\xFF</a>"},
      {ct, xml + bin + "--b--"},
      {ct, bin + xml + "--b--"},
      {ct, xml + bin + xml + "--b--"},
      {ct, xml + enc + "--b--"},
      {ct, "--b\r\nA: 1\r\n\r\nuno\r\n--b\r\nA: 2\r\n\r\ndos\r\n--b--"},
      {ct, xml + bin + bad + "--b--"},
      {ct, xml + bad + bin + "--b--"},
      {ct, xml + bad_big + bad + "--b--"},
      {ct, bad + bad_big + "--b--"},
      {ct, xml + bin + no_headers + "--b--"},
      {ct, xml + bad_big + no_headers + "--b--"},
      {ct, "--b--\r\n"},
      {"multipart/related", xml},
  };
  for (const auto& [type, body] : cases) {
    const auto from_text = mime_multipart_parse(type, body);
    const auto from_bytes = mime_multipart_parse(type, util::Bytes(body.begin(), body.end()));
    // The outcome of the text form is the reference. The printed body is cut to 120 characters
    // because some cases run to thousands.
    ASSERT_EQ(from_text.has_value(), from_bytes.has_value()) << body.substr(0, 120);
    // Neither result holds a value here, so only the errors can be compared.
    if (!from_text) {
      EXPECT_EQ(from_bytes.error().display(), from_text.error().display());
      continue;
    }
    EXPECT_EQ(from_bytes->xml, from_text->xml);
    ASSERT_EQ(from_bytes->parts.size(), from_text->parts.size());
    for (std::size_t i = 0; i < from_text->parts.size(); ++i) {
      EXPECT_EQ(from_bytes->parts[i].content_id, from_text->parts[i].content_id) << i;
      EXPECT_EQ(from_bytes->parts[i].body, from_text->parts[i].body) << i;
    }
  }
  EXPECT_EQ(mime_is_multipart(" Multipart/Related; boundary=b"), true);
  EXPECT_EQ(mime_is_multipart("text/xml"), false);
}

TEST(Attachment, TakeMovesThePartOut) {
  std::vector<MimePart> parts = {{"root", {}}, {"doc", {'P', 'D', 'F'}}};
  auto doc = xml_parse_reply("<documento><contenido><Include href=\"cid:doc\"/></contenido></documento>");
  ASSERT_TRUE(doc);
  auto a = attachment_take(doc->root(), parts, "x");
  // Two levels are tested: the outer one says that reading succeeded, the inner one that there is
  // an attachment.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(text((*a)->content), "PDF");
  EXPECT_EQ((*a)->name, "x");
  // The emptied body shows that the bytes were moved and not copied, so a part cannot be taken
  // twice with its content.
  EXPECT_TRUE(parts[1].body.empty());
}

TEST(Multipart, HeaderLookup) {
  // The name matches despite its case and the blanks around it, the line without a colon is
  // skipped, and the first of two equal headers wins. The value keeps its angle brackets, unlike
  // the content_id of a parsed part.
  const std::string h = "Content-Type: text/xml\r\n content-id :  <a> \r\nsin dos puntos\r\nContent-ID: <b>";
  EXPECT_EQ(mime_header_find(h, "Content-ID"), "<a>");
  EXPECT_EQ(mime_header_find(h, "CONTENT-TYPE"), "text/xml");
  EXPECT_EQ(mime_header_find(h, "X"), std::nullopt);
}

TEST(Base64, ErrorsDescribeTheFirstFault) {
  // Decoding is strict about padding and unused bits. In "QR==" the R stands for 17, binary
  // 010001, of which only the top two bits belong to the byte; the remaining 0001 must be zero.
  // Padding before the last group, as in "QQ==QUJD", is reported as an invalid symbol, 61 being
  // the equals sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QUJD", ""},
      {"QQ==", ""},
      {"QUI=", ""},
      {"", ""},
      {"QU*D", "Invalid symbol 42, offset 2."},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QR==", "Invalid last symbol 0x52 ('R') at offset 1, decoded as 0b00010001."},
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
  };
  for (const auto& [in, error] : cases) {
    util::Bytes buf(in.begin(), in.end());
    const auto r = util::base64_decode_in_place(buf);
    if (error.empty()) {
      ASSERT_TRUE(r) << in << ": " << r.error();
      // The decoder overwrites the buffer and returns the decoded length, so only that many
      // leading bytes count. Encoding them again must give the input exactly.
      EXPECT_EQ(util::base64_encode(std::span<const std::uint8_t>(buf.data(), *r)), in);
    } else {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(r.error(), error) << in;
    }
  }
}

TEST(Attachment, ReferenceInlineAndMimeType) {
  std::vector<MimePart> parts = {{"root", {}}, {"doc1/part", {'P', 'D', 'F'}}};
  auto doc = xml_parse_reply(
      "<r>"
      "<documento id=\"1\"><nombre>acta.pdf</nombre><contenido><xop:Include xmlns:xop=\"x\" href=\" cid:doc1%2Fpart "
      "\"/>"
      "</contenido><mimeType>application/x-pdf</mimeType></documento>"
      "<documento id=\"2\"><contenido>\n   SG9s\n   YQ==\n  <tipoMIME>text/plain</tipoMIME></contenido></documento>"
      "<documento id=\"3\"><contenido>   </contenido></documento>"
      "<documento id=\"4\"><contenido><Include href=\"cid:nada\"/></contenido></documento>"
      "<documento id=\"5\"><contenido>SG9sYQ==<tipoMIME>   </tipoMIME></contenido></documento>"
      "<documento id=\"6\"><contenido>SG9sYQ==<tipoMIME/></contenido></documento>"
      "<documento id=\"7\"><sin/></documento>"
      "<documento id=\"8\"><contenido>SG9sYQ=</contenido></documento>"
      "</r>");
  ASSERT_TRUE(doc);
  std::vector<pugi::xml_node> d;
  // The index is one less than the id in the XML: d[0] is document 1.
  for (auto n : doc->root().children("documento")) d.push_back(n);
  auto a = attachment_read(d[0], parts, "defecto");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->name, "acta.pdf");
  EXPECT_EQ((*a)->mime, "application/x-pdf");
  // The reference " cid:doc1%2Fpart " finds the part "doc1/part" only after trimming, removal of
  // the scheme and percent-decoding.
  EXPECT_EQ(text((*a)->content), "PDF");
  a = attachment_read(d[1], parts, "defecto");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->name, "defecto");
  EXPECT_EQ((*a)->mime, "text/plain");
  // The base64 text is spread over two indented lines, and the nested tipoMIME must not be read as
  // part of it.
  EXPECT_EQ(text((*a)->content), "Hola");
  a = attachment_read(d[2], parts, "x");
  ASSERT_TRUE(a);
  // Blank content means that there is no attachment, which is not an error. A document without a
  // contenido element gives the same result further down.
  EXPECT_FALSE(*a);
  a = attachment_read(d[3], parts, "x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "respuesta de DEHú no reconocida: falta la parte cid:nada de la respuesta");
  a = attachment_read(d[4], parts, "x");
  ASSERT_TRUE(a && *a);
  // A tipoMIME holding only blanks gives an empty type, while an element with no text at all falls
  // back to application/pdf.
  EXPECT_EQ((*a)->mime, "");
  a = attachment_read(d[5], parts, "x");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->mime, "application/pdf");
  a = attachment_read(d[6], parts, "x");
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  a = attachment_read(d[7], parts, "x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "respuesta de DEHú no reconocida: Invalid padding");
}

}  // namespace
