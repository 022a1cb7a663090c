/*
 * Serves a batch of asks in order from a running lease. When that lease is empty, the next is
 * sized from what `used` and the batch's own takings leave of the budget. The result depends on
 * the arguments alone, so a caller can drop an answer and decide the same batch again.
 */
#include "service/budget.hpp"

#include <algorithm>

namespace tessary::service {

namespace {

// Below this share of the budget left, each member is held to an equal part of the window.
constexpr int64_t kShortNumerator = 1, kShortDenominator = 4;

int64_t least_lease(const BudgetConfig& cfg) {
  return std::max<int64_t>(1, cfg.budget_lease);
}

}  // namespace

int64_t plenty_of(int64_t budget) {
  return (budget * kShortNumerator + kShortDenominator - 1) / kShortDenominator;
}

int64_t lease_size(int64_t pace, const BudgetConfig& cfg) {
  const int64_t least = least_lease(cfg);
  // The inner max keeps the upper bound from falling below the lower, as std::clamp requires: a
  // budget of 100 gives 100 / 16 = 6, under a least lease of 32.
  return std::clamp(pace, least, std::max(least, cfg.budget / 16));
}

BudgetGrant decide_budget(int64_t used, const BudgetShares* shares,
                          const std::vector<std::string>& users, int64_t size,
                          const BudgetConfig& cfg) {
  BudgetGrant out;
  out.allowed.assign(users.size(), false);
  // The members' use so far, with this batch's calls added as they are allowed.
  BudgetShares use = shares ? *shares : BudgetShares{};
  const int64_t plenty = plenty_of(cfg.budget);
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string& user = users[i];
    if (out.in_hand == 0) {
      const int64_t left = cfg.budget - (used + out.taken);
      if (left <= 0) {
        out.spent = true;
        continue;
      }
      int64_t take = std::max<int64_t>(1, std::min(size, left - plenty));
      if (left * kShortDenominator < cfg.budget * kShortNumerator) {
        if (!shares) {
          // A fresh grant drops what this batch was allowed so far, so the second pass, with
          // shares, starts from the first ask.
          BudgetGrant ask_again;
          ask_again.needs_shares = true;
          return ask_again;
        }
        int64_t members = 1;
        for (const auto& [member, n] : use)
          members += member != user && member != kSignInUser && n > 0;
        // With 3600 calls and three members, one who has used 1200 is refused; later asks are
        // still weighed.
        if (use[user] >= std::max<int64_t>(1, cfg.budget / members)) continue;
        take = 1;
      }
      out.taken += take;
      out.in_hand = take;
      out.whole = take >= least_lease(cfg);
    }
    --out.in_hand;
    out.allowed[i] = true;
    ++out.granted[user];
    ++use[user];
  }
  return out;
}

int64_t lease_ahead(int64_t used, int64_t size, const BudgetConfig& cfg) {
  const int64_t take = std::min(size, cfg.budget - used - plenty_of(cfg.budget));
  return take < least_lease(cfg) ? 0 : take;
}

}  // namespace tessary::service
