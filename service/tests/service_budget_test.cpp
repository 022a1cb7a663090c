// The budget's arithmetic on its own: which asks of a batch are allowed against a window's counts,
// and how large the leases are.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/budget.hpp"

namespace tessary::service {
namespace {

BudgetConfig budget_of(int64_t budget, int64_t lease = 32) {
  BudgetConfig cfg;
  cfg.budget = budget;
  cfg.budget_lease = lease;
  return cfg;
}

TEST(BudgetDecision, AllowsTakesAndRefusesByTheWindowsCounts) {
  struct Case {
    const char* name;
    BudgetConfig cfg;
    int64_t used;                        // the window's shared count
    std::optional<BudgetShares> shares;  // the members' use, when read
    std::vector<std::string> users;      // the batch of asks
    std::vector<bool> allowed;
    int64_t taken, in_hand;
    bool whole, spent;
  };
  const Case cases[] = {
      {"plenty left: a whole lease, one call of it spent",
       budget_of(100),
       0,
       std::nullopt,
       {"a"},
       {true},
       32,
       31,
       true,
       false},
      {"asks of several members share one lease",
       budget_of(100),
       0,
       std::nullopt,
       {"a", "a", "b"},
       {true, true, true},
       32,
       29,
       true,
       false},
      {"a lease never reaches below plenty",
       budget_of(100),
       70,
       std::nullopt,
       {"a"},
       {true},
       5,
       4,
       false,
       false},
      {"short: a member over an equal share waits, the other goes on",
       budget_of(100),
       80,
       BudgetShares{{"big", 80}, {"small", 1}},
       {"big", "small"},
       {false, true},
       1,
       0,
       false,
       false},
      {"short: the batch's own calls count against the share",
       budget_of(100),
       90,
       BudgetShares{{"a", 49}, {"b", 41}},
       {"a", "a", "b"},
       {true, false, true},
       2,
       0,
       false,
       false},
      {"short: a lone member keeps the whole rest beside sign-ins",
       budget_of(40),
       31,
       BudgetShares{{kSignInUser, 2}, {"member", 29}},
       {"member"},
       {true},
       1,
       0,
       false,
       false},
      {"short: sign-ins are held to a member's share",
       budget_of(40),
       31,
       BudgetShares{{kSignInUser, 20}, {"member", 11}},
       {kSignInUser, "member"},
       {false, true},
       1,
       0,
       false,
       false},
      {"short: nobody has used the window yet",
       budget_of(40),
       35,
       BudgetShares{},
       {"a"},
       {true},
       1,
       0,
       false,
       false},
      {"spent: refused",
       budget_of(100),
       100,
       std::nullopt,
       {"a", "b"},
       {false, false},
       0,
       0,
       false,
       true},
      {"spent within the batch",
       budget_of(4, 1),
       2,
       std::nullopt,
       {"a", "b", "c"},
       {true, true, false},
       2,
       0,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BudgetGrant g = decide_budget(c.used, c.shares ? &*c.shares : nullptr, c.users,
                                        lease_size(0, c.cfg), c.cfg);
    ASSERT_FALSE(g.needs_shares);
    EXPECT_EQ(g.allowed, c.allowed);
    EXPECT_EQ(g.taken, c.taken);
    EXPECT_EQ(g.in_hand, c.in_hand);
    EXPECT_EQ(g.whole, c.whole);
    EXPECT_EQ(g.spent, c.spent);
    int64_t granted = 0;
    for (const auto& [user, n] : g.granted) granted += n;
    EXPECT_EQ(granted, std::count(c.allowed.begin(), c.allowed.end(), true));
  }
}

// The members' use is read only once the budget runs short; until then the decision does without.
TEST(BudgetDecision, AsksForTheSharesOnlyWhenShort) {
  const BudgetConfig cfg = budget_of(100);
  EXPECT_FALSE(decide_budget(74, nullptr, {"a"}, 32, cfg).needs_shares);
  EXPECT_TRUE(decide_budget(76, nullptr, {"a"}, 32, cfg).needs_shares);
  // A batch that starts with plenty and runs short halfway.
  EXPECT_TRUE(
      decide_budget(70, nullptr, {"a", "a", "a", "a", "a", "a", "a"}, 32, cfg).needs_shares);
}

TEST(BudgetDecision, LeasesFollowThePaceWithinTheirBounds) {
  struct Case {
    const char* name;
    int64_t pace, budget, lease, want;
  } cases[] = {
      {"idle: the least lease", 0, 1'000'000, 32, 32},
      {"busy: a second's worth", 200, 1'000'000, 32, 200},
      {"busy on a small budget: a sixteenth of it", 200, 1'600, 32, 100},
      {"a sixteenth below the least lease: the least", 200, 160, 32, 32},
      {"no least lease configured: one", 0, 1'000, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lease_size(c.pace, budget_of(c.budget, c.lease)), c.want) << c.name;

  // Taken ahead only while a whole lease fits above plenty (a quarter of 1000).
  const BudgetConfig cfg = budget_of(1000);
  EXPECT_EQ(lease_ahead(0, 64, cfg), 64);
  EXPECT_EQ(lease_ahead(700, 64, cfg), 50);
  EXPECT_EQ(lease_ahead(718, 64, cfg), 32);
  EXPECT_EQ(lease_ahead(719, 64, cfg), 0);
  EXPECT_EQ(lease_ahead(1000, 64, cfg), 0);
}

}  // namespace
}  // namespace tessary::service
