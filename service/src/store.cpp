#include "service/store.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <tuple>

namespace tessary::service {

namespace {

// Each entry is one step of the schema; a database records the steps it has taken. Types are
// the common ground of SQLite and PostgreSQL.
const std::vector<std::vector<std::string>> kMigrations = {
    {
        "CREATE TABLE families (id TEXT PRIMARY KEY, user_nsid TEXT NOT NULL, "
        "created_at BIGINT NOT NULL, revoked_at BIGINT)",
        "CREATE TABLE refresh_tokens (hash TEXT PRIMARY KEY, "
        "family_id TEXT NOT NULL REFERENCES families(id), created_at BIGINT NOT NULL, "
        "rotated_at BIGINT, successor_access_expires BIGINT)",
        "CREATE INDEX refresh_tokens_family ON refresh_tokens (family_id)",
        "CREATE TABLE consents (user_nsid TEXT NOT NULL, version TEXT NOT NULL, "
        "accepted_at BIGINT NOT NULL)",
        "CREATE INDEX consents_user ON consents (user_nsid)",
        "CREATE TABLE budget_windows (window_start BIGINT PRIMARY KEY, used BIGINT NOT NULL)",
        "CREATE TABLE budget_users (window_start BIGINT NOT NULL, user_nsid TEXT NOT NULL, "
        "used BIGINT NOT NULL, PRIMARY KEY (window_start, user_nsid))",
    },
};

// Below this share of the budget left, each member is held to an equal part of the window.
constexpr int64_t kShortNumerator = 1, kShortDenominator = 4;

// The fewest calls left that are still not short: leases come only from above it.
int64_t plenty_of(int64_t budget) {
  return (budget * kShortNumerator + kShortDenominator - 1) / kShortDenominator;
}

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

}  // namespace

Store::Store(std::unique_ptr<Db> db, TokenKey key, StoreConfig cfg)
    : db_(std::move(db)), key_(std::move(key)), cfg_(cfg) {}

Status Store::migrate() {
  // Inside the transaction, so instances starting together take turns (PostgreSQL's
  // CREATE TABLE IF NOT EXISTS is not safe against a concurrent twin).
  return db_->transaction([&]() -> Status {
    if (auto r = db_->query("CREATE TABLE IF NOT EXISTS schema_migrations "
                            "(version BIGINT PRIMARY KEY, applied_at BIGINT NOT NULL)");
        !r)
      return r.failure();
    auto have = db_->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!have) return have.failure();
    const int64_t current = have->empty() ? 0 : as_int((*have)[0][0]);
    for (size_t step = static_cast<size_t>(current); step < kMigrations.size(); ++step) {
      for (const auto& sql : kMigrations[step])
        if (auto r = db_->query(sql); !r) return r.failure();
      if (auto r = db_->query(
              "INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)",
              {static_cast<int64_t>(step + 1), static_cast<int64_t>(std::time(nullptr))});
          !r)
        return r.failure();
    }
    return {};
  });
}

int Store::schema_version() {
  auto have = db_->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  return have && !have->empty() ? static_cast<int>(as_int((*have)[0][0])) : 0;
}

TokenPair Store::pair_for(const std::string& user, const std::string& family,
                          const std::string& refresh_token, int64_t access_expires) const {
  return TokenPair{key_.sign_access(AccessClaims{user, family, access_expires}), refresh_token};
}

Result<TokenPair> Store::start_family(const std::string& user, int64_t now) {
  const std::string family = random_token().substr(5), refresh = random_token();
  Status s = db_->transaction([&]() -> Status {
    if (auto r = db_->query("INSERT INTO families (id, user_nsid, created_at, revoked_at) VALUES "
                            "($1, $2, $3, NULL)",
                            {family, user, now});
        !r)
      return r.failure();
    if (auto r = db_->query("INSERT INTO refresh_tokens (hash, family_id, created_at) "
                            "VALUES ($1, $2, $3)",
                            {token_hash(refresh), family, now});
        !r)
      return r.failure();
    return {};
  });
  if (!s) return s.failure();
  return pair_for(user, family, refresh, now + cfg_.access_ttl_s);
}

