// What the check of a vault key bundle found, remembered per bundle version
// (table bundle_checks): whether the PKCS#12 of a bundle opens as the
// certificate of the entry it is filed under. The check is a key derivation;
// a bundle changes only when it is written again, so its content's digest
// and the entry's fingerprint name one answer for good, and a backup pays the
// derivation once per bundle version, not once per backup.
#pragma once

#include <string>
#include <vector>

#include "db/db.hpp"

namespace vq::db {

struct BundleCheck {
  std::string bundle_sha256;  // lower-case hexadecimal digest of the bundle's content
  std::string fingerprint;    // upper-cased
  bool matches = true;

  bool operator==(const BundleCheck&) const = default;
};

// Every remembered answer, in the table's key order.
DbResult<std::vector<BundleCheck>> bundle_checks_list(Db& db);

// In one transaction: each answer of `found` stored (replacing one of the same
// digest and fingerprint), then each of `gone` removed (by digest and
// fingerprint; its answer is ignored). Nothing is written when both are empty.
DbResult<void> bundle_checks_update(Db& db, const std::vector<BundleCheck>& found,
                                    const std::vector<BundleCheck>& gone);

}  // namespace vq::db
