#include "service/budget_ledger.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace tessary::service {

namespace {

// The calls of `window` handed out to all instances so far. Inside a transaction.
Result<int64_t> window_used(Db& db, int64_t window) {
  auto total = db.query("SELECT used FROM budget_windows WHERE window_start = $1", {window});
  if (!total) return total.failure();
  return total->empty() ? 0 : as_int(total->front()[0]);
}

// Hands `calls` more of `window` to this instance. Inside a transaction.
Status hand_out(Db& db, int64_t window, int64_t calls) {
  if (auto r = db.query("INSERT INTO budget_windows (window_start, used) VALUES ($1, $2) "
                        "ON CONFLICT (window_start) DO UPDATE "
                        "SET used = budget_windows.used + $2",
                        {window, calls});
      !r)
    return r.failure();
  return {};
}

// The members' use of `window`. Inside a transaction.
Result<BudgetShares> window_shares(Db& db, int64_t window) {
  auto rows =
      db.query("SELECT user_nsid, used FROM budget_users WHERE window_start = $1", {window});
  if (!rows) return rows.failure();
  BudgetShares shares;
  for (const auto& row : *rows) shares[row[0].value_or("")] += as_int(row[1]);
  return shares;
}

}  // namespace

BudgetLedger::BudgetLedger(Db& db, BudgetConfig cfg) : db_(db), cfg_(cfg) {}

BudgetLedger::~BudgetLedger() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  refill_cv_.notify_all();
  if (refiller_.joinable()) refiller_.join();
  if (auto s = return_lease(); !s)
    std::cerr << "tessary-service: the budget lease was not returned: " << s.error() << "\n";
}

// Writes the members' use of lease calls to budget_users. Inside a transaction; the counts are
// forgotten only once that transaction commits.
Status BudgetLedger::write_use(int64_t window, const BudgetShares& use) {
  for (const auto& [user, n] : use)
    if (auto r = db_.query("INSERT INTO budget_users (window_start, user_nsid, used) "
                           "VALUES ($1, $2, $3) ON CONFLICT (window_start, user_nsid) DO UPDATE "
                           "SET used = budget_users.used + $3",
                           {window, user, n});
        !r)
      return r.failure();
  return {};
}

int64_t BudgetLedger::next_lease_size() const {
  return lease_size(pace_before_, cfg_);
}

void BudgetLedger::wake_refiller() {
  if (!refiller_.joinable()) refiller_ = std::thread([this] { refill_loop(); });
  refill_cv_.notify_all();
}

void BudgetLedger::spend_lease(const std::string& user) {
  --lease_.left;
  ++lease_.unwritten[user];
  if (lease_.whole && !refill_wanted_ && lease_.left <= next_lease_size() / 2) {
    refill_wanted_ = true;
    wake_refiller();
  }
}

Result<BudgetDecision> BudgetLedger::take(const std::string& user, int64_t now) {
  const int64_t window = std::max<int64_t>(1, cfg_.budget_window_s);
  const int64_t start = now - now % window;
  BudgetDecision out;
  out.retry_after_s = std::max<int64_t>(1, start + window - now);
  std::unique_lock lock(mutex_);
  // The lease being taken ahead will serve: wait for it rather than take one more.
  refill_cv_.wait(lock, [&] { return !refilling_ || lease_.left > 0; });
  // An ended window's lease lapses.
  if (lease_.window != start) lease_ = Lease{start, 0, {}, false, false};
  if (lease_.spent) return out;  // until the refiller finds calls given back
  if (now != pace_second_) {
    pace_before_ = now == pace_second_ + 1 ? pace_now_ : 0;
    pace_second_ = now;
    pace_now_ = 0;
  }
  if (lease_.left > 0) {
    spend_lease(user);
    ++pace_now_;
    out.allowed = true;
    return out;
  }
  // The database decides. One caller at a time runs the transaction, for itself and for every
  // caller that queued behind it; the others wait for their answers.
  Ask ask;
  ask.user = user;
  asks_.push_back(&ask);
  while (!ask.decided) {
    if (!deciding_ && !refilling_)
      decide_asks(lock);
    else
      refill_cv_.wait(lock);
  }
  if (!ask.failure.empty()) return err(ask.failure);
  if (ask.allowed) {
    ++pace_now_;
    out.allowed = true;
  }
  return out;
}

void BudgetLedger::decide_asks(std::unique_lock<std::mutex>& lock) {
  std::vector<Ask*> batch;
  for (Ask* ask : asks_) {
    if (lease_.left > 0) {
      spend_lease(ask->user);
      ask->allowed = ask->decided = true;
    } else if (lease_.spent) {
      ask->decided = true;  // refused
    } else {
      batch.push_back(ask);
    }
  }
  asks_.clear();
  if (batch.empty()) {
    refill_cv_.notify_all();
    return;
  }
  const int64_t start = lease_.window, size = next_lease_size();
  const bool sweep = swept_window_ != start;
  BudgetShares unwritten;
  unwritten.swap(lease_.unwritten);
  std::vector<std::string> users;
  for (const Ask* ask : batch) users.push_back(ask->user);
  deciding_ = true;
  lock.unlock();

  auto grant = decide_in_database(start, sweep, unwritten, users, size);

  lock.lock();
  deciding_ = false;
  if (!grant) {
    // Written with the next transaction instead.
    if (lease_.window == start)
      for (const auto& [user, n] : unwritten) lease_.unwritten[user] += n;
    for (Ask* ask : batch) {
      ask->failure = grant.error();
      ask->decided = true;
    }
  } else {
    if (sweep) swept_window_ = start;
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->allowed = grant->allowed[i];
      batch[i]->decided = true;
    }
    if (lease_.window == start) {
      lease_.left += grant->in_hand;
      lease_.whole = grant->whole;
      // When the whole window is gone, the callers after these are refused from memory; the
      // refiller finds calls another instance gives back.
      if (grant->spent) {
        lease_.spent = true;
        wake_refiller();
      }
    }
  }
  refill_cv_.notify_all();
}

