/*
 * Issues and rotates token pairs over two tables, families and refresh_tokens. A sign-in writes a
 * family row and the hash of its first refresh token; a renewal looks the token up by hash, marks
 * it rotated and adds the hash of the successor derived with the key. Whether a token still renews
 * depends on its family's revoked_at, then its own age, then its rotated_at.
 */
#include "service/token_store.hpp"

namespace tessary::service {

namespace {

// Keeps the hash of a new refresh token of `family`. Inside a transaction.
Status add_refresh_token(Db& db, const std::string& token, const std::string& family, int64_t now) {
  auto r = db.query("INSERT INTO refresh_tokens (hash, family_id, created_at) VALUES ($1, $2, $3)",
                    {token_hash(token), family, now});
  if (!r) return r.failure();
  return {};
}

}  // namespace

TokenStore::TokenStore(Db& db, TokenKey key, TokenConfig cfg)
    : db_(db), key_(std::move(key)), cfg_(cfg) {}

TokenPair TokenStore::pair_for(const std::string& user, const std::string& family,
                               const std::string& refresh_token, int64_t access_expires) const {
  return TokenPair{key_.sign_access(AccessClaims{user, family, access_expires}), refresh_token};
}

Result<TokenPair> TokenStore::start_family(const std::string& user, int64_t now) {
  // Both are drawn before the transaction opens, so a throw from the random source leaves nothing
  // half written. The family id drops the five characters of "tsr1.".
  const std::string family = random_token().substr(5), refresh = random_token();
  Status s = db_.transaction([&]() -> Status {
    if (auto r = db_.query("INSERT INTO families (id, user_nsid, created_at, revoked_at) VALUES "
                           "($1, $2, $3, NULL)",
                           {family, user, now});
        !r)
      return r.failure();
    return add_refresh_token(db_, refresh, family, now);
  });
  if (!s) return s.failure();
  return pair_for(user, family, refresh, now + cfg_.access_ttl_s);
}

// A refusal goes into out.error while the lambda returns success, so a failed Status from here
// means the database failed, not that the token was bad.
Result<Renewal> TokenStore::renew(const std::string& refresh_token, int64_t now) {
  Renewal out;
  Status s = db_.transaction([&]() -> Status {
    auto rows = db_.query(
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
    // Age counts from this token's own created_at, and a successor gets a new one, so a family
    // that keeps renewing does not lapse. At exactly refresh_ttl_s the token still renews.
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
        // Signs the stored expiry, not a new one. With the defaults, a token rotated at 1000
        // stored 1900; a repeat at 1010 signs 1900 again, and one at 1011 ends the family.
        out.pair = pair_for(user, family, next, as_int(row[4]));
        return {};
      }
      if (auto r = db_.query("UPDATE families SET revoked_at = $1 WHERE id = $2", {now, family});
          !r)
        return r.failure();
      out.error = "refresh_token_reused";
      return {};
    }
    const int64_t expires = now + cfg_.access_ttl_s;
    if (auto r = db_.query("UPDATE refresh_tokens SET rotated_at = $1, "
                           "successor_access_expires = $2 WHERE hash = $3",
                           {now, expires, token_hash(refresh_token)});
        !r)
      return r.failure();
    if (Status added = add_refresh_token(db_, next, family, now); !added) return added;
    out.pair = pair_for(user, family, next, expires);
    return {};
  });
  if (!s) return s.failure();
  return out;
}

// Families already ended keep their earlier revoked_at. Access tokens are checked without the
// database, so those already issued run until they expire.
Status TokenStore::end_all_families(int64_t now) {
  auto r = db_.query("UPDATE families SET revoked_at = $1 WHERE revoked_at IS NULL", {now});
  if (!r) return r.failure();
  return {};
}

}  // namespace tessary::service
