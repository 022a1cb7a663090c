// What the service keeps: refresh-token families, the terms acceptances reported to it and the
// key's hourly call budget. One schema for SQLite and PostgreSQL, brought up to date by
// numbered migrations when the service starts. Every method is at most one transaction; safe
// from any thread and from several instances on one PostgreSQL database.
//
// The budget is shared through one count per window in the database, which only ever grows by
// what an instance takes out of it, so all instances together never exceed it. While plenty is
// left an instance takes a lease of several calls in one transaction and hands them out from
// memory; what a lease has left goes back to the shared count when the instance stops (a
// crashed instance's lease is lost for the rest of the window only). A busy instance's leases
// last about a second at its pace, and the next one is taken on a thread of its own while the
// callers spend the second half of the current one, so a call waits for the database only when
// the budget runs short. Once less than a quarter is left, every call is weighed on its own, with
// each member held to a fair share; the calls that queue while one transaction runs are decided
// together in the next. Once the whole budget is spent, calls are refused from memory while that
// thread looks once a second for calls given back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/db.hpp"
#include "service/tokens.hpp"
#include "util/result.hpp"

namespace tessary::service {

struct StoreConfig {
  int64_t access_ttl_s = 900;
  int64_t refresh_ttl_s = 60 * 24 * 3600;  // an unused refresh token lapses after this
  int64_t refresh_grace_s = 10;            // a just-rotated token still answers the same pair
  int64_t budget = 3600;                   // Flickr calls per window for the whole key
  int64_t budget_window_s = 3600;
  // The fewest calls an instance takes from the shared count at once; a busy instance takes as
  // many as it spent in the last second, up to a sixteenth of the budget.
  int64_t budget_lease = 32;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// The outcome of a renewal: a pair, or the error to answer with 401.
struct Renewal {
  std::optional<TokenPair> pair;
  std::string error;  // "invalid_refresh_token", "refresh_token_reused"
};

// Whom a sign-in's calls are counted against before anyone is signed in: no Flickr member id
// has this form. Sign-ins are held to a member's part of a short budget, but they are not a
// member whose presence halves everyone else's part.
inline constexpr const char* kSignInUser = "(sign-in)";

// Whether a Flickr call may go out now; when not, how long until the budget frees.
struct BudgetDecision {
  bool allowed = false;
  int64_t retry_after_s = 0;
};

class Store {
 public:
  Store(std::unique_ptr<Db> db, TokenKey key, StoreConfig cfg);
  // Returns what the lease has left to the shared count.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates or upgrades the schema; safe when several instances start together.
  Status migrate();
  int schema_version();

  // A new family for a member who just signed in, with its first pair.
  Result<TokenPair> start_family(const std::string& user, int64_t now);
  Result<Renewal> renew(const std::string& refresh_token, int64_t now);

  // Ends every family at once: their refresh tokens renew nothing any more. For a relay whose
  // key was taken away, so that no session it issued outlives the key.
  Status end_all_families(int64_t now);

  Status record_consent(const std::string& user, const std::string& version, int64_t now);
  // (user, version, at) in the order they were recorded.
  Result<std::vector<std::tuple<std::string, std::string, int64_t>>> consents();

  // Takes one call from the budget for `user`, or answers how long to wait.
  Result<BudgetDecision> take_budget(const std::string& user, int64_t now);
  // Calls left in the window of `now`: the shared count's rest plus this instance's lease.
  Result<int64_t> budget_left(int64_t now);
  // Gives the unused calls of this instance's lease back to the shared count.
  Status return_lease();

  Db& db() { return *db_; }
  const TokenKey& key() const { return key_; }
  const StoreConfig& config() const { return cfg_; }

 private:
  TokenPair pair_for(const std::string& user, const std::string& family,
                     const std::string& refresh_token, int64_t access_expires) const;

  // The calls of the lease and the members' use of them not yet written to budget_users; in
  // `budget_mutex_`'s care.
  struct Lease {
    int64_t window = -1;
    int64_t left = 0;
    std::map<std::string, int64_t> unwritten;
    bool spent = false;  // the whole window was seen spent: refused without asking
    bool whole = false;  // granted in full: the budget is not running short
  };
  Status write_use(int64_t window, const std::map<std::string, int64_t>& use);
  // The calls of the next lease while the budget is not running short: a second's worth at
  // this instance's pace, at least `budget_lease`. With budget_mutex_ held.
  int64_t lease_size() const;
  // Starts `refiller_` if it is not running and wakes it. With budget_mutex_ held.
  void wake_refiller();
  // One call from the lease in hand; wakes the refiller once half of the lease is spent. With
  // budget_mutex_ held.
  void spend_lease(const std::string& user);
  // A call that found the lease empty, waiting for its decision.
  struct Ask {
    std::string user;
    bool decided = false;
    bool allowed = false;
    std::string failure;  // the database failed
  };
  // Decides every call in `asks_`: from the lease in hand while it lasts, the rest together in
  // one transaction, as one after the other, so that while the budget runs short and each call
  // is weighed on its own, the callers who queued meanwhile share one round of the database.
  // Called with `lock` on budget_mutex_, which is released during the transaction.
  void decide_asks(std::unique_lock<std::mutex>& lock);
  // On `refiller_`: takes the next lease while callers spend the rest of this one, so that a
  // caller waits for the database only when the budget runs short or the lease runs out first;
  // while the window is spent, looks once a second for calls another instance gave back.
  void refill_loop();

  std::unique_ptr<Db> db_;
  TokenKey key_;
  StoreConfig cfg_;
  std::mutex budget_mutex_;
  Lease lease_;
  // budget_mutex_ guards these too.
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
