// The key's call budget as the service instances share it. One count per window in the database
// only ever grows by what an instance takes out of it, so all instances together never exceed it.
// While plenty is left an instance takes a lease of several calls in one transaction and hands
// them out from memory; what a lease has left goes back to the shared count when the instance
// stops (a crashed instance's lease is lost for the rest of the window only). A busy instance's
// leases last about a second at its pace, and the next one is taken on a thread of its own while
// the callers spend the second half of the current one, so a call waits for the database only
// when the budget runs short. Then every call is weighed on its own (budget.hpp decides); the
// calls that queue while one transaction runs are decided together in the next. Once the whole
// budget is spent, calls are refused from memory while that thread looks once a second for calls
// given back. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/budget.hpp"
#include "service/db.hpp"
#include "util/result.hpp"

namespace tessary::service {

// Whether a Flickr call may go out now; when not, how long until the budget frees.
struct BudgetDecision {
  bool allowed = false;
  int64_t retry_after_s = 0;
};

class BudgetLedger {
 public:
  // `db` outlives the ledger and holds the schema's budget tables.
  BudgetLedger(Db& db, BudgetConfig cfg);
  // Returns what the lease has left to the shared count.
  ~BudgetLedger();
  BudgetLedger(const BudgetLedger&) = delete;
  BudgetLedger& operator=(const BudgetLedger&) = delete;

  // Takes one call from the budget for `user`, or answers how long to wait.
  Result<BudgetDecision> take(const std::string& user, int64_t now);
  // Calls left in the window of `now`: the shared count's rest plus this instance's lease.
  Result<int64_t> left(int64_t now);
  // Gives the unused calls of this instance's lease back to the shared count.
  Status return_lease();

 private:
  // The calls of the lease and the members' use of them not yet written to budget_users; in
  // `mutex_`'s care.
  struct Lease {
    int64_t window = -1;
    int64_t left = 0;
    BudgetShares unwritten;
    bool spent = false;  // the whole window was seen spent: refused without asking
    bool whole = false;  // granted in full: the budget is not running short
  };
  // A call that found the lease empty, waiting for its decision.
  struct Ask {
    std::string user;
    bool decided = false;
    bool allowed = false;
    std::string failure;  // the database failed
  };

  Status write_use(int64_t window, const BudgetShares& use);
  // The calls of the next lease at this instance's pace. With mutex_ held.
  int64_t next_lease_size() const;
  // Starts `refiller_` if it is not running and wakes it. With mutex_ held.
  void wake_refiller();
  // One call from the lease in hand; wakes the refiller once half of the lease is spent. With
  // mutex_ held.
  void spend_lease(const std::string& user);
  // Decides every call in `asks_`: from the lease in hand while it lasts, the rest together in
  // one transaction, so that while the budget runs short and each call is weighed on its own,
  // the callers who queued meanwhile share one round of the database. Called with `lock` on
  // mutex_, which is released during the transaction.
  void decide_asks(std::unique_lock<std::mutex>& lock);
  // The transaction of decide_asks(): writes `unwritten`, decides `users`' asks against the
  // window's counts and takes what they were granted from the shared count.
  Result<BudgetGrant> decide_in_database(int64_t window, bool sweep, const BudgetShares& unwritten,
                                         const std::vector<std::string>& users, int64_t size);
  // On `refiller_`: takes the next lease while callers spend the rest of this one, so that a
  // caller waits for the database only when the budget runs short or the lease runs out first;
  // while the window is spent, looks once a second for calls another instance gave back.
  void refill_loop();

  Db& db_;
  const BudgetConfig cfg_;
  std::mutex mutex_;
  Lease lease_;
  // mutex_ guards these too.
  std::condition_variable refill_cv_;
  bool refill_wanted_ = false;  // half the lease is spent: the refiller is asked for the next
  bool refilling_ = false;      // its transaction is running, the mutex released
  bool closing_ = false;
  std::vector<Ask*> asks_;  // waiting for the next decide_asks()
  bool deciding_ = false;   // decide_asks()'s transaction is running, the mutex released
  // Calls allowed in the second `pace_second_` of the callers' clock, and in the one before it.
  int64_t pace_second_ = 0, pace_now_ = 0, pace_before_ = 0;
  int64_t swept_window_ = -1;  // ended windows' rows were deleted when this one began
  std::thread refiller_;       // started with the first lease taken ahead
};

}  // namespace tessary::service
