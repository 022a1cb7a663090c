// The schema every instance brings up to date when it starts, and the terms acceptances it keeps.

#include <thread>

#include <gtest/gtest.h>

#include "service/consent_log.hpp"
#include "service/relay_state.hpp"
#include "service_tests/backends.hpp"

namespace tessary::service {
namespace {

using testing::BackendTest;
using testing::kNow;

// Starts service instances over one database to check that overlapping migrate calls leave a
// single recorded version, and that consent records read back in order with their text unchanged.
// Both fixtures add nothing to BackendTest; they only give each group of tests its own suite name.
class RelayStateTest : public BackendTest {};
class ConsentLogTest : public BackendTest {};

TEST_P(RelayStateTest, MigrationsRunOnceAndTogether) {
  auto a = instance(), b = instance();
  std::thread t([&] { EXPECT_TRUE(a->migrate()); });
  EXPECT_TRUE(b->migrate());
  t.join();
  EXPECT_EQ(a->schema_version(), 1);
  // Three explicit or overlapping calls must not each add a row: one row means the version was
  // recorded once.
  auto rows = a->db().query("SELECT COUNT(*) FROM schema_migrations");
  ASSERT_TRUE(rows);
  EXPECT_EQ(as_int(rows->at(0)[0]), 1);
}

TEST_P(ConsentLogTest, ConsentsAreKept) {
  auto state = instance();
  ASSERT_TRUE(state->consents().record("61834412@N05", "2026-06-29", kNow));
  // Quotes and a semicolon followed by SQL survive the round trip only if the version is handled
  // as data and not as part of the statement.
  ASSERT_TRUE(
      state->consents().record("21098765@N02", "it's \"quoted\"; DROP TABLE consents", kNow + 1));
  auto all = state->consents().all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).version, "2026-06-29");
  EXPECT_EQ(all->at(1).version, "it's \"quoted\"; DROP TABLE consents");
}

TESSARY_ON_BACKENDS(RelayStateTest);
TESSARY_ON_BACKENDS(ConsentLogTest);

}  // namespace
}  // namespace tessary::service
