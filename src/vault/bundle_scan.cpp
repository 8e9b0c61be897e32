#include <string>

#include "vault/entry_scan.hpp"
#include "vault/plain_json_events.hpp"

namespace vq::vault::detail {

namespace {

// A key bundle as the writers leave it: the two texts, each once, and
// nothing else; on anything else it gives up and the tree reader reads it.
// The texts go straight into the bundle, which wipes them.
class BundleFastReader : public nlohmann::json_sax<json::Json> {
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

bool bundle_scan_plain(std::string_view text, Pkcs12Bundle& out) {
  BundleFastReader fast(out);
  return plain_json_events_run(text, fast) && fast.complete();
}

}  // namespace vq::vault::detail
