// The key's call budget as instances on one database share it: windows, fair shares when it runs
// short, leases taken ahead and given back, on SQLite and on a private PostgreSQL server.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/budget_ledger.hpp"
#include "service_tests/backends.hpp"

namespace tessary::service {
namespace {

using testing::BackendTest;
using testing::kNow;

class BudgetLedgerTest : public BackendTest {};

// Leases of 32 calls from an hourly `budget`.
StateConfig leased(int64_t budget) {
  StateConfig cfg;
  cfg.budget = budget;
  cfg.budget_lease = 32;
  cfg.budget_window_s = 3600;
  return cfg;
}

// Whether `state` allows one call for `user` at `now`; a failure of the database fails the test.
bool allowed(RelayState& state, const std::string& user, int64_t now) {
  auto d = state.budget().take(user, now);
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d && d->allowed;
}

TEST_P(BudgetLedgerTest, TheBudgetRunsOutAndFreesWithTheNextWindow) {
  StateConfig cfg;
  cfg.budget = 10;
  cfg.budget_window_s = 60;
  auto state = instance(cfg);
  const int64_t start = kNow - kNow % 60;
  // Several members, so no one reaches their fair share before the whole budget is spent.
  for (int i = 0; i < 10; ++i) {
    auto d = state->budget().take("user" + std::to_string(i), start + 1);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->allowed) << i;
  }
  auto spent = state->budget().take("user0", start + 45);
  ASSERT_TRUE(spent);
  EXPECT_FALSE(spent->allowed);
  EXPECT_EQ(spent->retry_after_s, 15);
  auto next = state->budget().take("user0", start + 60);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->allowed);
}

TEST_P(BudgetLedgerTest, WhenTheBudgetRunsShortEachMemberGetsAFairShare) {
  auto state = instance(leased(100));
  const int64_t t = kNow - kNow % 3600;
  auto take = [&](const std::string& user) { return allowed(*state, user, t); };
  // One big backup takes what it can while plenty is left.
  int big = 0;
  while (big < 80 && take("big")) ++big;
  EXPECT_EQ(big, 80);
  ASSERT_TRUE(take("small"));
  // Fewer than a quarter left: "big" has had more than half of the window and waits; "small"
  // goes on up to its half.
  EXPECT_FALSE(take("big"));
  int small = 1;
  while (take("small")) ++small;
  EXPECT_EQ(small, 20);  // the rest of the budget
  EXPECT_FALSE(take("third"));
}

// Sign-ins are counted apart, but they are nobody's backup: a member who is alone in the window
// keeps the whole of what is left, while sign-ins are still held to a member's part.
TEST_P(BudgetLedgerTest, SignInsDoNotHalveALoneMembersShare) {
  auto state = instance(leased(40));
  const int64_t t = kNow - kNow % 3600;
  auto take = [&](const std::string& user) { return allowed(*state, user, t); };
  ASSERT_TRUE(take(kSignInUser));
  ASSERT_TRUE(take(kSignInUser));
  int member = 0;
  while (take("member")) ++member;
  EXPECT_EQ(member, 38);
}

// Threads that take calls from two instances at once, alternating between them: `calls` each,
// or (for -1) until refused. How many were allowed, and how many failed.
std::pair<int, int> spend_together(BudgetLedger& a, BudgetLedger& b, int threads,
                                   const std::function<std::string(int)>& user, int calls) {
  std::atomic<int> allowed{0}, failed{0};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&, i] {
      for (int n = 0; calls < 0 || n < calls; ++n) {
        auto d = (i % 2 ? a : b).take(user(i), kNow);
        if (!d) ++failed;
        if (d && d->allowed) ++allowed;
        if (calls < 0 && (!d || !d->allowed)) return;
      }
    });
  for (auto& t : running) t.join();
  return {allowed.load(), failed.load()};
}

TEST_P(BudgetLedgerTest, InstancesSharingADatabaseNeverSpendMoreThanTheBudget) {
  StateConfig cfg;
  cfg.budget = 50;
  cfg.budget_window_s = 3600;
  auto a = instance(cfg), b = instance(cfg);
  auto [allowed, failed] = spend_together(
      a->budget(), b->budget(), 4, [](int) { return "61834412@N05"; }, 30);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(allowed, 50);
}

