#include "inventory/parse_cache.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "util/bytes.hpp"

namespace vq::inventory {

namespace {

struct Entry {
  // The bytes the entry was parsed from, checked by length and hash: the key
  // is the fingerprint the store gives, which is the SHA-256 of these bytes.
  std::size_t der_size = 0;
  std::size_t der_hash = 0;
  std::uint64_t used = 0;  // the listing that used it last
  std::shared_ptr<const ParsedCert> parsed;
};

class ParseCache {
 public:
  std::shared_ptr<const ParsedCert> get(std::string_view fingerprint, std::string_view der_base64) {
    const std::size_t hash = std::hash<std::string_view>{}(der_base64);
    {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(std::string(fingerprint)); it != entries_.end()) {
        Entry& e = it->second;
        if (e.der_size == der_base64.size() && e.der_hash == hash) {
          e.used = listing_;
          return e.parsed;
        }
      }
    }
    const auto der = util::base64_decode(der_base64);
    const util::Bytes bytes = der ? *der : util::Bytes{};
    auto parsed = std::make_shared<const ParsedCert>(x509::parse_certificate(bytes));
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(fingerprint), Entry{der_base64.size(), hash, listing_, parsed});
    return parsed;
  }

  void sweep() {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [this](const auto& item) { return item.second.used != listing_; });
    ++listing_;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t listing_ = 0;
};

ParseCache& cache() {
  static ParseCache c;
  return c;
}

}  // namespace

std::shared_ptr<const ParsedCert> parsed_certificate(std::string_view fingerprint, std::string_view der_base64) {
  return cache().get(fingerprint, der_base64);
}

void parsed_certificates_sweep() { cache().sweep(); }

}  // namespace vq::inventory
