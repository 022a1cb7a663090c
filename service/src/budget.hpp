// The key's hourly call budget as arithmetic: given what the window has handed out, what each
// member has used of it and the calls asking now, which are allowed and how much is taken from
// the shared count. No database, no clock, no threads: BudgetLedger reads the counts in a
// transaction, asks here, and writes back what was decided.
//
// While plenty is left (a quarter of the budget or more) calls come in leases of several at once.
// Below that, every call is weighed on its own: a member who already had an equal share of the
// window waits, so one large backup cannot take what is left from everyone else. Sign-ins are
// held to a share too but do not count as a member, so they never halve a lone member's part.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tessary::service {

struct BudgetConfig {
  int64_t budget = 3600;  // Flickr calls per window for the whole key
  int64_t budget_window_s = 3600;
  // The fewest calls an instance takes from the shared count at once; a busy instance takes as
  // many as it spent in the last second, up to a sixteenth of the budget.
  int64_t budget_lease = 32;
};

// Whom a sign-in's calls are counted against before anyone is signed in: no Flickr member id
// has this form. Sign-ins are held to a member's part of a short budget, but they are not a
// member whose presence halves everyone else's part.
inline constexpr const char* kSignInUser = "(sign-in)";

// Calls used of a window, by member.
using BudgetShares = std::map<std::string, int64_t>;

// The outcome of one batch of asks.
struct BudgetGrant {
  // The budget runs short and the members' shares are needed: read them and decide again.
  bool needs_shares = false;
  std::vector<bool> allowed;  // one per ask, in order
  int64_t taken = 0;          // to add to the window's shared count
  int64_t in_hand = 0;        // what the last lease taken has left after the batch
  bool whole = false;         // that lease was a full one: the budget is not running short
  bool spent = false;         // the whole window is handed out
  BudgetShares granted;       // calls allowed, by member
};

// The fewest calls left that are still not short: leases come only from above it.
int64_t plenty_of(int64_t budget);

// The calls of the next lease while the budget is not running short: `pace` (what this instance
// spent in its last full second) but at least `budget_lease` and at most a sixteenth of the
// budget, so what a crashed instance takes with it stays a small part of the window.
int64_t lease_size(int64_t pace, const BudgetConfig& cfg);

// Decides `users`' asks, one after the other, against a window of which `used` calls are handed
// out. `shares` is the members' use of the window when it has been read, else null; when the
// budget turns out short without it, the answer only says `needs_shares`. `size` is the lease
// to take while plenty is left.
BudgetGrant decide_budget(int64_t used, const BudgetShares* shares,
                          const std::vector<std::string>& users, int64_t size,
                          const BudgetConfig& cfg);

// The lease to take ahead while callers spend the current one, with `used` handed out: `size`
// while plenty is left above it, nothing when less than a full lease would be (short of the
// budget, each call is weighed against the members' shares when it is made).
int64_t lease_ahead(int64_t used, int64_t size, const BudgetConfig& cfg);

}  // namespace tessary::service