// The shared count of a window, as the database has it; -1 when the window has no row.
int64_t used_in(RelayState& s, int64_t now, int64_t window = 3600) {
  auto r =
      s.db().query("SELECT used FROM budget_windows WHERE window_start = $1", {now - now % window});
  return r && r->size() == 1 ? as_int(r->at(0)[0]) : -1;
}

// Polls `used_in` until it answers `want` (the lease taken ahead lands on another thread).
int64_t wait_for_used(RelayState& s, int64_t now, int64_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (used_in(s, now) != want && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return used_in(s, now);
}

// Callers that queue while the budget runs short are decided together, and each is weighed as
// if alone: a member over their share is refused however many of their calls wait beside
// another member's.
TEST_P(BudgetLedgerTest, AFairShareHoldsForCallsDecidedTogether) {
  const StateConfig cfg = leased(100);
  auto a = instance(cfg), b = instance(cfg);
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(a->budget().take("big", kNow).value().allowed) << i;
  // Two members from here on: "big" has had more than half of the window.
  ASSERT_TRUE(b->budget().take("small", kNow).value().allowed);
  auto [allowed, failed] = spend_together(
      a->budget(), b->budget(), 8, [](int thread) { return thread < 4 ? "big" : "small"; }, -1);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(allowed, 19);
  auto use = [&](const std::string& user) {
    auto r = a->db().query("SELECT used FROM budget_users WHERE user_nsid = $1", {user});
    return r && r->size() == 1 ? as_int(r->at(0)[0]) : -1;
  };
  EXPECT_EQ(use("big"), 80);
  EXPECT_EQ(use("small"), 20);
}

// Leases of many calls at once under load from two instances: every call of the budget is
// handed out exactly once, and a lease's unused calls go back when its instance stops.
TEST_P(BudgetLedgerTest, LeasesSpendTheSharedBudgetExactly) {
  const StateConfig cfg = leased(1000);
  auto a = instance(cfg), b = instance(cfg);
  // Each thread goes on until its instance refuses it: by then every lease has been used up.
  // Two members, each on both instances, so their fair halves add up to the whole budget.
  auto [allowed, failed] = spend_together(
      a->budget(), b->budget(), 8,
      [](int thread) { return "user" + std::to_string(thread / 2 % 2); }, -1);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(allowed, 1000);
  auto used = a->db().query("SELECT used FROM budget_windows");
  ASSERT_TRUE(used);
  ASSERT_EQ(used->size(), 1u);
  EXPECT_EQ(as_int(used->at(0)[0]), 1000);
  // The members' counts add up to the calls handed out, once the instances have stopped.
  a.reset();
  b.reset();
  auto c = instance(cfg);
  auto per_user = c->db().query("SELECT SUM(used) FROM budget_users");
  ASSERT_TRUE(per_user);
  EXPECT_EQ(as_int(per_user->at(0)[0]), 1000);

  // One call taken from a fresh window's lease; stopping gives the other 31 back.
  const int64_t later = kNow + 3600;
  auto d = c->budget().take("user0", later);
  ASSERT_TRUE(d && d->allowed);
  auto left = c->budget().left(later);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 999);
  auto shared = c->db().query("SELECT used FROM budget_windows WHERE window_start = $1",
                              {later - later % 3600});
  ASSERT_TRUE(shared && shared->size() == 1);
  EXPECT_EQ(as_int(shared->at(0)[0]), 32);
  c.reset();
  auto e = instance(cfg);
  shared = e->db().query("SELECT used FROM budget_windows WHERE window_start = $1",
                         {later - later % 3600});
  ASSERT_TRUE(shared && shared->size() == 1);
  EXPECT_EQ(as_int(shared->at(0)[0]), 1);
}

