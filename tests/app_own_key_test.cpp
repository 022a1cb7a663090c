// The rules of the own key in the core, with a relay that only records what it was asked: where
// the service client speaks, when the session ends, what is kept in the keychain.

#include <gtest/gtest.h>

#include "app/own_key.hpp"
#include "store/own_key.hpp"
#include "store/session.hpp"
#include "support/fixtures.hpp"

namespace tessary {
namespace {

using testing::TestApp;

const store::OwnKey kFirst{"0123456789abcdef0123456789abcdef", "0123456789abcdef"};
const store::OwnKey kSecond{"fedcba9876543210fedcba9876543210", "fedcba9876543210"};
const store::Session kSession{"tok", "tok-secret", "61834412@N05", "fjordlight", "", "A1", "R1"};

class FakeRelay final : public app::LocalRelay {
 public:
  Status check_key(const store::OwnKey& key) override {
    checked.push_back(key);
    if (refuse) return err(ErrorCode::kKeyRefused, "key_refused: signature_invalid");
    return {};
  }
  Result<std::string> serve(const store::OwnKey& key) override {
    served.push_back(key);
    return "http://127.0.0.1:" + std::to_string(40000 + served.size());
  }
  Result<platform::HttpResponse> answer(const platform::HttpRequest&) override {
    return err("not answered here");
  }
  void shut_down() override { ++shut_downs; }

  bool refuse = false;
  std::vector<store::OwnKey> checked, served;
  int shut_downs = 0;
};

struct Rig {
  explicit Rig(std::string hosted = "") : t(std::move(hosted)) { t.app.own_key->relay = &relay; }
  void sign_in() {
    ASSERT_TRUE(store::save(t.credentials, kSession));
    t.app.session->replace(kSession);
  }
  bool signed_in() {
    return t.app.session->copy().has_value() &&
           t.credentials.items.count({store::kService, store::kAccount}) == 1;
  }
  std::string base() { return t.app.service->base(); }

  FakeRelay relay;
  TestApp t;
};

TEST(OwnKeyRules, StatusSaysWhetherTheBuildNeedsAKeyAndShowsOnlyItsEnd) {
  for (const std::string hosted : {"", "https://service.example"}) {
    Rig r(hosted);
    auto before = app::own_key_status(r.t.app);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->dump(),
              OrderedJson({{"required", hosted.empty()}, {"configured", false}, {"hint", nullptr}})
                  .dump());
    ASSERT_TRUE(app::set_own_key(r.t.app, kFirst));
    auto after = app::own_key_status(r.t.app);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["configured"], true);
    EXPECT_EQ((*after)["hint"], "cdef");
    EXPECT_EQ(after->dump().find(kFirst.secret), std::string::npos);
  }
}

TEST(OwnKeyRules, ARefusedOrMalformedKeyKeepsNothingAndLeavesTheSession) {
  Rig r("https://service.example");
  r.sign_in();
  r.relay.refuse = true;
  auto refused = app::set_own_key(r.t.app, kFirst);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.code(), ErrorCode::kKeyRefused);
  r.relay.refuse = false;
  EXPECT_FALSE(app::set_own_key(r.t.app, {kFirst.key, "not hex at all!!"}));
  EXPECT_EQ(r.relay.checked.size(), 1u);  // the malformed one never reached the relay
  EXPECT_EQ(r.t.credentials.items.count({store::kService, store::kOwnKeyAccount}), 0u);
  EXPECT_TRUE(r.relay.served.empty());
  EXPECT_TRUE(r.signed_in());
  EXPECT_EQ(r.base(), "https://service.example");
}

TEST(OwnKeyRules, ANewKeyEndsTheSessionTheSameKeyKeepsIt) {
  Rig r;
  r.sign_in();  // made by the hosted service of an earlier build
  ASSERT_TRUE(app::set_own_key(r.t.app, kFirst));
  EXPECT_FALSE(r.signed_in());
  EXPECT_EQ(r.base(), "http://127.0.0.1:40001");

  r.sign_in();
  ASSERT_TRUE(app::set_own_key(r.t.app, kFirst));
  EXPECT_TRUE(r.signed_in());
  EXPECT_EQ(r.relay.served.size(), 1u);
  EXPECT_EQ(r.relay.shut_downs, 0);

  ASSERT_TRUE(app::set_own_key(r.t.app, kSecond));
  EXPECT_FALSE(r.signed_in());
  EXPECT_EQ(r.relay.shut_downs, 1);
  ASSERT_EQ(r.relay.served.size(), 2u);
  EXPECT_EQ(r.relay.served.back(), kSecond);
  EXPECT_EQ(r.base(), "http://127.0.0.1:40002");
}

TEST(OwnKeyRules, AKeptKeyIsServedAtStartAndForgettingItGoesBackToTheHostedService) {
  Rig r("https://service.example");
  ASSERT_TRUE(store::save_own_key(r.t.credentials, kFirst));
  app::serve_kept_key(r.t.app);
  ASSERT_EQ(r.relay.served.size(), 1u);
  EXPECT_EQ(r.base(), "http://127.0.0.1:40001");
  app::serve_kept_key(r.t.app);  // already serving: nothing more
  EXPECT_EQ(r.relay.served.size(), 1u);

  r.sign_in();
  ASSERT_TRUE(app::forget_own_key(r.t.app));
  EXPECT_FALSE(r.signed_in());
  EXPECT_EQ(r.relay.shut_downs, 1);
  EXPECT_EQ(r.base(), "https://service.example");
  EXPECT_EQ(r.t.credentials.items.count({store::kService, store::kOwnKeyAccount}), 0u);
}

}  // namespace
}  // namespace tessary
