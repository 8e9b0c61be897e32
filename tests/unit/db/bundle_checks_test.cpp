// The remembered answers of the key bundle check, in a real database file
// read back with the sqlite3 tool.
#include "db/bundle_checks.hpp"

#include <gtest/gtest.h>

#include "db_fixture.hpp"

namespace {

using vq::db::BundleCheck;

class BundleChecksTest : public vq::test::DbTest {};

TEST_F(BundleChecksTest, AnswersAreStoredReplacedAndForgotten) {
  EXPECT_TRUE(vq::db::bundle_checks_list(db()).value().empty());
  ASSERT_TRUE(vq::db::bundle_checks_update(db(), {{"aa", "F1", true}, {"bb", "F1", false}, {"aa", "F2", false}}, {}));
  EXPECT_EQ(cli("SELECT bundle_sha256, fingerprint, matches FROM bundle_checks ORDER BY 1, 2;"),
            "aa|F1|1\naa|F2|0\nbb|F1|0\n");
  // One answer per digest and fingerprint: a second one replaces it; a
  // removal names both (its answer does not matter).
  ASSERT_TRUE(vq::db::bundle_checks_update(db(), {{"aa", "F2", true}}, {{"bb", "F1", true}, {"zz", "F9", true}}));
  EXPECT_EQ(vq::db::bundle_checks_list(db()).value(),
            (std::vector<BundleCheck>{{"aa", "F1", true}, {"aa", "F2", true}}));
  // Nothing to do writes nothing (no transaction is even begun).
  cli("CREATE TRIGGER no_writes BEFORE INSERT ON bundle_checks BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_TRUE(vq::db::bundle_checks_update(db(), {}, {}));
  // A refused write keeps every answer as it was.
  auto refused = vq::db::bundle_checks_update(db(), {{"cc", "F3", true}}, {{"aa", "F1", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "base de datos: refused");
  EXPECT_EQ(vq::db::bundle_checks_list(db()).value().size(), 2u);
}

}  // namespace
