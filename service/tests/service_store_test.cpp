// Bearer and refresh tokens, the call budget and consent records, on SQLite and on a private
// PostgreSQL server; two Store objects on one database stand for two service instances.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/store.hpp"
#include "service/tokens.hpp"
#include "temp_postgres.hpp"

namespace tessary::service {
namespace {

const std::string kKey = "k3y-for-tests-0123456789abcdef0123456789";
constexpr int64_t kNow = 1'800'000'000;

TEST(AccessTokens, OnlyTheKeysOwnUnexpiredTokensPass) {
  TokenKey key(kKey);
  const std::string good = key.sign_access({"61834412@N05", "fam", kNow + 60});
  auto ok = key.check_access(good, kNow);
  ASSERT_TRUE(std::holds_alternative<AccessClaims>(ok));
  EXPECT_EQ(std::get<AccessClaims>(ok).user, "61834412@N05");
  EXPECT_EQ(std::get<AccessClaims>(ok).family, "fam");

  std::string flipped_payload = good;
  flipped_payload[7] = flipped_payload[7] == 'A' ? 'B' : 'A';
  std::string flipped_mac = good;
  flipped_mac.back() = flipped_mac.back() == 'A' ? 'B' : 'A';
  const std::string dot = good.substr(0, good.rfind('.'));
  struct Case {
    const char* what;
    std::string token;
    int64_t now;
    std::string error;
  } cases[] = {
      {"expired", good, kNow + 60, "token_expired"},
      {"signed with another key", TokenKey(kKey + "x").sign_access({"a", "f", kNow + 60}), kNow,
       "invalid_token"},
      {"payload changed", flipped_payload, kNow, "invalid_token"},
      {"signature changed", flipped_mac, kNow, "invalid_token"},
      {"signature missing", dot, kNow, "invalid_token"},
      {"empty", "", kNow, "invalid_token"},
      {"a refresh token", random_token(), kNow, "invalid_token"},
      {"garbage", "tsa1.!!!.???", kNow, "invalid_token"},
  };
  for (const auto& c : cases) {
    auto r = key.check_access(c.token, c.now);
    ASSERT_TRUE(std::holds_alternative<AccessRefused>(r)) << c.what;
    EXPECT_EQ(std::get<AccessRefused>(r).error, c.error) << c.what;
  }
}

// One database per test, on SQLite or on the shared PostgreSQL server.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  static testing::TempPostgres* postgres() {
    static testing::TempPostgres pg;  // started at first use, stopped at exit
    return &pg;
  }

