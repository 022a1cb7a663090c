// Bearer and refresh tokens: access tokens signed with the key, refresh-token families that
// rotate, share one pair within the grace period and end whole on a replay.

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/token_store.hpp"
#include "service/tokens.hpp"
#include "service_tests/backends.hpp"

namespace tessary::service {
namespace {

using testing::BackendTest;
using testing::kKey;
using testing::kNow;

// Checks signed access tokens on their own, with no database, then drives the token store through
// whole refresh-token lifetimes on each backend. Time is passed in as a number, so expiry and
// grace limits are tested to the second without waiting. A renewal answers on two levels: the call
// itself can fail, or it can succeed and carry either a pair or a refusal in its error field.
TEST(AccessTokens, OnlyTheKeysOwnUnexpiredTokensPass) {
  TokenKey key(kKey);
  const std::string good = key.sign_access({"61834412@N05", "fam", kNow + 60});
  auto ok = key.check_access(good, kNow);
  ASSERT_TRUE(std::holds_alternative<AccessClaims>(ok));
  EXPECT_EQ(std::get<AccessClaims>(ok).user, "61834412@N05");
  EXPECT_EQ(std::get<AccessClaims>(ok).family, "fam");

  std::string flipped_payload = good;
  // Choosing B when the character is already A ensures that the token really changes; a fixed
  // replacement could leave it valid.
  flipped_payload[7] = flipped_payload[7] == 'A' ? 'B' : 'A';
  std::string flipped_mac = good;
  flipped_mac.back() = flipped_mac.back() == 'A' ? 'B' : 'A';
  // Cutting at the last dot drops the signature together with its separator.
  const std::string dot = good.substr(0, good.rfind('.'));
  struct Case {
    const char* what;
    std::string token;
    // The clock given to check_access. The expired case uses kNow + 60, exactly the expiry that
    // was signed, so a token is already refused in that second.
    int64_t now;
    std::string error;
  } cases[] = {
      {"expired", good, kNow + 60, "token_expired"},
      {"signed with another key", TokenKey(kKey + "x").sign_access({"a", "f", kNow + 60}), kNow,
       "invalid_token"},
      {"payload changed", flipped_payload, kNow, "invalid_token"},
      {"signature changed", flipped_mac, kNow, "invalid_token"},
      {"signature missing", dot, kNow, "invalid_token"},
      {"empty", "", kNow, "invalid_token"},
      {"a refresh token", random_token(), kNow, "invalid_token"},
      {"garbage", "tsa1.!!!.???", kNow, "invalid_token"},
  };
  for (const auto& c : cases) {
    auto r = key.check_access(c.token, c.now);
    // Stops here on an accepted token, since std::get would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<AccessRefused>(r)) << c.what;
    EXPECT_EQ(std::get<AccessRefused>(r).error, c.error) << c.what;
  }
}

class TokenStoreTest : public BackendTest {};

TEST_P(TokenStoreTest, RefreshTokensRotateAndAreStoredOnlyAsHashes) {
  StateConfig cfg;
  cfg.access_ttl_s = 600;
  auto state = instance(cfg);
  auto first = state->tokens().start_family("61834412@N05", kNow);
  ASSERT_TRUE(first) << first.error();
  auto claims = state->tokens().key().check_access(first->access_token, kNow);
  ASSERT_TRUE(std::holds_alternative<AccessClaims>(claims));
  // The expiry is the issue time plus access_ttl_s, here kNow + 600.
  EXPECT_EQ(std::get<AccessClaims>(claims).expires, kNow + 600);

  auto second = state->tokens().renew(first->refresh_token, kNow + 100);
  // The message comes from the refusal if the call succeeded and from the call's own error
  // otherwise.
  ASSERT_TRUE(second && second->pair) << (second ? second->error : second.error());
  EXPECT_NE(second->pair->refresh_token, first->refresh_token);
  EXPECT_NE(second->pair->access_token, first->access_token);
  auto third = state->tokens().renew(second->pair->refresh_token, kNow + 200);
  ASSERT_TRUE(third && third->pair);

  auto rows = state->db().query("SELECT hash FROM refresh_tokens");
  ASSERT_TRUE(rows);
  // One row from start_family and one from each of the two renewals: spent tokens keep their rows.
  EXPECT_EQ(rows->size(), 3u);
  for (const auto& row : *rows)
    for (const auto& t :
         {first->refresh_token, second->pair->refresh_token, third->pair->refresh_token}) {
      EXPECT_NE(row[0], t);
      EXPECT_EQ(row[0]->size(), 64u);
    }

  auto unknown = state->tokens().renew("tsr1.never-issued", kNow);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error, "invalid_refresh_token");
  // The third token was issued at kNow + 200, so this is one second past its lifetime. It was
  // never spent, hence the same error as for an unknown token and not the one for reuse.
  auto lapsed = state->tokens().renew(third->pair->refresh_token, kNow + cfg.refresh_ttl_s + 201);
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->error, "invalid_refresh_token");
}

