#include "vault/entry_scan.hpp"

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "util/bytes.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"

namespace vq::vault::detail {

using json::Json;

namespace {

// A metadata entry as the writers of this program leave it, read straight
// into the record without building a JSON tree (the list reads one per vault
// entry). It takes only the known keys, each once, with the value kinds the
// tree reader takes for them (a kind or provider as its name); on anything
// else it gives up, and the tree reader then reads the text by its own rules
// and with its own error texts.
class EntryFastReader : public nlohmann::json_sax<Json> {
 public:
  explicit EntryFastReader(VaultEntry& out) : e_(out) {}

  bool null() override {
    switch (field_) {
      case F::Nif:
        e_.snapshot.nif.reset();
        return done();
      case F::Organization:
        e_.snapshot.organization.reset();
        return done();
      case F::OrganizationId:
        e_.snapshot.organization_id.reset();
        return done();
      default:
        return false;
    }
  }
  bool boolean(bool v) override {
    if (field_ != F::DehuEnabled) return false;
    e_.meta.dehu_enabled = v;
    return done();
  }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return false;
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& v) override {
    std::string* target = nullptr;
    switch (field_) {
      case F::Fingerprint:
        target = &e_.fingerprint;
        break;
      case F::Holder:
        target = &e_.snapshot.holder;
        break;
      case F::Nif:
        e_.snapshot.nif = std::move(v);
        return done();
      case F::Organization:
        e_.snapshot.organization = std::move(v);
        return done();
      case F::OrganizationId:
        e_.snapshot.organization_id = std::move(v);
        return done();
      case F::Kind: {
        auto kind = x509::cert_kind_read(Json(std::move(v)));
        if (!kind) return false;
        e_.snapshot.kind = *kind;
        return done();
      }
      case F::Provider: {
        auto provider = x509::cert_provider_read(Json(std::move(v)));
        if (!provider) return false;
        e_.snapshot.provider = *provider;
        return done();
      }
      case F::IssuerCn:
        target = &e_.snapshot.issuer_cn;
        break;
      case F::NotAfter:
        target = &e_.snapshot.not_after;
        break;
      case F::MetaFingerprint:
        target = &e_.meta.fingerprint;
        break;
      case F::Alias:
        target = &e_.meta.alias;
        break;
      case F::IssuedBy:
        target = &e_.meta.issued_by;
        break;
      case F::Owner:
        target = &e_.meta.owner;
        break;
      case F::Notes:
        target = &e_.meta.notes;
        break;
      case F::Tag:
        e_.meta.tags.push_back(std::move(v));
        return true;
      case F::Client:
        target = &e_.meta.client;
        break;
      case F::UpdatedBy:
        target = &e_.meta.updated_by;
        break;
      default:
        return false;
    }
    *target = std::move(v);
    return done();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && field_ == F::None) {
      depth_ = 1;
      return true;
    }
    if (field_ == F::Snapshot || field_ == F::Meta) {
      in_ = field_;
      field_ = F::None;
      depth_ = 2;
      return true;
    }
    return false;
  }
  bool key(string_t& k) override {
    if (field_ != F::None) return false;
    const F found = field_named(k);
    if (found == F::None) return false;  // unknown keys: the tree reader's case
    const auto bit = static_cast<std::size_t>(found);
    if (seen_.test(bit)) return false;
    seen_.set(bit);
    field_ = found;
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) {
      depth_ = 1;
      in_ = F::None;
      return done();
    }
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override {
    if (field_ != F::Tags) return false;
    field_ = F::Tag;
    return true;
  }
  bool end_array() override {
    if (field_ != F::Tag) return false;
    return done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Every required key came, and the stamp is within the bound.
  bool complete() const {
    for (const F f : {F::Fingerprint, F::Snapshot, F::Meta, F::Holder, F::Kind, F::Provider, F::IssuerCn, F::NotAfter,
                      F::NotAfterTs, F::MetaFingerprint, F::Alias, F::IssuedBy, F::Owner, F::Notes, F::Tags,
                      F::UpdatedAt, F::UpdatedBy}) {
      if (!seen_.test(static_cast<std::size_t>(f))) return false;
    }
    return e_.meta.updated_at <= util::kLatestStamp;
  }

 private:
  enum class F : std::uint8_t {
    None,
    Fingerprint,
    Snapshot,
    Meta,
    Holder,
    Nif,
    Organization,
    OrganizationId,
    Kind,
    Provider,
    IssuerCn,
    NotAfter,
    NotAfterTs,
    MetaFingerprint,
    Alias,
    IssuedBy,
    Owner,
    Notes,
    Tags,
    Tag,
    Client,
    DehuEnabled,
    UpdatedAt,
    UpdatedBy,
    Count,
  };

  F field_named(std::string_view k) const {
    using Key = std::pair<std::string_view, F>;
    static constexpr Key kTop[] = {{"fingerprint", F::Fingerprint}, {"snapshot", F::Snapshot}, {"meta", F::Meta}};
    static constexpr Key kSnapshot[] = {{"holder", F::Holder},
                                        {"nif", F::Nif},
                                        {"organization", F::Organization},
                                        {"organization_id", F::OrganizationId},
                                        {"kind", F::Kind},
                                        {"provider", F::Provider},
                                        {"issuer_cn", F::IssuerCn},
                                        {"not_after", F::NotAfter},
                                        {"not_after_ts", F::NotAfterTs}};
    if (depth_ != 1 && in_ == F::Meta) return meta_field(db::cert_meta_field_index(k));
    const std::span<const Key> keys = depth_ == 1 ? std::span<const Key>(kTop) : std::span<const Key>(kSnapshot);
    for (const auto& [name, f] : keys) {
      if (name == k) return f;
    }
    return F::None;
  }

  // The metadata's keys are those of its field table: a field added there
  // without its case here fails the build (-Wswitch).
  static F meta_field(db::CertMetaField f) {
    switch (f) {
      case db::CertMetaField::Fingerprint:
        return F::MetaFingerprint;
      case db::CertMetaField::Alias:
        return F::Alias;
      case db::CertMetaField::IssuedBy:
        return F::IssuedBy;
      case db::CertMetaField::Owner:
        return F::Owner;
      case db::CertMetaField::Notes:
        return F::Notes;
      case db::CertMetaField::Tags:
        return F::Tags;
      case db::CertMetaField::Client:
        return F::Client;
      case db::CertMetaField::DehuEnabled:
        return F::DehuEnabled;
      case db::CertMetaField::UpdatedAt:
        return F::UpdatedAt;
      case db::CertMetaField::UpdatedBy:
        return F::UpdatedBy;
      case db::CertMetaField::Skip:
        return F::None;
    }
    return F::None;
  }

  bool integer(std::int64_t v) {
    if (field_ == F::NotAfterTs)
      e_.snapshot.not_after_ts = v;
    else if (field_ == F::UpdatedAt)
      e_.meta.updated_at = v;
    else
      return false;
    return done();
  }
  // The value of the current key is read.
  bool done() {
    field_ = F::None;
    return true;
  }

  VaultEntry& e_;
  F field_ = F::None;
  F in_ = F::None;
  int depth_ = 0;
  std::bitset<static_cast<std::size_t>(F::Count)> seen_;
};

// The events of the general parser for a JSON text of the plain kind the
// writers of this program leave, found by a scan of the text without that
// parser: strings without control characters, in valid UTF-8, their escapes
// decoded as that parser decodes them;
// integers without fraction or exponent that fit their 64 bits; JSON white
// space. false when the text is not of that kind (or not JSON at all) or the
// reader refuses an event: the general parser then reads it, by its own rules.
class PlainJsonEvents {
 public:
  PlainJsonEvents(std::string_view text, nlohmann::json_sax<Json>& sax)
      : at_(text.data()), end_(text.data() + text.size()), sax_(sax) {}
  // The last text read may be a secret (a bundle's password): no byte of it
  // is left in the buffer, however much of it the reader took.
  ~PlainJsonEvents() {
    text_.resize(text_.capacity());
    util::secure_zero(text_);
  }
  PlainJsonEvents(const PlainJsonEvents&) = delete;
  PlainJsonEvents& operator=(const PlainJsonEvents&) = delete;
  PlainJsonEvents(PlainJsonEvents&&) = delete;
  PlainJsonEvents& operator=(PlainJsonEvents&&) = delete;