Result<Renewal> Store::renew(const std::string& refresh_token, int64_t now) {
  Renewal out;
  Status s = db_->transaction([&]() -> Status {
    auto rows = db_->query(
        "SELECT t.family_id, f.user_nsid, t.created_at, t.rotated_at, "
        "t.successor_access_expires, f.revoked_at "
        "FROM refresh_tokens t JOIN families f ON f.id = t.family_id WHERE t.hash = $1",
        {token_hash(refresh_token)});
    if (!rows) return rows.failure();
    if (rows->empty()) {
      out.error = "invalid_refresh_token";
      return {};
    }
    const SqlRow& row = rows->front();
    const std::string family = row[0].value_or(""), user = row[1].value_or("");
    const int64_t created = as_int(row[2]);
    if (row[5] || now - created > cfg_.refresh_ttl_s) {
      out.error = "invalid_refresh_token";
      return {};
    }
    const std::string next = key_.successor(refresh_token);
    if (row[3]) {
      // Rotated already. Within the grace period this is a renewal racing the one that rotated
      // it: the same successor and the same access token. Later it is a replay of a stolen or
      // leaked token, and the whole family ends.
      if (now - as_int(*row[3]) <= cfg_.refresh_grace_s) {
        out.pair = pair_for(user, family, next, as_int(row[4]));
        return {};
      }
      if (auto r = db_->query("UPDATE families SET revoked_at = $1 WHERE id = $2", {now, family});
          !r)
        return r.failure();
      out.error = "refresh_token_reused";
      return {};
    }
    const int64_t expires = now + cfg_.access_ttl_s;
    if (auto r = db_->query("UPDATE refresh_tokens SET rotated_at = $1, "
                            "successor_access_expires = $2 WHERE hash = $3",
                            {now, expires, token_hash(refresh_token)});
        !r)
      return r.failure();
    if (auto r = db_->query("INSERT INTO refresh_tokens (hash, family_id, created_at) "
                            "VALUES ($1, $2, $3)",
                            {token_hash(next), family, now});
        !r)
      return r.failure();
    out.pair = pair_for(user, family, next, expires);
    return {};
  });
  if (!s) return s.failure();
  return out;
}

Status Store::end_all_families(int64_t now) {
  auto r = db_->query("UPDATE families SET revoked_at = $1 WHERE revoked_at IS NULL", {now});
  if (!r) return r.failure();
  return {};
}

Status Store::record_consent(const std::string& user, const std::string& version, int64_t now) {
  auto r = db_->query("INSERT INTO consents (user_nsid, version, accepted_at) VALUES ($1, $2, $3)",
                      {user, version, now});
  if (!r) return r.failure();
  return {};
}

Result<std::vector<std::tuple<std::string, std::string, int64_t>>> Store::consents() {
  auto rows =
      db_->query("SELECT user_nsid, version, accepted_at FROM consents ORDER BY accepted_at");
  if (!rows) return rows.failure();
  std::vector<std::tuple<std::string, std::string, int64_t>> out;
  for (const auto& r : *rows) out.emplace_back(r[0].value_or(""), r[1].value_or(""), as_int(r[2]));
  return out;
}

Store::~Store() {
  {
    std::lock_guard lock(budget_mutex_);
    closing_ = true;
  }
  refill_cv_.notify_all();
  if (refiller_.joinable()) refiller_.join();
  if (auto s = return_lease(); !s)
    std::cerr << "tessary-service: the budget lease was not returned: " << s.error() << "\n";
}

// Writes the members' use of lease calls to budget_users. Inside a transaction, with
// budget_mutex_ held; the counts are forgotten only once that transaction commits.
Status Store::write_use(int64_t window, const std::map<std::string, int64_t>& use) {
  for (const auto& [user, n] : use)
    if (auto r = db_->query("INSERT INTO budget_users (window_start, user_nsid, used) "
                            "VALUES ($1, $2, $3) ON CONFLICT (window_start, user_nsid) DO UPDATE "
                            "SET used = budget_users.used + $3",
                            {window, user, n});
        !r)
      return r.failure();
  return {};
}

int64_t Store::lease_size() const {
  const int64_t least = std::max<int64_t>(1, cfg_.budget_lease);
  // Capped, so that what a crashed instance takes with it, and what one instance holds while
  // the others run short, stays a small part of the window.
  return std::clamp(pace_before_, least, std::max(least, cfg_.budget / 16));
}

void Store::wake_refiller() {
  if (!refiller_.joinable()) refiller_ = std::thread([this] { refill_loop(); });
  refill_cv_.notify_all();
}

void Store::spend_lease(const std::string& user) {
  --lease_.left;
  ++lease_.unwritten[user];
  if (lease_.whole && !refill_wanted_ && lease_.left <= lease_size() / 2) {
    refill_wanted_ = true;
    wake_refiller();
  }
}