  void SetUp() override {
    if (GetParam() == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() /
             ("tessary-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
      std::filesystem::create_directories(dir_);
      address_ = "sqlite:" + (dir_ / "service.db").string();
    } else {
      if (!postgres()->ready()) GTEST_SKIP() << postgres()->why_not();
      const std::string name = "t" + std::to_string(counter_++);
      auto admin = open_postgres(postgres()->conninfo());
      ASSERT_TRUE(admin) << admin.error();
      ASSERT_TRUE((*admin)->query("CREATE DATABASE " + name));
      std::string conninfo = postgres()->conninfo();
      address_ = conninfo.replace(conninfo.find("dbname=postgres"), 15, "dbname=" + name);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A service instance's store on this test's database.
  std::unique_ptr<Store> instance(StoreConfig cfg = {}) {
    auto db = open_database(address_);
    EXPECT_TRUE(db) << db.error();
    if (!db) return nullptr;
    auto s = std::make_unique<Store>(std::move(*db), TokenKey(kKey), cfg);
    auto migrated = s->migrate();
    EXPECT_TRUE(migrated) << migrated.error();
    return s;
  }

  std::filesystem::path dir_;
  std::string address_;
  static inline int counter_ = 0;
};

TEST_P(StoreTest, MigrationsRunOnceAndTogether) {
  auto a = instance(), b = instance();
  std::thread t([&] { EXPECT_TRUE(a->migrate()); });
  EXPECT_TRUE(b->migrate());
  t.join();
  EXPECT_EQ(a->schema_version(), 1);
  auto rows = a->db().query("SELECT COUNT(*) FROM schema_migrations");
  ASSERT_TRUE(rows);
  EXPECT_EQ(as_int(rows->at(0)[0]), 1);
}

TEST_P(StoreTest, RefreshTokensRotateAndAreStoredOnlyAsHashes) {
  StoreConfig cfg;
  cfg.access_ttl_s = 600;
  auto store = instance(cfg);
  auto first = store->start_family("61834412@N05", kNow);
  ASSERT_TRUE(first) << first.error();
  auto claims = store->key().check_access(first->access_token, kNow);
  ASSERT_TRUE(std::holds_alternative<AccessClaims>(claims));
  EXPECT_EQ(std::get<AccessClaims>(claims).expires, kNow + 600);

  auto second = store->renew(first->refresh_token, kNow + 100);
  ASSERT_TRUE(second && second->pair) << (second ? second->error : second.error());
  EXPECT_NE(second->pair->refresh_token, first->refresh_token);
  EXPECT_NE(second->pair->access_token, first->access_token);
  auto third = store->renew(second->pair->refresh_token, kNow + 200);
  ASSERT_TRUE(third && third->pair);

  auto rows = store->db().query("SELECT hash FROM refresh_tokens");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  for (const auto& row : *rows)
    for (const auto& t :
         {first->refresh_token, second->pair->refresh_token, third->pair->refresh_token}) {
      EXPECT_NE(row[0], t);
      EXPECT_EQ(row[0]->size(), 64u);
    }

  auto unknown = store->renew("tsr1.never-issued", kNow);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error, "invalid_refresh_token");
  auto lapsed = store->renew(third->pair->refresh_token, kNow + cfg.refresh_ttl_s + 201);
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->error, "invalid_refresh_token");
}

// Every request of the application that meets a 401 renews with the same refresh token, from
// several threads and possibly through several instances: all of them get the same new pair.
TEST_P(StoreTest, ConcurrentRenewalsWithinTheGracePeriodShareOnePair) {
  StoreConfig cfg;
  cfg.refresh_grace_s = 10;
  auto a = instance(cfg), b = instance(cfg);
  auto first = a->start_family("61834412@N05", kNow);
  ASSERT_TRUE(first);

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::optional<TokenPair>> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = (i % 2 ? a : b)->renew(first->refresh_token, kNow + 5 + static_cast<int64_t>(i % 3));
      if (r && r->pair) got[i] = r->pair;
    });
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& pair : got) {
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->refresh_token, got[0]->refresh_token);
    EXPECT_EQ(pair->access_token, got[0]->access_token);
  }
  // One rotation only: the family holds the first token and one successor.
  auto rows = a->db().query("SELECT COUNT(*) FROM refresh_tokens");
  ASSERT_TRUE(rows);
  EXPECT_EQ(as_int(rows->at(0)[0]), 2);

  // The pair they share goes on working.
  auto next = b->renew(got[0]->refresh_token, kNow + 8);
  ASSERT_TRUE(next && next->pair);
}

TEST_P(StoreTest, AReuseAfterTheGracePeriodEndsTheWholeFamily) {
  StoreConfig cfg;
  cfg.refresh_grace_s = 10;
  auto store = instance(cfg);
  auto first = store->start_family("61834412@N05", kNow);
  auto other = store->start_family("21098765@N02", kNow);
  ASSERT_TRUE(first && other);
  auto second = store->renew(first->refresh_token, kNow);
  ASSERT_TRUE(second && second->pair);

  auto replay = store->renew(first->refresh_token, kNow + 11);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->pair);
  EXPECT_EQ(replay->error, "refresh_token_reused");
  // The legitimate holder's newer token is gone too; another member's family is untouched.
  auto successor = store->renew(second->pair->refresh_token, kNow + 12);
  ASSERT_TRUE(successor);
  EXPECT_EQ(successor->error, "invalid_refresh_token");
  auto unrelated = store->renew(other->refresh_token, kNow + 12);
  ASSERT_TRUE(unrelated && unrelated->pair);
}