  bool run() {
    white();
    if (!value(0)) return false;
    white();
    return at_ == end_;
  }

 private:
  // Deeper than any record of ours; the reader refuses far earlier.
  static constexpr int kMaxDepth = 16;

  void white() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // The string after its opening quote, into text_.
  bool string() {
    const char* start = at_;
    bool ascii = true;
    for (; at_ != end_; ++at_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c == '\\') return escaped_string(start, ascii);
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    if (at_ == end_) return false;
    const std::string_view content(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    if (!ascii && !util::utf8_valid(content)) return false;
    text_.assign(content);
    return true;
  }
  // The rest of a string from its first escape on (at_), the part before it
  // from `start`: the escapes decoded as the general parser decodes them.
  bool escaped_string(const char* start, bool ascii) {
    text_.assign(start, static_cast<std::size_t>(at_ - start));
    std::size_t checked = 0;  // text_ up to here holds only bytes checked as UTF-8
    if (!ascii && !util::utf8_valid(text_)) return false;
    checked = text_.size();
    bool raw_ascii = true;
    for (; at_ != end_; ++at_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return raw_ascii || util::utf8_valid(std::string_view(text_).substr(checked));
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (c >= 0x80) raw_ascii = false;
        text_.push_back(static_cast<char>(c));
        continue;
      }
      // The raw bytes so far are checked before an escape adds its own.
      if (!raw_ascii && !util::utf8_valid(std::string_view(text_).substr(checked))) return false;
      raw_ascii = true;
      if (++at_ == end_ || !escape()) return false;
      checked = text_.size();
    }
    return false;
  }
  // One escape after its backslash (at_ on its letter), appended to text_;
  // at_ left on its last character.
  bool escape() {
    switch (*at_) {
      case '"':
      case '\\':
      case '/':
        text_.push_back(*at_);
        return true;
      case 'b':
        text_.push_back('\b');
        return true;
      case 'f':
        text_.push_back('\f');
        return true;
      case 'n':
        text_.push_back('\n');
        return true;
      case 'r':
        text_.push_back('\r');
        return true;
      case 't':
        text_.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - at_ < 3 || at_[1] != '\\' || at_[2] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    util::utf8_append(text_, static_cast<char32_t>(code));
    return true;
  }
  // Four hexadecimal digits after at_, which is left on the last of them.
  bool hex4(std::uint32_t& out) {
    if (end_ - at_ < 5) return false;
    for (int i = 0; i < 4; ++i) {
      const int digit = util::hex_digit_value(*++at_);
      if (digit < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }
  bool number() {
    const bool negative = take('-');
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    std::uint64_t v = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
      }
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E' || (*at_ >= '0' && *at_ <= '9'))) return false;
    if (!negative) return sax_.number_unsigned(v);
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    return sax_.number_integer(v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                              : -static_cast<std::int64_t>(v));
  }
  bool value(int depth) {
    if (at_ == end_ || depth > kMaxDepth) return false;
    switch (*at_) {
      case '{':
        ++at_;
        if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
        white();
        if (take('}')) return sax_.end_object();
        for (;;) {
          if (!take('"') || !string() || !sax_.key(text_)) return false;
          white();
          if (!take(':')) return false;
          white();
          if (!value(depth + 1)) return false;
          white();
          if (take('}')) return sax_.end_object();
          if (!take(',')) return false;
          white();
        }
      case '[':
        ++at_;
        if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
        white();
        if (take(']')) return sax_.end_array();
        for (;;) {
          if (!value(depth + 1)) return false;
          white();
          if (take(']')) return sax_.end_array();
          if (!take(',')) return false;
          white();
        }
      case '"':
        ++at_;
        return string() && sax_.string(text_);
      case 't':
        return word("true") && sax_.boolean(true);
      case 'f':
        return word("false") && sax_.boolean(false);
      case 'n':
        return word("null") && sax_.null();
      default:
        return number();
    }
  }

  const char* at_;
  const char* end_;
  nlohmann::json_sax<Json>& sax_;
  std::string text_;
};

// A key bundle as the writers leave it: the two texts, each once, and
// nothing else; on anything else it gives up and the tree reader reads it.
// The texts go straight into the bundle, which wipes them.
class BundleFastReader : public nlohmann::json_sax<Json> {
 public:
  explicit BundleFastReader(Pkcs12Bundle& out) : b_(out) {}

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& v) override {
    if (field_ == nullptr) return false;
    *field_ = std::move(v);
    field_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) override { return !opened_ && (opened_ = true); }
  bool key(string_t& k) override {
    if (field_ != nullptr) return false;
    if (k == "p12_base64" && !seen_p12_) {
      seen_p12_ = true;
      field_ = &b_.p12_base64;
      return true;
    }
    if (k == "password" && !seen_password_) {
      seen_password_ = true;
      field_ = &b_.password;
      return true;
    }
    return false;
  }
  bool end_object() override { return field_ == nullptr; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return seen_p12_ && seen_password_ && field_ == nullptr; }

 private:
  Pkcs12Bundle& b_;
  std::string* field_ = nullptr;
  bool opened_ = false;
  bool seen_p12_ = false;
  bool seen_password_ = false;
};

}  // namespace

bool entry_scan(std::string_view text, VaultEntry& out) {
  EntryFastReader fast(out);
  return PlainJsonEvents(text, fast).run() && fast.complete();
}

bool bundle_scan_plain(std::string_view text, Pkcs12Bundle& out) {
  BundleFastReader fast(out);
  return PlainJsonEvents(text, fast).run() && fast.complete();
}

}  // namespace vq::vault::detail
