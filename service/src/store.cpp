#include "store.hpp"

#include <algorithm>
#include <ctime>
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

Result<BudgetDecision> Store::take_budget(const std::string& user, int64_t now) {
  const int64_t window = std::max<int64_t>(1, cfg_.budget_window_s);
  const int64_t start = now - now % window;
  BudgetDecision out;
  out.retry_after_s = std::max<int64_t>(1, start + window - now);
  Status s = db_->transaction([&]() -> Status {
    // Windows that have ended are of no use any more.
    if (auto r = db_->query("DELETE FROM budget_windows WHERE window_start < $1", {start}); !r)
      return r.failure();
    if (auto r = db_->query("DELETE FROM budget_users WHERE window_start < $1", {start}); !r)
      return r.failure();
    auto total = db_->query("SELECT used FROM budget_windows WHERE window_start = $1", {start});
    if (!total) return total.failure();
    const int64_t used = total->empty() ? 0 : as_int(total->front()[0]);
    if (used >= cfg_.budget) return {};
    if ((cfg_.budget - used) * kShortDenominator < cfg_.budget * kShortNumerator) {
      // Running short: a member who already had an equal share of the window waits, so one
      // large backup cannot take what is left from everyone else.
      auto mine =
          db_->query("SELECT used FROM budget_users WHERE window_start = $1 AND user_nsid = $2",
                     {start, user});
      if (!mine) return mine.failure();
      auto others = db_->query(
          "SELECT COUNT(*) FROM budget_users WHERE window_start = $1 AND user_nsid <> $2",
          {start, user});
      if (!others) return others.failure();
      const int64_t members = 1 + (others->empty() ? 0 : as_int(others->front()[0]));
      const int64_t my_use = mine->empty() ? 0 : as_int(mine->front()[0]);
      if (my_use >= std::max<int64_t>(1, cfg_.budget / members)) return {};
    }
    if (auto r = db_->query("INSERT INTO budget_windows (window_start, used) VALUES ($1, 1) "
                            "ON CONFLICT (window_start) DO UPDATE "
                            "SET used = budget_windows.used + 1",
                            {start});
        !r)
      return r.failure();
    if (auto r = db_->query("INSERT INTO budget_users (window_start, user_nsid, used) "
                            "VALUES ($1, $2, 1) ON CONFLICT (window_start, user_nsid) DO UPDATE "
                            "SET used = budget_users.used + 1",
                            {start, user});
        !r)
      return r.failure();
    out.allowed = true;
    return {};
  });
  if (!s) return s.failure();
  return out;
}

}  // namespace tessary::service