// Every request of the application that meets a 401 renews with the same refresh token, from
// several threads and possibly through several instances: all of them get the same new pair.
TEST_P(TokenStoreTest, ConcurrentRenewalsWithinTheGracePeriodShareOnePair) {
  StateConfig cfg;
  cfg.refresh_grace_s = 10;
  auto a = instance(cfg), b = instance(cfg);
  auto first = a->tokens().start_family("61834412@N05", kNow);
  ASSERT_TRUE(first);

  // Holds the threads back until all have been created, so that their renewals overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::optional<TokenPair>> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Odd threads use a and even ones b, with clocks from kNow + 5 to kNow + 7. Whichever
      // rotates first, the others stay within the ten seconds, and they must receive its pair even
      // though their clocks differ.
      auto r = (i % 2 ? a : b)
                   ->tokens()
                   .renew(first->refresh_token, kNow + 5 + static_cast<int64_t>(i % 3));
      if (r && r->pair) got[i] = r->pair;
    });
  go = true;
  // The slots may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  for (const auto& pair : got) {
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->refresh_token, got[0]->refresh_token);
    EXPECT_EQ(pair->access_token, got[0]->access_token);
  }
  // One rotation only: the family holds the first token and one successor.
  auto rows = a->db().query("SELECT COUNT(*) FROM refresh_tokens");
  ASSERT_TRUE(rows);
  EXPECT_EQ(as_int(rows->at(0)[0]), 2);

  // The pair they share goes on working.
  auto next = b->tokens().renew(got[0]->refresh_token, kNow + 8);
  ASSERT_TRUE(next && next->pair);
}

TEST_P(TokenStoreTest, AReuseAfterTheGracePeriodEndsTheWholeFamily) {
  StateConfig cfg;
  cfg.refresh_grace_s = 10;
  auto state = instance(cfg);
  auto first = state->tokens().start_family("61834412@N05", kNow);
  auto other = state->tokens().start_family("21098765@N02", kNow);
  ASSERT_TRUE(first && other);
  // This rotation at kNow starts the grace period, so the replay at kNow + 11 falls one second
  // outside the ten allowed.
  auto second = state->tokens().renew(first->refresh_token, kNow);
  ASSERT_TRUE(second && second->pair);

  auto replay = state->tokens().renew(first->refresh_token, kNow + 11);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->pair);
  EXPECT_EQ(replay->error, "refresh_token_reused");
  // The legitimate holder's newer token is gone too; another member's family is untouched.
  auto successor = state->tokens().renew(second->pair->refresh_token, kNow + 12);
  ASSERT_TRUE(successor);
  // The successor was never spent itself, so it is reported as invalid and not as reused.
  EXPECT_EQ(successor->error, "invalid_refresh_token");
  auto unrelated = state->tokens().renew(other->refresh_token, kNow + 12);
  ASSERT_TRUE(unrelated && unrelated->pair);
}
// TEST_P only defines the tests; they need this instantiation to run. The AccessTokens test is a
// plain TEST and does not depend on it.
TESSARY_ON_BACKENDS(TokenStoreTest);

}  // namespace
}  // namespace tessary::service
