// Refresh-token families: a member's sign-in starts one; each renewal rotates its refresh token
// for a new pair, and a rotated token used again after the grace period ends the whole family.
// The database keeps only the tokens' hashes. Every method is one transaction at most; safe from
// any thread and from several instances on one database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/db.hpp"
#include "service/tokens.hpp"
#include "util/result.hpp"

namespace tessary::service {

struct TokenConfig {
  int64_t access_ttl_s = 900;
  int64_t refresh_ttl_s = 60 * 24 * 3600;  // an unused refresh token lapses after this
  int64_t refresh_grace_s = 10;            // a just-rotated token still answers the same pair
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

class TokenStore {
 public:
  // `db` outlives the store and holds the schema's token tables.
  TokenStore(Db& db, TokenKey key, TokenConfig cfg);

  // A new family for a member who just signed in, with its first pair.
  Result<TokenPair> start_family(const std::string& user, int64_t now);
  Result<Renewal> renew(const std::string& refresh_token, int64_t now);
  // Ends every family at once: their refresh tokens renew nothing any more. For a relay whose
  // key was taken away, so that no session it issued outlives the key.
  Status end_all_families(int64_t now);

  const TokenKey& key() const { return key_; }

 private:
  TokenPair pair_for(const std::string& user, const std::string& family,
                     const std::string& refresh_token, int64_t access_expires) const;

  Db& db_;
  const TokenKey key_;
  const TokenConfig cfg_;
};

}  // namespace tessary::service
