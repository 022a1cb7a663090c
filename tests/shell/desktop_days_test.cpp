// A person's desktop over several days, with the real executables against tessary-sim playing
// Flickr for the person's own key: the window (tessary-headless) backs up two albums and sets the
// daily timer; photos change on Flickr and on disk between days; the timer's runs
// (`tessary backup --last --automatic`) share the window's configuration, keychain and relay
// folder while the window stays open and renews its own tokens around them; at last the key is
// forgotten in the window while a timer run waits for the person to read its notice.

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "app/automatic.hpp"
#include "app/backup.hpp"
#include "download/manifest.hpp"
#include "download/pending_job.hpp"
#include "platform/secret_store.hpp"
#include "service/db.hpp"
#include "service/tokens.hpp"
#include "keychain/own_key.hpp"
#include "keychain/session.hpp"
#include "support/backup_flow.hpp"
#include "support/fixtures.hpp"
#include "support/headless_client.hpp"
#include "support/media_checks.hpp"
#include "support/notification_server.hpp"
#include "support/sim.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::random_hex;
using testing::read_file;
using testing::TempDir;

#ifdef TESSARY_SIM_BIN

const Json kOk = Json({{"ok", nullptr}});

class DesktopDays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a desktop session with a keyring (scripts/with-desktop)";
    if (!testing::NotificationServer::available())
      GTEST_SKIP() << "dbus-daemon is not installed: no private bus for the timer's notice";
    forget_everything();
    // systemd's user instance as the schedule meets it: every call answered and recorded.
    fs::create_directories(bin());
    testing::write_file(bin() / "systemctl",
                        "#!/bin/sh\necho \"$*\" >>\"" + (dir_.path() / "systemctl.calls").string() +
                            "\"\ncase \"$2\" in show) echo 'Sat 2026-12-19 03:00:00 UTC';; esac\n"
                            "exit 0\n");
    fs::permissions(bin() / "systemctl", fs::perms::owner_all);
  }
  void TearDown() override { forget_everything(); }

  static void forget_everything() {
    platform::SecretServiceStore keychain;
    (void)keychain::clear_own_key(keychain);
    (void)keychain::clear(keychain);
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path xdg_config() const { return dir_.path() / "xdg-config"; }
  fs::path config() const { return xdg_config() / build::kAppId; }
  fs::path units() const { return xdg_config() / "systemd" / "user"; }
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", xdg_config().string()},
            {"XDG_DATA_HOME", (dir_.path() / "xdg-data").string()},
            {"PATH", bin().string() + ":" + std::string(std::getenv("PATH"))}};
  }
  std::vector<std::string> flickr_args() const {
    return {"--flickr-oauth-url", sim_.base() + "/services/oauth", "--flickr-rest-url",
            sim_.base() + "/services/rest/"};
  }

  // The window: the same configuration folder as the timer's runs; tokens that live two seconds
  // and no grace for a reused refresh token, so every renewal the window makes after the timer's
  // would end the session if it sent a rotated token.
  testing::HeadlessStart window() const {
    testing::HeadlessStart s;
    s.args = flickr_args();
    for (const char* setting : {"access_ttl=2", "refresh_grace=0", "log_requests=true"}) {
      s.args.push_back("--relay-setting");
      s.args.push_back(setting);
    }
    s.config_dir = config();
    s.env = env();
    s.log = dir_.path() / "window.log";
    return s;
  }

  // A timer's run, without a display, its notice on the test's own bus.
  std::unique_ptr<testing::ChildProcess> timer_run(const std::string& bus) const {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "err=$1; shift; exec \"$@\" 2>>\"$err\"",
                                     "sh",
                                     (dir_.path() / "timer.err").string(),
                                     "/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     TESSARY_BIN,
                                     "backup",
                                     "--last",
                                     "--automatic",
                                     "--notify-bus",
                                     bus};
    for (const auto& a : flickr_args()) argv.push_back(a);
    return std::make_unique<testing::ChildProcess>(argv, env(), dir_.path() / "timer.out");
  }
  // Whether the access token the keychain holds has run out, as the relay that issued it sees
  // it: the next process to call must renew.
  bool kept_token_expired() const {
    platform::SecretServiceStore keychain;
    auto session = keychain::load(keychain);
    if (!session) return false;
    const service::TokenKey key(
        read_file(dir_.path() / "xdg-data" / "tessary" / "relay-token-key"));
    auto checked =
        key.check_access(session->access_token, static_cast<int64_t>(std::time(nullptr)));
    auto* refused = std::get_if<service::AccessRefused>(&checked);
    return refused != nullptr && refused->error == "token_expired";
  }
  // Whether every refresh token the relay rotated is past its grace (none with refresh_grace=0
  // once the second of its rotation has gone): sending one again now counts as a reuse.
  bool rotations_past_grace() const {
    auto db = service::open_sqlite((dir_.path() / "xdg-data" / "tessary" / "relay.db").string());
    if (!db) return false;
    auto latest = (*db)->query("SELECT COALESCE(MAX(rotated_at), 0) FROM refresh_tokens");
    if (!latest || latest->empty()) return false;
    return service::as_int(latest->front()[0], 0) < static_cast<int64_t>(std::time(nullptr));
  }
  std::string kept_refresh_token() const {
    platform::SecretServiceStore keychain;
    auto session = keychain::load(keychain);
    return session ? session->refresh_token : std::string();
  }

  std::string timer_err() const { return read_file(dir_.path() / "timer.err"); }
  std::string window_log() const { return read_file(dir_.path() / "window.log"); }

  // The files every photo of the set has in its folder, by photo id, from the manifest.
  std::map<std::string, std::string> files_of(const fs::path& folder) const {
    std::map<std::string, std::string> out;
    auto m = download::parse_manifest(read_file(folder / download::kManifestFileName));
    if (!m) return out;
    for (const auto& [id, entry] : m->photos) out[id] = entry.file;
    return out;
  }
  static std::set<std::string> ids_of(const std::map<std::string, std::string>& files) {
    std::set<std::string> ids;
    for (const auto& [id, file] : files) ids.insert(id);
    return ids;
  }
  // Every photo of `photos` is on disk once, in the album's folder, byte for byte as served, and
  // nothing else is.
  void expect_whole(const std::set<std::string>& photos, const fs::path& folder) {
    SCOPED_TRACE(folder.string());
    const auto files = files_of(folder);
    for (const auto& [id, file] : files) EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    EXPECT_EQ(ids_of(files), photos);
    std::set<std::string> media;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.front() == '.' || name.rfind("Tessary-", 0) == 0 || name == "credits.csv") continue;
      if (e.path().extension() == ".xmp") continue;
      media.insert(name);
    }
    EXPECT_EQ(media.size(), files.size());
    testing::expect_byte_identical(sim_, folder);
  }

  const std::string key_ = random_hex(32), secret_ = random_hex(16);
  testing::Sim sim_{{"--items", "60", "--consumer-key", key_, "--consumer-secret", secret_}};
  TempDir dir_;
  fs::path dest_ = dir_.path() / "Backups";
};