Result<BudgetDecision> Store::take_budget(const std::string& user, int64_t now) {
  const int64_t window = std::max<int64_t>(1, cfg_.budget_window_s);
  const int64_t start = now - now % window;
  BudgetDecision out;
  out.retry_after_s = std::max<int64_t>(1, start + window - now);
  std::unique_lock lock(budget_mutex_);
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

void Store::decide_asks(std::unique_lock<std::mutex>& lock) {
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
  const int64_t start = lease_.window, size = lease_size();
  const bool sweep = swept_window_ != start;
  std::map<std::string, int64_t> unwritten;
  unwritten.swap(lease_.unwritten);
  deciding_ = true;
  lock.unlock();

  std::vector<bool> allowed;
  int64_t in_hand = 0;  // what the lease taken last has left after the batch
  bool whole = false, spent = false;
  Status s = db_->transaction([&]() -> Status {
    allowed.assign(batch.size(), false);
    in_hand = 0;
    whole = spent = false;
    // Windows that have ended are of no use any more; once a window, not on every call.
    if (sweep) {
      if (auto r = db_->query("DELETE FROM budget_windows WHERE window_start < $1", {start}); !r)
        return r.failure();
      if (auto r = db_->query("DELETE FROM budget_users WHERE window_start < $1", {start}); !r)
        return r.failure();
    }
    if (Status w = write_use(start, unwritten); !w) return w;
    auto used = window_used(*db_, start);
    if (!used) return used.failure();
    const int64_t plenty = plenty_of(cfg_.budget);
    int64_t taken = 0;                       // added to the shared count here
    std::map<std::string, int64_t> granted;  // by member, written at the end
    std::map<std::string, int64_t> shares;   // the members' use of the window, once read
    bool have_shares = false;
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string& user = batch[i]->user;
      if (in_hand == 0) {
        const int64_t left = cfg_.budget - (*used + taken);
        if (left <= 0) {
          spent = true;
          continue;
        }
        int64_t take = std::max<int64_t>(1, std::min(size, left - plenty));
        if (left * kShortDenominator < cfg_.budget * kShortNumerator) {
          // Running short: a member who already had an equal share of the window waits, so
          // one large backup cannot take what is left from everyone else.
          if (!have_shares) {
            auto rows = db_->query(
                "SELECT user_nsid, used FROM budget_users WHERE window_start = $1", {start});
            if (!rows) return rows.failure();
            for (const auto& row : *rows) shares[row[0].value_or("")] += as_int(row[1]);
            have_shares = true;
          }
          int64_t members = 1;
          for (const auto& [member, n] : shares)
            members += member != user && member != kSignInUser && n > 0;
          if (shares[user] >= std::max<int64_t>(1, cfg_.budget / members)) continue;
          take = 1;
        }
        taken += take;
        in_hand = take;
        whole = take >= std::max<int64_t>(1, cfg_.budget_lease);
      }
      --in_hand;
      allowed[i] = true;
      ++granted[user];
      ++shares[user];
    }
    if (taken > 0)
      if (Status h = hand_out(*db_, start, taken); !h) return h;
    return write_use(start, granted);
  });

  lock.lock();
  deciding_ = false;
  if (!s) {
    // Written with the next transaction instead.
    if (lease_.window == start)
      for (const auto& [user, n] : unwritten) lease_.unwritten[user] += n;
    for (Ask* ask : batch) {
      ask->failure = s.error();
      ask->decided = true;
    }
  } else {
    if (sweep) swept_window_ = start;
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->allowed = allowed[i];
      batch[i]->decided = true;
    }
    if (lease_.window == start) {
      lease_.left += in_hand;
      lease_.whole = whole;
      // When the whole window is gone, the callers after these are refused from memory; the
      // refiller finds calls another instance gives back.
      if (spent) {
        lease_.spent = true;
        wake_refiller();
      }
    }
  }
  refill_cv_.notify_all();
}

void Store::refill_loop() {
  std::unique_lock lock(budget_mutex_);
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
      auto used = window_used(*db_, start);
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
    if (!lease_.whole || lease_.left > lease_size() / 2 || lease_.window < 0 || deciding_) continue;
    const int64_t start = lease_.window, size = lease_size();
    std::map<std::string, int64_t> use;
    use.swap(lease_.unwritten);
    refilling_ = true;
    lock.unlock();
    int64_t granted = 0;
    Status s = db_->transaction([&]() -> Status {
      granted = 0;
      if (Status w = write_use(start, use); !w) return w;
      auto used = window_used(*db_, start);
      if (!used) return used.failure();
      // Only whole leases are taken ahead: short of the budget, each call is weighed against
      // the members' shares when it is made.
      const int64_t take = std::min(size, cfg_.budget - *used - plenty_of(cfg_.budget));
      if (take < std::max<int64_t>(1, cfg_.budget_lease)) return {};
      if (Status h = hand_out(*db_, start, take); !h) return h;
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

Result<int64_t> Store::budget_left(int64_t now) {
  const int64_t window = std::max<int64_t>(1, cfg_.budget_window_s);
  const int64_t start = now - now % window;
  auto used = window_used(*db_, start);
  if (!used) return used.failure();
  std::lock_guard lock(budget_mutex_);
  return std::max<int64_t>(0, cfg_.budget - *used) + (lease_.window == start ? lease_.left : 0);
}

Status Store::return_lease() {
  std::unique_lock lock(budget_mutex_);
  // A lease still being taken is given back with this one.
  refill_cv_.wait(lock, [&] { return !refilling_ && !deciding_; });
  if (lease_.window < 0 || (lease_.left == 0 && lease_.unwritten.empty())) return {};
  Status s = db_->transaction([&]() -> Status {
    if (Status w = write_use(lease_.window, lease_.unwritten); !w) return w;
    if (auto r = db_->query("UPDATE budget_windows SET used = used - $1 WHERE window_start = $2",
                            {lease_.left, lease_.window});
        !r)
      return r.failure();
    return {};
  });
  if (s) lease_ = Lease{};
  return s;
}

}  // namespace tessary::service
