// The rules of the own key in the core, with a relay that only records what it was asked: where
// the service client speaks, when the session ends, what is kept in the keychain.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/own_key.hpp"
#include "app/schedule.hpp"
#include "app/sign_out.hpp"
#include "keychain/own_key.hpp"
#include "keychain/session.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"

namespace tessary {
namespace {

using testing::TestApp;
namespace fs = std::filesystem;

const keychain::OwnKey kFirst{"0123456789abcdef0123456789abcdef", "0123456789abcdef"};
const keychain::OwnKey kSecond{"fedcba9876543210fedcba9876543210", "fedcba9876543210"};
const keychain::Session kSession{"tok", "tok-secret", "61834412@N05", "fjordlight", "", "A1", "R1"};

class FakeRelay final : public app::LocalRelay {
 public:
  Status check_key(const keychain::OwnKey& key) override {
    checked.push_back(key);
    if (refuse) return err(ErrorCode::kKeyRefused, "key_refused: signature_invalid");
    return {};
  }
  Result<std::string> serve(const keychain::OwnKey& key) override {
    served.push_back(key);
    return "http://127.0.0.1:" + std::to_string(40000 + served.size());
  }
  Result<platform::HttpResponse> answer(const platform::HttpRequest&) override {
    return err("not answered here");
  }
  void shut_down() override { ++shut_downs; }
  void stop() override { ++stops; }