TEST_P(StoreTest, TheBudgetRunsOutAndFreesWithTheNextWindow) {
  StoreConfig cfg;
  cfg.budget = 10;
  cfg.budget_window_s = 60;
  auto store = instance(cfg);
  const int64_t start = kNow - kNow % 60;
  // Several members, so no one reaches their fair share before the whole budget is spent.
  for (int i = 0; i < 10; ++i) {
    auto d = store->take_budget("user" + std::to_string(i), start + 1);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->allowed) << i;
  }
  auto spent = store->take_budget("user0", start + 45);
  ASSERT_TRUE(spent);
  EXPECT_FALSE(spent->allowed);
  EXPECT_EQ(spent->retry_after_s, 15);
  auto next = store->take_budget("user0", start + 60);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->allowed);
}

TEST_P(StoreTest, WhenTheBudgetRunsShortEachMemberGetsAFairShare) {
  StoreConfig cfg;
  cfg.budget = 100;
  cfg.budget_window_s = 3600;
  auto store = instance(cfg);
  const int64_t t = kNow - kNow % 3600;
  auto take = [&](const std::string& user) {
    auto d = store->take_budget(user, t);
    EXPECT_TRUE(d);
    return d && d->allowed;
  };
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
TEST_P(StoreTest, SignInsDoNotHalveALoneMembersShare) {
  StoreConfig cfg;
  cfg.budget = 40;
  cfg.budget_window_s = 3600;
  auto store = instance(cfg);
  const int64_t t = kNow - kNow % 3600;
  auto take = [&](const std::string& user) {
    auto d = store->take_budget(user, t);
    EXPECT_TRUE(d);
    return d && d->allowed;
  };
  ASSERT_TRUE(take(kSignInUser));
  ASSERT_TRUE(take(kSignInUser));
  int member = 0;
  while (take("member")) ++member;
  EXPECT_EQ(member, 38);
}

// Threads that take calls from two instances at once, alternating between them: `calls` each,
// or (for -1) until refused. How many were allowed, and how many failed.
std::pair<int, int> spend_together(Store& a, Store& b, int threads,
                                   const std::function<std::string(int)>& user, int calls) {
  std::atomic<int> allowed{0}, failed{0};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&, i] {
      for (int n = 0; calls < 0 || n < calls; ++n) {
        auto d = (i % 2 ? a : b).take_budget(user(i), kNow);
        if (!d) ++failed;
        if (d && d->allowed) ++allowed;
        if (calls < 0 && (!d || !d->allowed)) return;
      }
    });
  for (auto& t : running) t.join();
  return {allowed.load(), failed.load()};
}

TEST_P(StoreTest, InstancesSharingADatabaseNeverSpendMoreThanTheBudget) {
  StoreConfig cfg;
  cfg.budget = 50;
  cfg.budget_window_s = 3600;
  auto a = instance(cfg), b = instance(cfg);
  auto [allowed, failed] = spend_together(
      *a, *b, 4, [](int) { return "61834412@N05"; }, 30);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(allowed, 50);
}

// Leases of 32 calls from an hourly `budget`.
StoreConfig leased(int64_t budget) {
  StoreConfig cfg;
  cfg.budget = budget;
  cfg.budget_lease = 32;
  cfg.budget_window_s = 3600;
  return cfg;
}

// The shared count of a window, as the database has it; -1 when the window has no row.
int64_t used_in(Store& s, int64_t now, int64_t window = 3600) {
  auto r =
      s.db().query("SELECT used FROM budget_windows WHERE window_start = $1", {now - now % window});
  return r && r->size() == 1 ? as_int(r->at(0)[0]) : -1;
}

