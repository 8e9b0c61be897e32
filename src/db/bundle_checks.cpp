/*
 * Reads and writes the remembered bundle answers in their table. The list is read through a reader
 * connection, while an update runs its inserts and then its deletes inside one transaction, so a
 * key present in both lists ends up removed.
 */
#include "db/bundle_checks.hpp"

namespace vq::db {

DbResult<std::vector<BundleCheck>> bundle_checks_list(Db& db) {
  auto conn = db.read();
  // The numbers in ORDER BY are column positions: digest, then fingerprint. A column that cannot
  // be read as its type makes the row reader return that error instead of a row.
  return conn->query_rows("SELECT bundle_sha256, fingerprint, matches FROM bundle_checks ORDER BY 1, 2", {},
                          [](const Row& r) -> DbResult<BundleCheck> {
                            auto digest = r.get<std::string>(0);
                            if (!digest) return std::unexpected(std::move(digest.error()));
                            auto fingerprint = r.get<std::string>(1);
                            if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
                            auto matches = r.get<bool>(2);
                            if (!matches) return std::unexpected(std::move(matches.error()));
                            return BundleCheck{std::move(*digest), std::move(*fingerprint), *matches};
                          });
}

DbResult<void> bundle_checks_update(Db& db, const std::vector<BundleCheck>& found,
                                    const std::vector<BundleCheck>& gone) {
  // Returns before a transaction is opened.
  if (found.empty() && gone.empty()) return {};
  return db.transaction([&](Connection& c) -> DbResult<void> {
    if (!found.empty()) {
      auto insert =
          c.prepare("INSERT OR REPLACE INTO bundle_checks (bundle_sha256, fingerprint, matches) VALUES (?1, ?2, ?3)");
      if (!insert) return std::unexpected(std::move(insert.error()));
      for (const auto& check : found) {
        // One prepared statement serves all rows. SQLite refuses new bindings on a statement that
        // has been stepped and not reset, so the reset must come before bind.
        insert->reset();
        if (auto b = insert->bind({check.bundle_sha256, check.fingerprint, check.matches}); !b) return b;
        if (auto s = insert->step(); !s) return std::unexpected(std::move(s.error()));
      }
    }
    if (!gone.empty()) {
      auto remove = c.prepare("DELETE FROM bundle_checks WHERE bundle_sha256 = ?1 AND fingerprint = ?2");
      if (!remove) return std::unexpected(std::move(remove.error()));
      for (const auto& check : gone) {
        remove->reset();
        if (auto b = remove->bind({check.bundle_sha256, check.fingerprint}); !b) return b;
        if (auto s = remove->step(); !s) return std::unexpected(std::move(s.error()));
      }
    }
    return {};
  });
}

}  // namespace vq::db
