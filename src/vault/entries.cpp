#include "vault/entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <system_error>
#include <utility>

#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"
#include "vault/envelope.hpp"
#include "vault/files.hpp"
#include "vault/transfer.hpp"

namespace vq::vault {

namespace fs = std::filesystem;
using json::Json;

Pkcs12Bundle::~Pkcs12Bundle() {
  util::secure_zero(password);
  util::secure_zero(p12_base64);
}

CertSnapshot cert_snapshot_of(const x509::CertInfo& info) {
  return CertSnapshot{info.holder,   info.nif,       info.organization, info.organization_id, info.kind,
                      info.provider, info.issuer_cn, info.not_after,    info.not_after_ts};
}

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string upper(std::string_view fp) { return util::ascii_uppercase(fp); }

const VaultError& invalid_fingerprint() {
  static const VaultError e = VaultError::unknown_format(
      "huella de certificado no válida: contiene un separador de carpetas o un carácter nulo");
  return e;
}

// The name of an entry file in the certs folder; `fp` upper-cased.
std::string entry_file_name(std::string_view fp, std::string_view kind) {
  std::string name;
  name.reserve(fp.size() + kind.size() + 5);
  name.append(fp).push_back('.');
  name.append(kind).append(".enc");
  return name;
}

// The certs folder opened once for the reads of one listing, so that each
// entry file is found by its name in it instead of by its whole path; -1 when
// it cannot be opened (each entry is then read by its path and says why).
class CertsFolder {
 public:
  explicit CertsFolder(const OpenVault& vault)
      : fd_(::open((vault.dir / std::string(kCertsDirName)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~CertsFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  CertsFolder(const CertsFolder&) = delete;
  CertsFolder& operator=(const CertsFolder&) = delete;
  CertsFolder(CertsFolder&&) = delete;
  CertsFolder& operator=(CertsFolder&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads and decrypts one entry file; `fp` upper-cased. With `folder_fd`
// (the certs folder open), the file is opened by its name in that folder.
std::expected<util::Bytes, VaultError> read_entry_plaintext(const OpenVault& vault, const std::string& fp,
                                                            std::string_view kind, int folder_fd = -1) {
  if (!fingerprint_file_safe(fp)) return std::unexpected(VaultError::not_found(fp));
  auto raw = folder_fd >= 0 ? read_whole_file_at(folder_fd, entry_file_name(fp, kind))
                            : read_whole_file(entry_path(vault.dir, fp, kind));
  if (!raw) {
    if (is_missing_errno(raw.error())) return std::unexpected(VaultError::not_found(fp));
    return std::unexpected(vault_io_errno(raw.error()));
  }
  return envelope_decrypt(vault.key, kind, fp, *raw);
}

std::expected<void, VaultError> write_entry(const OpenVault& vault, const std::string& fp, std::string_view kind,
                                            std::string_view plaintext, platform::FolderFlushes* batch) {
  if (!fingerprint_file_safe(fp)) return std::unexpected(invalid_fingerprint());
  if (auto archived = archive_previous_version(vault.dir, fp, kind); !archived) return archived;
  auto envelope = envelope_encrypt(vault.key, kind, fp, plaintext);
  return file_write_atomic(entry_path(vault.dir, fp, kind), envelope, batch);
}

}  // namespace

Json cert_snapshot_to_json(const CertSnapshot& s) {
  Json o = Json::object();
  o["holder"] = s.holder;
  o["nif"] = optional_text(s.nif);
  o["organization"] = optional_text(s.organization);
  o["organization_id"] = optional_text(s.organization_id);
  x509::cert_kind_json(o, s.kind);
  x509::cert_provider_json(o, s.provider);
  o["issuer_cn"] = s.issuer_cn;
  o["not_after"] = s.not_after;
  o["not_after_ts"] = s.not_after_ts;
  return o;
}

Json vault_entry_to_json(const VaultEntry& e) {
  Json o = Json::object();
  o["fingerprint"] = e.fingerprint;
  o["snapshot"] = cert_snapshot_to_json(e.snapshot);
  o["meta"] = db::cert_meta_to_json(e.meta);
  return o;
}

std::string vault_entry_json(const VaultEntry& entry) { return json::write_compact(vault_entry_to_json(entry)); }

std::string pkcs12_bundle_json(const Pkcs12Bundle& b) {
  // Texts the compact writer copies as they are are written straight, with
  // no copy of the secrets left behind; any other goes through the tree,
  // whose copies are wiped.
  if (json::json_string_plain(b.p12_base64) && json::json_string_plain(b.password)) {
    std::string text;
    text.reserve(b.p12_base64.size() + b.password.size() + 32);
    text += "{\"p12_base64\":";
    json::append_json_string(text, b.p12_base64);
    text += ",\"password\":";
    json::append_json_string(text, b.password);
    text += '}';
    return text;
  }
  Json o = Json::object();
  o["p12_base64"] = b.p12_base64;
  o["password"] = b.password;
  std::string text = json::write_compact(o);
  util::secure_zero(o["password"].get_ref<std::string&>());
  util::secure_zero(o["p12_base64"].get_ref<std::string&>());
  return text;
}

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
    static constexpr Key kMeta[] = {{"fingerprint", F::MetaFingerprint},
                                    {"alias", F::Alias},
                                    {"issued_by", F::IssuedBy},
                                    {"owner", F::Owner},
                                    {"notes", F::Notes},
                                    {"tags", F::Tags},
                                    {"client", F::Client},
                                    {"dehu_enabled", F::DehuEnabled},
                                    {"updated_at", F::UpdatedAt},
                                    {"updated_by", F::UpdatedBy}};
    const std::span<const Key> keys = depth_ == 1          ? std::span<const Key>(kTop)
                                      : in_ == F::Snapshot ? std::span<const Key>(kSnapshot)
                                                           : std::span<const Key>(kMeta);
    for (const auto& [name, f] : keys) {
      if (name == k) return f;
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
// parser: strings without escapes and control characters, in valid UTF-8;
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
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    if (at_ == end_) return false;
    const std::string_view content(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    if (!ascii && !util::utf8_valid(content)) return false;
    text_.assign(content);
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

json::Read<VaultEntry> vault_entry_from_json(std::string_view bytes) {
  // The plain text of the writers, scanned here; what the scan does not take
  // goes through the general parser with the same reader, and what that
  // reader does not take through the tree reader.
  {
    VaultEntry entry;
    EntryFastReader fast(entry);
    if (PlainJsonEvents(bytes, fast).run() && fast.complete()) return entry;
  }
  VaultEntry entry;
  EntryFastReader fast(entry);
  if (Json::sax_parse(bytes.begin(), bytes.end(), &fast, nlohmann::detail::input_format_t::json, true, false) &&
      fast.complete())
    return entry;
  return json::read_text_as<VaultEntry>(bytes);
}

json::Read<Pkcs12Bundle> pkcs12_bundle_from_json(std::string_view bytes) {
  // The plain text of the writers, scanned without a tree; anything else
  // through the tree reader, by its rules and with its error texts.
  {
    Pkcs12Bundle bundle;
    BundleFastReader fast(bundle);
    if (PlainJsonEvents(bytes, fast).run() && fast.complete()) return bundle;
  }
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::unexpected(doc.error());
  auto r = json::read_as<Pkcs12Bundle>(*doc);
  // The parsed tree held the secrets too.
  if (doc->is_object()) {
    for (auto& [k, v] : doc->items()) {
      if (v.is_string()) util::secure_zero(v.get_ref<std::string&>());
    }
  }
  return r;
}

bool fingerprint_file_safe(std::string_view fp) { return fp.find_first_of(std::string_view("/\\\0", 3)) == fp.npos; }

fs::path entry_path(const fs::path& vault_dir, std::string_view fingerprint, std::string_view kind) {
  return vault_dir / std::string(kCertsDirName) / entry_file_name(upper(fingerprint), kind);
}

fs::path history_dir(const fs::path& vault_dir) {
  return vault_dir / std::string(kCertsDirName) / std::string(kHistoryDirName);
}

namespace {

std::expected<VaultEntry, VaultError> read_meta_entry_in(const OpenVault& vault, std::string_view fingerprint,
                                                         int folder_fd) {
  const std::string fp = upper(fingerprint);
  auto plain = read_entry_plaintext(vault, fp, kMetaKind, folder_fd);
  if (!plain) return std::unexpected(plain.error());
  auto entry = vault_entry_from_json(util::as_text(*plain));
  if (!entry) return std::unexpected(VaultError::unknown_format(entry.error().display()));
  // An entry that claims another certificate than its file name would be
  // written back under that other name by whoever stores it again.
  if (!util::ascii_eq_ignore_case(entry->fingerprint, fp)) {
    return std::unexpected(VaultError::tampered(fp + std::string(kMetaSuffix)));
  }
  return std::move(*entry);
}

}  // namespace

std::expected<VaultEntry, VaultError> read_meta_entry(const OpenVault& vault, std::string_view fingerprint) {
  return read_meta_entry_in(vault, fingerprint, -1);
}

std::expected<Pkcs12Bundle, VaultError> read_bundle(const OpenVault& vault, std::string_view fingerprint) {
  const std::string fp = upper(fingerprint);
  auto plain = read_entry_plaintext(vault, fp, kBundleKind);
  if (!plain) return std::unexpected(plain.error());
  auto bundle = pkcs12_bundle_from_json(util::as_text(*plain));
  util::secure_zero(*plain);
  if (!bundle) return std::unexpected(VaultError::unknown_format(bundle.error().display()));
  return std::move(*bundle);
}

std::expected<void, VaultError> write_meta_entry(const OpenVault& vault, const VaultEntry& entry,
                                                 platform::FolderFlushes* batch) {
  return write_entry(vault, upper(entry.fingerprint), kMetaKind, vault_entry_json(entry), batch);
}

std::expected<void, VaultError> write_bundle_entry(const OpenVault& vault, std::string_view fingerprint,
                                                   const Pkcs12Bundle& bundle, platform::FolderFlushes* batch) {
  std::string text = pkcs12_bundle_json(bundle);
  auto r = write_entry(vault, upper(fingerprint), kBundleKind, text, batch);
  util::secure_zero(text);
  return r;
}

namespace {

// Copies the entry file into the history; false when there is no such file
// (never there, or removed meanwhile by another PC) or a link in its place.
std::expected<bool, VaultError> archive_current(const fs::path& vault_dir, std::string_view fingerprint,
                                                std::string_view kind) {
  if (!fingerprint_file_safe(fingerprint)) return std::unexpected(invalid_fingerprint());
  const fs::path source = entry_path(vault_dir, fingerprint, kind);
  std::error_code ec;
  const auto st = fs::status(source, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;

  // A symbolic link in place of an entry file is no entry of ours: copying
  // what it points at would put any file this user can read into the share.
  auto content = read_whole_file(source, false);
  if (!content) {
    // Removed meanwhile (by another PC), or a link: nothing of ours to keep.
    if (is_missing_errno(content.error()) || content.error() == ELOOP) return false;
    return std::unexpected(vault_io_errno(content.error()));
  }
  const fs::path dir = history_dir(vault_dir);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(vault_io_error(ec));
  const std::string base =
      std::string(fingerprint) + "." + std::string(kind) + ".enc." + std::to_string(util::system_time_unix_seconds());
  for (std::uint64_t n = 0;; ++n) {
    const fs::path target = dir / (n == 0 ? base : base + "-" + std::to_string(n));
    // Names already taken are passed over without writing anything.
    std::error_code look;
    if (fs::exists(fs::symlink_status(target, look))) continue;
    // Like every vault file: written and flushed under a temporary name, then
    // given this name only if it is still free. A name taken meanwhile
    // (another PC archiving the same entry in the same second) keeps that
    // PC's copy, and this one moves on to the next number.
    auto written = file_write_new(target, *content);
    if (written) return true;
    if (written.error().kind != VaultError::Kind::AlreadyExists) return std::unexpected(written.error());
  }
}

}  // namespace

std::expected<void, VaultError> archive_previous_version(const fs::path& vault_dir, std::string_view fingerprint,
                                                         std::string_view kind) {
  auto archived = archive_current(vault_dir, fingerprint, kind);
  if (!archived) return std::unexpected(archived.error());
  return {};
}

std::expected<bool, VaultError> update_meta_entry(const OpenVault& vault, const VaultEntry& entry,
                                                  platform::FolderFlushes* batch) {
  const std::string fp = upper(entry.fingerprint);
  if (!fingerprint_file_safe(fp)) return std::unexpected(invalid_fingerprint());
  // Whether the certificate has its key bundle now: on a folder that cannot
  // swap files, the bundle gone after the write tells of a removal that ran
  // between the last look at the entry and its rename.
  const bool had_bundle = vault_bundle_exists(vault.dir, fp);
  const fs::path path = entry_path(vault.dir, fp, kMetaKind);
  auto archived = archive_current(vault.dir, fp, kMetaKind);
  if (!archived) return std::unexpected(archived.error());
  if (!*archived) {
    // No entry file: removed, unless the folder went away (a share cut off),
    // which is the folder's error.
    struct stat st {};
    if (::stat(path.parent_path().c_str(), &st) != 0) return std::unexpected(vault_io_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(vault_io_errno(ENOTDIR));
    return false;
  }
  auto envelope = envelope_encrypt(vault.key, kMetaKind, fp, vault_entry_json(entry));
  auto put = file_replace_existing(path, envelope, batch);
  if (!put) return std::unexpected(put.error());
  if (!*put) return false;
  if (**put == platform::Replaced::AfterCheck && had_bundle && !vault_bundle_exists(vault.dir, fp)) {
    // The removal stands: the entry this write put back goes again (its
    // previous version is in the history already).
    if (::unlink(path.c_str()) != 0 && !is_missing_errno(errno)) return std::unexpected(vault_io_errno(errno));
    return false;
  }
  return true;
}

std::expected<std::vector<std::string>, VaultError> vault_entry_fingerprints(const OpenVault& vault) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(vault.dir / std::string(kCertsDirName), ec);
  if (ec) return std::unexpected(vault_io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(vault_io_error(ec));
    const std::string name = util::utf8_lossy(it->path().filename().native());
    if (name.size() < kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) continue;
    std::string fp = name.substr(0, name.size() - kMetaSuffix.size());
    // A name that cannot come from a fingerprint is foreign.
    if (!fingerprint_file_safe(fp)) continue;
    out.push_back(std::move(fp));
  }
  if (ec) return std::unexpected(vault_io_error(ec));
  return out;
}

namespace {

// Nothing while the "certs" folder is there, else its access error.
std::expected<void, VaultError> certs_folder_there(const OpenVault& vault) {
  const fs::path certs = vault.dir / std::string(kCertsDirName);
  struct stat st {};
  if (::stat(certs.c_str(), &st) != 0) return std::unexpected(vault_io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(vault_io_errno(ENOTDIR));
  return {};
}

// The names of vault_entry_fingerprints, read from the certs folder open as
// `folder_fd`.
std::expected<std::vector<std::string>, VaultError> entry_fingerprints_in(int folder_fd) {
  const int fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(vault_io_errno(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(vault_io_errno(err));
  }
  ::rewinddir(dir);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    // A stream of its own, read by this thread alone.
    const dirent* d = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe)
    if (!d) break;
    const std::string name = util::utf8_lossy(d->d_name);
    if (name.size() < kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) continue;
    std::string fp = name.substr(0, name.size() - kMetaSuffix.size());
    // A name that cannot come from a fingerprint is foreign.
    if (!fingerprint_file_safe(fp)) continue;
    out.push_back(std::move(fp));
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(vault_io_errno(err));
  return out;
}

// Reads the entries in order. With `unread`, an entry that cannot be read
// while its folder is there goes into it; without, it fails the read.
std::expected<std::vector<VaultEntry>, VaultError> read_entries(const OpenVault& vault,
                                                                const std::vector<std::string>& fingerprints,
                                                                std::vector<UnreadEntry>* unread,
                                                                const CertsFolder& folder) {
  std::vector<VaultEntry> out;
  out.reserve(fingerprints.size());
  for (const auto& fp : fingerprints) {
    auto entry = read_meta_entry_in(vault, fp, folder.fd());
    if (entry) {
      out.push_back(std::move(*entry));
      continue;
    }
    const VaultError::Kind kind = entry.error().kind;
    if (kind != VaultError::Kind::NotFound && !unread) return std::unexpected(entry.error());
    // Listed a moment ago and gone now: another PC removed the certificate,
    // unless the folder itself went away (a share cut off or unmounted),
    // which is the folder's error and not the certificate's. The same for a
    // file that cannot be read.
    if (kind == VaultError::Kind::NotFound || kind == VaultError::Kind::Io) {
      if (auto there = certs_folder_there(vault); !there) return std::unexpected(there.error());
    }
    if (kind != VaultError::Kind::NotFound) unread->push_back(UnreadEntry{upper(fp), std::move(entry.error())});
  }
  return out;
}

}  // namespace

std::string UnreadEntry::text() const {
  if (error.kind == VaultError::Kind::Tampered) return error.display();
  return "el fichero " + fingerprint + "." + std::string(kind) + ".enc no se ha podido leer: " + error.display();
}

std::expected<std::vector<VaultEntry>, VaultError> read_meta_entries(const OpenVault& vault,
                                                                     const std::vector<std::string>& fingerprints) {
  const CertsFolder folder(vault);
  return read_entries(vault, fingerprints, nullptr, folder);
}

std::expected<ReadableEntries, VaultError> list_readable_vault_entries(const OpenVault& vault) {
  // The folder is looked up once, for its listing and every read in it.
  const CertsFolder folder(vault);
  auto fingerprints = folder.fd() >= 0 ? entry_fingerprints_in(folder.fd()) : vault_entry_fingerprints(vault);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  ReadableEntries out;
  auto entries = read_entries(vault, *fingerprints, &out.unread, folder);
  if (!entries) return std::unexpected(entries.error());
  out.entries = std::move(*entries);
  return out;
}

std::expected<std::vector<VaultEntry>, VaultError> list_vault_entries(const OpenVault& vault) {
  auto fingerprints = vault_entry_fingerprints(vault);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  return read_meta_entries(vault, *fingerprints);
}

bool vault_bundle_exists(const fs::path& vault_dir, std::string_view fingerprint) {
  if (!fingerprint_file_safe(fingerprint)) return false;
  std::error_code ec;
  const auto st = fs::status(entry_path(vault_dir, fingerprint, kBundleKind), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

void vault_entry_sort(std::vector<VaultEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const VaultEntry& a, const VaultEntry& b) {
    return a.snapshot.not_after_ts < b.snapshot.not_after_ts;
  });
}

namespace {

std::function<void()>& removal_step_seam() {
  static std::function<void()> seam;
  return seam;
}

}  // namespace

void set_removal_step_for_tests(std::function<void()> step) { removal_step_seam() = std::move(step); }

std::expected<void, VaultError> vault_entry_remove(const OpenVault& vault, std::string_view fingerprint) {
  const std::string fp = upper(fingerprint);
  // Only a certificate's digest names entry files that may be removed; the
  // check comes before any path is built from the text.
  if (!fingerprint_is_sha256_hex(fp)) {
    return std::unexpected(VaultError::unknown_format(std::string(kBadFingerprintText)));
  }
  for (auto kind : {kMetaKind, kBundleKind}) {
    if (auto r = archive_previous_version(vault.dir, fp, kind); !r) return r;
  }
  for (auto kind : {kMetaKind, kBundleKind}) {
    const auto path = entry_path(vault.dir, fp, kind);
    if (::unlink(path.c_str()) != 0 && !is_missing_errno(errno)) return std::unexpected(vault_io_errno(errno));
  }
  if (const auto& seam = removal_step_seam()) seam();
  // On a folder that cannot swap files, another PC's metadata push that saw
  // the entry just before the first removal may have renamed its copy in
  // place just after it: with the bundle gone now, that copy goes too, so no
  // entry is left without its bundle. (That push, finding the bundle gone,
  // removes it as well; whichever comes last finds nothing.)
  const auto meta = entry_path(vault.dir, fp, kMetaKind);
  struct stat st {};
  if (::lstat(meta.c_str(), &st) == 0) {
    if (auto r = archive_previous_version(vault.dir, fp, kMetaKind); !r) return r;
    if (::unlink(meta.c_str()) != 0 && !is_missing_errno(errno)) return std::unexpected(vault_io_errno(errno));
  }
  return {};
}

}  // namespace vq::vault

namespace vq::json {

Read<vault::CertSnapshot> JsonRead<vault::CertSnapshot>::read(const Json& v) {
  Fields f(v, "struct CertSnapshot");
  vault::CertSnapshot s;
  s.holder = f.req<std::string>("holder");
  s.nif = f.opt<std::optional<std::string>>("nif");
  s.organization = f.opt<std::optional<std::string>>("organization");
  s.organization_id = f.opt<std::optional<std::string>>("organization_id");
  s.kind = f.req<x509::CertKind>("kind");
  s.provider = f.req<x509::CertProvider>("provider");
  s.issuer_cn = f.req<std::string>("issuer_cn");
  s.not_after = f.req<std::string>("not_after");
  s.not_after_ts = f.req<std::int64_t>("not_after_ts");
  if (f.error()) return std::unexpected(*f.error());
  return s;
}

Read<vault::VaultEntry> JsonRead<vault::VaultEntry>::read(const Json& v) {
  Fields f(v, "struct VaultEntry");
  vault::VaultEntry e;
  e.fingerprint = f.req<std::string>("fingerprint");
  e.snapshot = f.req<vault::CertSnapshot>("snapshot");
  e.meta = f.req<db::CertMeta>("meta");
  if (f.error()) return std::unexpected(*f.error());
  return e;
}

Read<vault::Pkcs12Bundle> JsonRead<vault::Pkcs12Bundle>::read(const Json& v) {
  Fields f(v, "struct Pkcs12Bundle");
  vault::Pkcs12Bundle b;
  b.p12_base64 = f.req<std::string>("p12_base64");
  b.password = f.req<std::string>("password");
  if (f.error()) return std::unexpected(*f.error());
  return b;
}

}  // namespace vq::json
