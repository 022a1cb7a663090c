#include "service/relay_state.hpp"

#include <ctime>
#include <string>
#include <vector>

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

}  // namespace

RelayState::RelayState(std::unique_ptr<Db> db, TokenKey key, StateConfig cfg)
    : db_(std::move(db)),
      cfg_(cfg),
      tokens_(*db_, std::move(key), cfg_),
      consents_(*db_),
      budget_(*db_, cfg_) {}

Status RelayState::migrate() {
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

int RelayState::schema_version() {
  auto have = db_->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  return have && !have->empty() ? static_cast<int>(as_int((*have)[0][0])) : 0;
}

}  // namespace tessary::service
