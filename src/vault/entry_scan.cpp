/*
 * Fills a VaultEntry straight from JSON parse events and answers false for a text that strays from
 * one fixed shape. Each key picks a target field, and the value that follows is stored there and
 * clears the choice. The pending field, the nesting depth and the set of keys already met are the
 * state these steps share, so events must arrive in document order. Once they end, that set shows
 * whether a required key was missing.
 */
#include "vault/entry_scan.hpp"

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "util/datetime.hpp"
#include "vault/plain_json_events.hpp"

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

  // Null is taken for the three snapshot fields held as optionals, and empties them. With another
  // field pending, or none, it stops the read.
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
  // 9223372036854775807 still fits and joins the signed path; 9223372036854775808 would not
  // survive the cast, so it is refused before it.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return false;
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  // Plain text fields share the one move at the end through `target`. Optionals, converted names
  // and tags store the value themselves and return early.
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
      // The converter takes a JSON value, so the text is wrapped in one first. An empty result
      // ends the fast read.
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
      // The field stays Tag instead of going through done(), so the next string of the array is
      // appended too; end_array() closes the list.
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
    // `in_` has to remember which object is open, because `field_` is cleared for that object's
    // first key. A third level cannot open: no key inside "snapshot" or "meta" maps to Snapshot or
    // Meta.
    if (field_ == F::Snapshot || field_ == F::Meta) {
      in_ = field_;
      field_ = F::None;
      depth_ = 2;
      return true;
    }
    return false;
  }
  bool key(string_t& k) override {
    // A field still pending means that the last key's value was not taken.
    if (field_ != F::None) return false;
    const F found = field_named(k);
    if (found == F::None) return false;  // unknown keys: the tree reader's case
    const auto bit = static_cast<std::size_t>(found);
    // A second "alias" in the metadata finds its bit set and stops the read, so a later duplicate
    // cannot overwrite the first value.
    if (seen_.test(bit)) return false;
    seen_.set(bit);
    field_ = found;
    return true;
  }
  bool end_object() override {
    // Closing an inner object also completes the value of "snapshot" or "meta", so the pending
    // state is reset and the next top-level key can come.
    if (depth_ == 2) {
      depth_ = 1;
      in_ = F::None;
      return done();
    }
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override {
    // Tags becomes Tag while the array is open. An array inside it is therefore refused, and an
    // empty one passes without adding a tag.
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
    // Nif, Organization, OrganizationId, Client and DehuEnabled are left out of this list, so a
    // text without them still passes. The inner keys are checked as well as their objects: an
    // empty "meta" object sets the Meta bit but fails at MetaFingerprint.
    for (const F f : {F::Fingerprint, F::Snapshot, F::Meta, F::Holder, F::Kind, F::Provider, F::IssuerCn, F::NotAfter,
                      F::NotAfterTs, F::MetaFingerprint, F::Alias, F::IssuedBy, F::Owner, F::Notes, F::Tags,
                      F::UpdatedAt, F::UpdatedBy}) {
      if (!seen_.test(static_cast<std::size_t>(f))) return false;
    }
    return e_.meta.updated_at <= util::kLatestStamp;
  }

 private:
  // The values double as bit numbers in `seen_`, and Count must stay last because it sizes that
  // set. Tag is a reading state and not a key, so its bit is never set.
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

  // A name is looked up by where it stands: "fingerprint" gives Fingerprint at the top level and
  // MetaFingerprint inside "meta". Having two values keeps the second from counting as a duplicate
  // of the first.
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
      // Skip becomes None, which key() treats as an unknown key.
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
    // key() refuses to go on while a field is pending, so a value callback that accepts its value
    // must end here, tags aside.
    field_ = F::None;
    return true;
  }

  VaultEntry& e_;
  F field_ = F::None;
  // Snapshot or Meta while that object is open, None at the top level.
  F in_ = F::None;
  // 0 outside the root object, 1 directly in it, 2 inside "snapshot" or "meta".
  int depth_ = 0;
  std::bitset<static_cast<std::size_t>(F::Count)> seen_;
};

}  // namespace

// Pass a fresh entry: nothing is cleared first, tags are appended, and an absent optional key
// leaves its field as it was. After false, `out` may hold the fields read up to that point and
// must not be used as a result.
bool entry_scan(std::string_view text, VaultEntry& out) {
  EntryFastReader fast(out);
  return plain_json_events_run(text, fast) && fast.complete();
}

}  // namespace vq::vault::detail