// Half of a lease spent, the next is taken ahead while callers go on with the rest; an instance
// that stops gives back both, also when it stops while the next one is still being taken.
TEST_P(BudgetLedgerTest, TheNextLeaseIsTakenAheadAndGivenBackOnStop) {
  const StateConfig cfg = leased(1000);
  auto spend = [](RelayState& s, int calls, int64_t now) {
    for (int i = 0; i < calls; ++i) {
      auto d = s.budget().take("user0", now);
      ASSERT_TRUE(d && d->allowed) << "call " << i;
    }
  };
  struct Case {
    const char* name;
    int calls;                   // spent from a fresh window
    bool wait_for_next;          // until the next lease is in the shared count
    int64_t used_while_running;  // the shared count then, when waited for
  };
  const Case cases[] = {
      {"less than half spent: nothing taken ahead", 15, false, 32},
      {"half spent: the next lease taken ahead", 17, true, 64},
      {"stopped while the next may still be on its way", 17, false, -1},
      {"half of the lease taken ahead spent too", 49, true, 96},
  };
  int64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now += 3600;  // a fresh window each
    auto a = instance(cfg);
    spend(*a, c.calls, now);
    if (c.wait_for_next) wait_for_used(*a, now, c.used_while_running);
    if (c.used_while_running > 0) {
      EXPECT_EQ(used_in(*a, now), c.used_while_running);
      auto left = a->budget().left(now);
      ASSERT_TRUE(left);
      EXPECT_EQ(*left, 1000 - c.calls);
    }
    a.reset();
    auto b = instance(cfg);
    EXPECT_EQ(used_in(*b, now), c.calls);
  }
}

// A busy instance's next lease holds what it spent in the last second of its callers' clock, at
// least `budget_lease` and at most a sixteenth of the budget, so a lease taken ahead lasts long
// enough to take the next one; a pause forgets the pace. Stopping still gives back the rest.
TEST_P(BudgetLedgerTest, ABusyInstanceLeasesASecondsWorthOfCalls) {
  struct Case {
    const char* name;
    int64_t budget;
    int64_t later;            // seconds after the first second
    int later_calls;          // spent then
    int64_t used_after_next;  // the shared count once the next lease is in
  };
  // 200 calls in the first second take seven leases of 32 (224).
  const Case cases[] = {
      {"the next second: a lease of 200", 1'000'000, 1, 1, 224 + 200},
      {"a second skipped: the pace is forgotten", 1'000'000, 2, 8, 224 + 32},
      {"a small budget: a sixteenth of it", 1'600, 1, 1, 224 + 100},
  };
  int64_t now = kNow - kNow % 3600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now += 3600;  // a fresh window each
    const StateConfig cfg = leased(c.budget);
    auto a = instance(cfg);
    auto spend = [&](int calls, int64_t at) {
      for (int i = 0; i < calls; ++i) {
        auto d = a->budget().take("user0", at);
        ASSERT_TRUE(d && d->allowed) << "call " << i;
      }
    };
    spend(200, now);
    EXPECT_EQ(wait_for_used(*a, now, 224), 224);
    spend(c.later_calls, now + c.later);
    EXPECT_EQ(wait_for_used(*a, now, c.used_after_next), c.used_after_next);
    a.reset();
    auto b = instance(cfg);
    EXPECT_EQ(used_in(*b, now), 200 + c.later_calls);
  }
}

// Once the whole budget is spent an instance refuses from memory; calls another instance gives
// back when it stops are found again without a caller asking the database.
TEST_P(BudgetLedgerTest, CallsGivenBackAfterTheBudgetIsSpentAreFound) {
  const StateConfig cfg = leased(100);
  auto a = instance(cfg), b = instance(cfg);
  ASSERT_TRUE(a->budget().take("user0", kNow).value().allowed);  // a holds 31 more
  int on_b = 0;
  for (;;) {
    auto d = b->budget().take("user0", kNow);
    ASSERT_TRUE(d);
    if (!d->allowed) break;
    ++on_b;
  }
  EXPECT_EQ(on_b, 100 - 32);
  a.reset();  // gives back 31
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool allowed = false;
  while (!allowed && std::chrono::steady_clock::now() < until) {
    auto d = b->budget().take("user0", kNow);
    ASSERT_TRUE(d);
    allowed = d->allowed;
    if (!allowed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(allowed);
  for (on_b = 1;; ++on_b) {
    auto d = b->budget().take("user0", kNow);
    ASSERT_TRUE(d);
    if (!d->allowed) break;
  }
  EXPECT_EQ(on_b, 31);
  EXPECT_EQ(used_in(*b, kNow), 100);
}
TESSARY_ON_BACKENDS(BudgetLedgerTest);

}  // namespace
}  // namespace tessary::service