// Polls `used_in` until it answers `want` (the lease taken ahead lands on another thread).
int64_t wait_for_used(Store& s, int64_t now, int64_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (used_in(s, now) != want && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return used_in(s, now);
}

// Callers that queue while the budget runs short are decided together, and each is weighed as
// if alone: a member over their share is refused however many of their calls wait beside
// another member's.
TEST_P(StoreTest, AFairShareHoldsForCallsDecidedTogether) {
  const StoreConfig cfg = leased(100);
  auto a = instance(cfg), b = instance(cfg);
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(a->take_budget("big", kNow).value().allowed) << i;
  // Two members from here on: "big" has had more than half of the window.
  ASSERT_TRUE(b->take_budget("small", kNow).value().allowed);
  auto [allowed, failed] = spend_together(
      *a, *b, 8, [](int thread) { return thread < 4 ? "big" : "small"; }, -1);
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
TEST_P(StoreTest, LeasesSpendTheSharedBudgetExactly) {
  const StoreConfig cfg = leased(1000);
  auto a = instance(cfg), b = instance(cfg);
  // Each thread goes on until its instance refuses it: by then every lease has been used up.
  // Two members, each on both instances, so their fair halves add up to the whole budget.
  auto [allowed, failed] = spend_together(
      *a, *b, 8, [](int thread) { return "user" + std::to_string(thread / 2 % 2); }, -1);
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
  auto d = c->take_budget("user0", later);
  ASSERT_TRUE(d && d->allowed);
  auto left = c->budget_left(later);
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
TEST_P(StoreTest, TheNextLeaseIsTakenAheadAndGivenBackOnStop) {
  const StoreConfig cfg = leased(1000);
  auto spend = [](Store& s, int calls, int64_t now) {
    for (int i = 0; i < calls; ++i) {
      auto d = s.take_budget("user0", now);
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
      auto left = a->budget_left(now);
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
TEST_P(StoreTest, ABusyInstanceLeasesASecondsWorthOfCalls) {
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
    const StoreConfig cfg = leased(c.budget);
    auto a = instance(cfg);
    auto spend = [&](int calls, int64_t at) {
      for (int i = 0; i < calls; ++i) {
        auto d = a->take_budget("user0", at);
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
TEST_P(StoreTest, CallsGivenBackAfterTheBudgetIsSpentAreFound) {
  const StoreConfig cfg = leased(100);
  auto a = instance(cfg), b = instance(cfg);
  ASSERT_TRUE(a->take_budget("user0", kNow).value().allowed);  // a holds 31 more
  int on_b = 0;
  for (;;) {
    auto d = b->take_budget("user0", kNow);
    ASSERT_TRUE(d);
    if (!d->allowed) break;
    ++on_b;
  }
  EXPECT_EQ(on_b, 100 - 32);
  a.reset();  // gives back 31
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool allowed = false;
  while (!allowed && std::chrono::steady_clock::now() < until) {
    auto d = b->take_budget("user0", kNow);
    ASSERT_TRUE(d);
    allowed = d->allowed;
    if (!allowed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(allowed);
  for (on_b = 1;; ++on_b) {
    auto d = b->take_budget("user0", kNow);
    ASSERT_TRUE(d);
    if (!d->allowed) break;
  }
  EXPECT_EQ(on_b, 31);
  EXPECT_EQ(used_in(*b, kNow), 100);
}

TEST_P(StoreTest, ConsentsAreKept) {
  auto store = instance();
  ASSERT_TRUE(store->record_consent("61834412@N05", "2026-06-29", kNow));
  ASSERT_TRUE(
      store->record_consent("21098765@N02", "it's \"quoted\"; DROP TABLE consents", kNow + 1));
  auto all = store->consents();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(std::get<1>(all->at(0)), "2026-06-29");
  EXPECT_EQ(std::get<1>(all->at(1)), "it's \"quoted\"; DROP TABLE consents");
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace tessary::service