  bool refuse = false;
  std::vector<keychain::OwnKey> checked, served;
  int shut_downs = 0, stops = 0;
};

struct Rig {
  explicit Rig(std::string hosted = "") : t(std::move(hosted)) { t.app.own_key->relay = &relay; }
  void sign_in() {
    ASSERT_TRUE(keychain::save(t.credentials, kSession));
    t.app.session->replace(kSession);
  }
  bool signed_in() {
    return t.app.session->copy().has_value() &&
           t.credentials.items.count({keychain::kService, keychain::kAccount}) == 1;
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
  EXPECT_EQ(r.t.credentials.items.count({keychain::kService, keychain::kOwnKeyAccount}), 0u);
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
  ASSERT_TRUE(keychain::save_own_key(r.t.credentials, kFirst));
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
  EXPECT_EQ(r.t.credentials.items.count({keychain::kService, keychain::kOwnKeyAccount}), 0u);
}

// ---- One sign-out ----

// systemctl as a systemd user instance answers it, with what it was asked.
struct Systemctl {
  std::vector<std::string> verbs;
  platform::ProgramRunner runner() {
    return [this](const std::vector<std::string>& argv) -> Result<platform::ProgramOutcome> {
      std::string verb;
      for (size_t i = 2; i < argv.size(); ++i) verb += (i > 2 ? " " : "") + argv[i];
      verbs.push_back(verb);
      return platform::ProgramOutcome{0, "", ""};
    };
  }
};

// Everything a signed-in person with a schedule leaves in the configuration folder.
const char* const kPersonsFiles[] = {"pending_job.json", "last_backup.json",
                                     "automatic_backup.json", "settings.json"};

TEST(SignOut, EveryWayOfSigningOutRemovesTheSameThingsAndTheTimer) {
  const struct {
    const char* way;
    std::function<Status(app::App&)> sign_out;
  } ways[] = {
      {"logout",
       [](app::App& a) {
         app::CommandTable table(a);
         auto answer = testing::invoke(table, "logout");
         return answer.ok ? Status() : err(answer.error);
       }},
      {"forgetting the key", [](app::App& a) { return app::forget_own_key(a); }},
      {"another key", [](app::App& a) { return app::set_own_key(a, kSecond); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    Rig r;
    Systemctl systemctl;
    r.t.app.run_program = systemctl.runner();
    ASSERT_TRUE(app::set_own_key(r.t.app, kFirst));
    r.sign_in();
    const fs::path config = r.t.config_dir();
    for (const char* name : kPersonsFiles) testing::write_file(config / name, "{}");
    testing::write_file(config / "consent.json", R"({"tos_version":"v1","accepted_at":1})");
    const fs::path units = *r.t.app.unit_dir;
    for (const char* unit : {app::kTimerUnit, app::kServiceUnit})
      testing::write_file(units / unit, "[Unit]\n");

    ASSERT_TRUE(w.sign_out(r.t.app));
    EXPECT_FALSE(r.t.app.session->copy().has_value());
    EXPECT_EQ(r.t.credentials.items.count({keychain::kService, keychain::kAccount}), 0u);
    for (const char* name : kPersonsFiles) EXPECT_FALSE(fs::exists(config / name)) << name;
    for (const char* unit : {app::kTimerUnit, app::kServiceUnit})
      EXPECT_FALSE(fs::exists(units / unit)) << unit;
    EXPECT_EQ(systemctl.verbs,
              (std::vector<std::string>{"show-environment", "disable --now tessary-backup.timer",
                                        "daemon-reload"}));
    // The terms were accepted by the person at this computer, whoever signs in next.
    EXPECT_TRUE(fs::exists(config / "consent.json"));
    EXPECT_TRUE(fs::exists(config / keychain::kSignOutMarker));
  }
}

TEST(SignOut, WithoutATimerOrSystemdTheRestIsRemovedAllTheSame) {
  Rig r;
  Systemctl systemctl;
  r.t.app.run_program = systemctl.runner();
  r.sign_in();
  ASSERT_TRUE(app::sign_out(r.t.app));
  EXPECT_TRUE(systemctl.verbs.empty());  // no timer: nothing is asked of systemd

  r.sign_in();
  testing::write_file(*r.t.app.unit_dir / app::kTimerUnit, "[Unit]\n");
  r.t.app.run_program = [](const std::vector<std::string>&) -> Result<platform::ProgramOutcome> {
    return err("Failed to execute child process “systemctl” (No such file)");
  };
  ASSERT_TRUE(app::sign_out(r.t.app));
  EXPECT_FALSE(fs::exists(*r.t.app.unit_dir / app::kTimerUnit));
  EXPECT_FALSE(r.signed_in());
}

// Another process of the same person (a second window, the timer's `tessary backup`): its own App
// on the same configuration folder and keychain.
struct OtherProcess {
  explicit OtherProcess(TestApp& first, std::string hosted = "")
      : app(app::build_app({.config = platform::ConfigDir(first.config_dir()),
                            .service_url = std::move(hosted),
                            .site_url = "https://site.example",
                            .update_url = "https://updates.example",
                            .credentials = first.credentials,
                            .opener = opener,
                            .events = events,
                            .runtime = runtime,
                            .sleeper = sleeper,
                            .quit = [] {}})
                .value()) {
    app.own_key->relay = &relay;
    app.unit_dir = first.dir.path() / "units";
  }
  // A call through its service client; the address it would reach is closed, so an answer that
  // is not a network error came from the client before it sent anything.
  Status call() {
    auto answer = app.service->call(app.session->copy().value_or(kSession), "flickr.test.echo",
                                    Json::object());
    return answer ? Status() : Status(answer.failure());
  }

  testing::RecordingOpener opener;
  testing::RecordingEvents events;
  testing::FakeSleeper sleeper;
  platform::Runtime runtime;
  FakeRelay relay;
  app::App app;
};

TEST(SignOut, AProcessSignedOutElsewhereStopsAtItsNextCall) {
  Rig r("https://service.example");
  ASSERT_TRUE(app::set_own_key(r.t.app, kFirst));
  r.sign_in();
  OtherProcess other(r.t, "http://127.0.0.1:9");
  app::serve_kept_key(other.app);
  ASSERT_EQ(other.relay.served.size(), 1u);
  other.app.session->replace(kSession);

  // While nobody signs out, the check is a look at one file: no keychain read however many calls.
  const int reads = r.t.credentials.reads.load();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(other.app.sign_out_watch->check());
  EXPECT_EQ(r.t.credentials.reads.load(), reads);

  ASSERT_TRUE(app::forget_own_key(r.t.app));
  auto stopped = other.call();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.code(), ErrorCode::kReauth);
  EXPECT_FALSE(other.app.session->copy().has_value());
  EXPECT_TRUE(other.app.sign_out_watch->ended());
  // The forgotten key is no longer served there; its sessions were ended by the one who forgot it.
  EXPECT_EQ(other.relay.stops, 1);
  EXPECT_EQ(other.relay.shut_downs, 0);
  EXPECT_EQ(other.app.service->base(), "http://127.0.0.1:9");
  // Every later call too, until that process signs in again.
  EXPECT_EQ(other.call().code(), ErrorCode::kReauth);
  other.app.session->replace(kSession);
  EXPECT_TRUE(other.app.sign_out_watch->check());
}

TEST(SignOut, AProcessThatSignedInAgainAfterTheSignOutKeepsItsSession) {
  Rig r;
  r.sign_in();
  OtherProcess other(r.t);
  ASSERT_TRUE(app::sign_out(r.t.app));
  // The first process signs in again; the other one took that session from the keychain.
  keychain::Session again = kSession;
  again.token = "tok-2";
  ASSERT_TRUE(keychain::save(r.t.credentials, again));
  r.t.app.session->replace(again);
  other.app.session->replace(again);
  EXPECT_TRUE(other.app.sign_out_watch->check());
  EXPECT_TRUE(r.t.app.sign_out_watch->check());
  EXPECT_FALSE(other.app.sign_out_watch->ended());
  EXPECT_EQ(other.relay.stops, 0);
}

}  // namespace
}  // namespace tessary
