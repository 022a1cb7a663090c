// The session item in the real Secret Service (gnome-keyring in the private D-Bus session that
// scripts/with-desktop starts), read back with secret-tool as an independent client.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "keychain/session.hpp"
#include "support/fixtures.hpp"

using namespace tessary;

namespace {

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// and a failed popen also gives an empty string, so an empty result does not tell why there was no
// output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      // Inside the test command a session bus always exists; only a bare ctest run lacks one.
      if (std::getenv("TESSARY_IN_DESKTOP") != nullptr) FAIL() << "no D-Bus session";
      // This returns from SetUp before the store is touched, and the test body does not run.
      GTEST_SKIP() << "run through scripts/with-desktop for a Secret Service";
    }
    (void)store.remove(keychain::kService, keychain::kAccount);
  }
  // The result is ignored because a test may have removed the item itself.
  void TearDown() override { (void)store.remove(keychain::kService, keychain::kAccount); }
  platform::SecretServiceStore store;
};

TEST_F(Keychain, SessionWrittenByTheAppReadsBackWithSecretTool) {
  keychain::Session s{"tok", "sec", "12@N01", "ann", "Ann Example", "bearer", "refresh"};
  ASSERT_TRUE(keychain::save(store, s).ok());
  // Compares the stored text as another program sees it, so a change to the service name, the
  // account or the JSON form fails here.
  EXPECT_EQ(run("secret-tool lookup service com.lindenmark.tessary account flickr-session"),
            keychain::to_stored(s));
  auto loaded = keychain::load(store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, s);

  // A second save replaces the one item rather than adding another.
  s.access_token = "renewed";
  ASSERT_TRUE(keychain::save(store, s).ok());
  EXPECT_EQ(keychain::load(store)->access_token, "renewed");
  auto listing = run("secret-tool search --all service com.lindenmark.tessary 2>&1");
  size_t count = 0;
  // Counts items by the "secret = " line printed for each one found. Searching on from at + 1
  // moves past the last match.
  for (size_t at = listing.find("secret = "); at != std::string::npos;
       at = listing.find("secret = ", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << listing;
}

TEST_F(Keychain, ItemWrittenBySecretToolIsRead) {
  // The JSON has no access_token or refresh_token. Such an item still loads, with those fields
  // empty.
  ASSERT_EQ(std::system("printf '%s' '{\"token\":\"t\",\"token_secret\":\"s\",\"user_nsid\":\"n\","
                        "\"username\":\"u\",\"fullname\":\"\"}' | secret-tool store --label=x "
                        "service com.lindenmark.tessary account flickr-session"),
            0);
  auto loaded = keychain::load(store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->username, "u");
  EXPECT_EQ(loaded->refresh_token, "");
}

TEST_F(Keychain, ClearDeletesAndAMissingItemIsSuccess) {
  // "x" is not a valid session, so clearing must work without being able to read the item.
  ASSERT_TRUE(store.write(keychain::kService, keychain::kAccount, "x").ok());
  EXPECT_TRUE(keychain::clear(store).ok());
  EXPECT_EQ(run("secret-tool lookup service com.lindenmark.tessary account flickr-session"), "");
  EXPECT_TRUE(keychain::clear(store).ok());
  auto missing = store.read(keychain::kService, keychain::kAccount);
  // A missing item is a successful read that holds no value; an error is kept for a store that
  // fails.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
