// What the service keeps: refresh-token families, the terms acceptances reported to it and the
// key's hourly call budget. One schema for SQLite and PostgreSQL, brought up to date by
// numbered migrations when the service starts. Every method is one transaction; safe from any
// thread and from several instances on one PostgreSQL database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "tokens.hpp"
#include "util/result.hpp"

namespace tessary::service {

struct StoreConfig {
  int64_t access_ttl_s = 900;
  int64_t refresh_ttl_s = 60 * 24 * 3600;  // an unused refresh token lapses after this
  int64_t refresh_grace_s = 10;            // a just-rotated token still answers the same pair
  int64_t budget = 3600;                   // Flickr calls per window for the whole key
  int64_t budget_window_s = 3600;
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

// Whether a Flickr call may go out now; when not, how long until the budget frees.
struct BudgetDecision {
  bool allowed = false;
  int64_t retry_after_s = 0;
};

class Store {
 public:
  Store(std::unique_ptr<Db> db, TokenKey key, StoreConfig cfg);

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

  Db& db() { return *db_; }
  const TokenKey& key() const { return key_; }
  const StoreConfig& config() const { return cfg_; }

 private:
  TokenPair pair_for(const std::string& user, const std::string& family,
                     const std::string& refresh_token, int64_t access_expires) const;

  std::unique_ptr<Db> db_;
  TokenKey key_;
  StoreConfig cfg_;
};

}  // namespace tessary::service