TEST_F(DesktopDays, TheTimerTheWindowAndTheKeyTogether) {
  auto bus = testing::NotificationServer::start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  testing::NotificationServer& notices = **bus;

  const Json screenshots = testing::own_set(sim_, "png");
  const Json old_camera = testing::own_set(sim_, "exif");
  const fs::path shots = dest_ / "fjordlight-Screenshots";
  const fs::path camera = dest_ / "fjordlight-Old camera";

  testing::HeadlessClient w(dir_, window());
  // Day 1: the key, the sign-in, a backup of two albums, and the daily timer.
  ASSERT_EQ(w.invoke("set_own_key", {{"key", key_}, {"secret", secret_}}), kOk) << window_log();
  ASSERT_TRUE(w.invoke("login").contains("ok")) << window_log();
  w.listen();
  Json last = testing::back_up_own_sets(w, sim_, {"png", "exif"}, dest_);
  ASSERT_TRUE(last["error"].is_null()) << last.dump();
  ASSERT_EQ(w.invoke("set_schedule", {{"schedule", "daily"}}), kOk);
  ASSERT_TRUE(fs::exists(units() / "tessary-backup.timer"));
  ASSERT_TRUE(fs::exists(config() / app::kLastPlanFile));
  // Every photo of the two sets, as the catalogue counts them.
  std::set<std::string> shot_ids = ids_of(files_of(shots));
  const std::set<std::string> camera_ids = ids_of(files_of(camera));
  EXPECT_EQ(shot_ids.size(),
            screenshots["photos"].get<size_t>() + screenshots["videos"].get<size_t>());
  EXPECT_EQ(camera_ids.size(),
            old_camera["photos"].get<size_t>() + old_camera["videos"].get<size_t>());
  expect_whole(shot_ids, shots);
  expect_whole(camera_ids, camera);

  // Day 2: a photo added to one album and a title changed in the other on Flickr, a photo
  // removed from disk by hand; the timer runs while the window stays open.
  const Json added = sim_.admin_post("add-to-set", {{"id", screenshots["id"]}});
  ASSERT_TRUE(added.contains("photo_id")) << added.dump();
  shot_ids.insert(added["photo_id"].get<std::string>());
  ASSERT_FALSE(sim_.admin_post("touch-set", {{"id", old_camera["id"]}}).contains("error"));
  const auto camera_files = files_of(camera);
  ASSERT_FALSE(camera_files.empty());
  fs::remove(camera / camera_files.begin()->second);
  // The timer starts once the pair the window last kept has run out, so it renews first; the
  // window, whose own token is that same one, must renew after it without sending the refresh
  // token the timer's renewal replaced.
  ASSERT_TRUE(w.invoke("list_albums").contains("ok")) << window_log();
  ASSERT_TRUE(testing::wait_for([&] { return kept_token_expired(); }, std::chrono::seconds(60)));
  const std::string before_timer = kept_refresh_token();
  {
    auto run = timer_run(notices.address());
    EXPECT_EQ(run->wait(std::chrono::seconds(240)), 0) << timer_err();
  }
  EXPECT_TRUE(notices.calls().empty());
  EXPECT_NE(kept_refresh_token(), before_timer);
  ASSERT_TRUE(testing::wait_for([&] { return rotations_past_grace(); }, std::chrono::seconds(30)));
  EXPECT_EQ(w.invoke("list_albums").value("err", ""), "") << window_log();
  expect_whole(shot_ids, shots);
  expect_whole(camera_ids, camera);

  // Day 3: nothing changed. The run asks for the album list and the licences, lists no album and
  // fetches no media.
  const Json mark = sim_.admin_get("log");
  const uint64_t since = mark["next"].get<uint64_t>();
  {
    auto run = timer_run(notices.address());
    EXPECT_EQ(run->wait(std::chrono::seconds(240)), 0) << timer_err();
  }
  const Json calls = sim_.admin_get("log?since=" + std::to_string(since));
  std::vector<std::string> methods;
  for (const auto& e : calls["entries"]) {
    EXPECT_NE(e.value("role", ""), "media") << e.dump();
    if (e.value("path", "") == "/services/rest/") methods.push_back(e.value("flickr_method", ""));
  }
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"flickr.photos.licenses.getInfo",
                                               "flickr.photosets.getList"}));
  EXPECT_TRUE(w.invoke("list_albums").contains("ok")) << window_log();

  // Then a timer run that needs the person (a file that cannot be fetched) waits for its notice,
  // and meanwhile the key is forgotten in the window.
  const auto shot_files = files_of(shots);
  const std::string victim = shot_files.begin()->first;
  fs::remove(shots / shot_files.begin()->second);
  ASSERT_FALSE(
      sim_.admin_post("media-fault",
                      {{"photo_id", victim}, {"fault", "status"}, {"status", 500}, {"count", -1}})
          .contains("error"));
  auto waiting = timer_run(notices.address());
  ASSERT_TRUE(notices.wait_for_calls(1, std::chrono::seconds(240))) << timer_err();
  EXPECT_EQ(waiting->wait(std::chrono::milliseconds(0)), -1);
  EXPECT_EQ(w.invoke("forget_own_key"), kOk);

  // Nothing of the person's is left to run with: no session, no key, no plan, no pending job, no
  // outcome, no timer.
  platform::SecretServiceStore keychain;
  EXPECT_FALSE(keychain::load(keychain).has_value());
  auto own_key = keychain::load_own_key(keychain);
  EXPECT_TRUE(own_key.ok() && !own_key->has_value());
  for (const char* file :
       {app::kLastPlanFile, download::kPendingJobFile, app::kAutomaticOutcomeFile})
    EXPECT_FALSE(fs::exists(config() / file)) << file;
  for (const char* unit : {"tessary-backup.timer", "tessary-backup.service"})
    EXPECT_FALSE(fs::exists(units() / unit)) << unit;
  EXPECT_NE(read_file(dir_.path() / "systemctl.calls").find("disable --now tessary-backup.timer"),
            std::string::npos);
  EXPECT_EQ(w.invoke("list_albums"), Json({{"err", "not logged in"}, {"code", "not_signed_in"}}));

  notices.dismiss(notices.calls().back().id);
  EXPECT_EQ(waiting->wait(std::chrono::seconds(60)), 1) << timer_err();
  // The run that was waiting ended without bringing anything back.
  EXPECT_FALSE(fs::exists(config() / app::kLastPlanFile));
  // A timer that fired now would find nothing to run.
  {
    auto run = timer_run(notices.address());
    const int code = run->wait(std::chrono::seconds(60));
    EXPECT_TRUE(code == 2 || code == 3) << code << timer_err();
  }
}

#endif  // TESSARY_SIM_BIN

}  // namespace
}  // namespace tessary