Result<BudgetGrant> BudgetLedger::decide_in_database(int64_t window, bool sweep,
                                                     const BudgetShares& unwritten,
                                                     const std::vector<std::string>& users,
                                                     int64_t size) {
  BudgetGrant grant;
  Status s = db_.transaction([&]() -> Status {
    // Windows that have ended are of no use any more; once a window, not on every call.
    if (sweep) {
      if (auto r = db_.query("DELETE FROM budget_windows WHERE window_start < $1", {window}); !r)
        return r.failure();
      if (auto r = db_.query("DELETE FROM budget_users WHERE window_start < $1", {window}); !r)
        return r.failure();
    }
    if (Status w = write_use(window, unwritten); !w) return w;
    auto used = window_used(db_, window);
    if (!used) return used.failure();
    grant = decide_budget(*used, nullptr, users, size, cfg_);
    if (grant.needs_shares) {
      // Running short: read once, only now, what each member has had of the window.
      auto shares = window_shares(db_, window);
      if (!shares) return shares.failure();
      grant = decide_budget(*used, &*shares, users, size, cfg_);
    }
    if (grant.taken > 0)
      if (Status h = hand_out(db_, window, grant.taken); !h) return h;
    return write_use(window, grant.granted);
  });
  if (!s) return s.failure();
  return grant;
}

void BudgetLedger::refill_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    refill_cv_.wait(lock, [&] { return closing_ || refill_wanted_ || lease_.spent; });
    if (closing_) return;
    if (lease_.spent) {
      // An instance that stops gives back what its lease had left; one look a second, which no
      // caller waits for.
      const int64_t start = lease_.window;
      if (refill_cv_.wait_for(lock, std::chrono::seconds(1),
                              [&] { return closing_ || !lease_.spent || lease_.window != start; }))
        continue;
      lock.unlock();
      auto used = window_used(db_, start);
      lock.lock();
      if (!used)
        std::cerr << "tessary-service: looking for budget given back: " << used.error() << "\n";
      else if (*used < cfg_.budget && lease_.window == start)
        lease_.spent = false;
      continue;
    }
    refill_wanted_ = false;
    // A caller may have taken a lease of its own meanwhile (or be taking one), or the budget
    // run short.
    if (!lease_.whole || lease_.left > next_lease_size() / 2 || lease_.window < 0 || deciding_)
      continue;
    const int64_t start = lease_.window, size = next_lease_size();
    BudgetShares use;
    use.swap(lease_.unwritten);
    refilling_ = true;
    lock.unlock();
    int64_t granted = 0;
    Status s = db_.transaction([&]() -> Status {
      granted = 0;
      if (Status w = write_use(start, use); !w) return w;
      auto used = window_used(db_, start);
      if (!used) return used.failure();
      const int64_t take = lease_ahead(*used, size, cfg_);
      if (take == 0) return {};
      if (Status h = hand_out(db_, start, take); !h) return h;
      granted = take;
      return {};
    });
    lock.lock();
    refilling_ = false;
    if (!s) {
      std::cerr << "tessary-service: taking the next budget lease: " << s.error() << "\n";
      // Written with the next transaction instead.
      if (lease_.window == start)
        for (const auto& [user, n] : use) lease_.unwritten[user] += n;
    } else if (lease_.window == start) {
      lease_.left += granted;
      lease_.whole = granted > 0;
    }
    refill_cv_.notify_all();
  }
}

Result<int64_t> BudgetLedger::left(int64_t now) {
  const int64_t window = std::max<int64_t>(1, cfg_.budget_window_s);
  const int64_t start = now - now % window;
  auto used = window_used(db_, start);
  if (!used) return used.failure();
  std::lock_guard lock(mutex_);
  return std::max<int64_t>(0, cfg_.budget - *used) + (lease_.window == start ? lease_.left : 0);
}

Status BudgetLedger::return_lease() {
  std::unique_lock lock(mutex_);
  // A lease still being taken is given back with this one.
  refill_cv_.wait(lock, [&] { return !refilling_ && !deciding_; });
  if (lease_.window < 0 || (lease_.left == 0 && lease_.unwritten.empty())) return {};
  Status s = db_.transaction([&]() -> Status {
    if (Status w = write_use(lease_.window, lease_.unwritten); !w) return w;
    if (auto r = db_.query("UPDATE budget_windows SET used = used - $1 WHERE window_start = $2",
                           {lease_.left, lease_.window});
        !r)
      return r.failure();
    return {};
  });
  if (s) lease_ = Lease{};
  return s;
}

}  // namespace tessary::service
