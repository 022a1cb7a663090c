// `tessary backup` as the timer runs it: the application's own executable with no display, the
// session in the desktop's keychain, tessary-sim playing the service and Flickr's media hosts.

#include <sys/wait.h>

#include <csignal>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/backup.hpp"
#include "download/manifest.hpp"
#include "download/pending_job.hpp"
#include "platform/file_lock.hpp"
#include "platform/secret_store.hpp"
#include "store/session.hpp"
#include "support/backup_flow.hpp"
#include "support/fixtures.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

class BackupExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a desktop session with a keyring (scripts/with-desktop)";
    // The keychain item is the desktop session's one: no other suite's session in it.
    ASSERT_TRUE(store::clear(keychain_).ok());
  }
  void TearDown() override { (void)store::clear(keychain_); }

  void sign_in() { ASSERT_TRUE(store::save(keychain_, sim_.session()).ok()); }

  fs::path config() const { return dir_ / "xdg-config" / build::kAppId; }

  // Every set of "me", with the counts the album list gives, but the one whose items have no size
  // to fetch and the big one, whose items are in other sets too (each album's folder gets its
  // own copy, so a photo saved once may rightly be fetched again for another folder).
  Json request() const {
    Json albums = Json::array();
    const Json catalogue = sim_.admin_get("catalogue");
    for (const auto& m : catalogue["members"])
      if (m["role"] == "me")
        for (const auto& s : m["sets"])
          if (s["tag"] != "no_sizes" && s["tag"] != "big")
            albums.push_back(testing::sized_album(s));
    return {{"albums", albums}, {"size", "Original"}, {"dest_dir", dest_.string()}};
  }

  // Starts the command without a display; its standard output and error go to files.
  std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "err=$1; shift; exec \"$@\" 2>\"$err\"",
                                     "sh",
                                     (dir_ / "err.txt").string(),
                                     "/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     TESSARY_BIN,
                                     "backup",
                                     "--service-url",
                                     sim_.base()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testing::ChildProcess>(
        argv,
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (dir_ / "xdg-config").string()},
                                           {"XDG_DATA_HOME", (dir_ / "xdg-data").string()}},
        dir_ / "out.txt");
  }
  int run(const std::vector<std::string>& args) {
    return start(args)->wait(std::chrono::seconds(240));
  }
  std::string out() const { return read_file(dir_ / "out.txt"); }
  std::string err() const { return read_file(dir_ / "err.txt"); }
  fs::path request_file() const {
    testing::write_file(dir_ / "request.json", request().dump());
    return dir_ / "request.json";
  }

  platform::SecretServiceStore keychain_;
  testing::Sim sim_{{"--items", "60", "--latency-media-ms", "400"}};
  TempDir dir_;
  fs::path dest_ = dir_ / "Backups";
};

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    lines.push_back(j);
  }
  return lines;
}

// Photos whose files the manifests under `dest` hold.
std::set<std::string> saved_photos(const fs::path& dest) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(dest, ec)) {
    if (!folder.is_directory()) continue;
    auto m = download::parse_manifest(read_file(folder.path() / download::kManifestFileName));
    if (!m) continue;
    for (const auto& [id, entry] : m->photos) ids.insert(id);
  }
  return ids;
}

TEST_F(BackupExecutable, SigtermCancelsWithReportsAndThePendingJobThenLastResumesTheRest) {
  sign_in();
  auto child = start({"--request", request_file().string(), "--json"});
  // Cancel once the first items have their outcome.
  ASSERT_TRUE(testing::wait_for(
      [&] {
        for (const Json& e : json_lines(out()))
          if ((e.value("completed", 0) > 0 && !e.value("preparing", true)) ||
              e.value("done", false))
            return true;
        return false;
      },
      std::chrono::seconds(120)))
      << out() << err();
  ASSERT_EQ(out().find("\"done\":true"), std::string::npos) << "the run ended before the signal";
  kill(child->pid(), SIGTERM);
  EXPECT_EQ(child->wait(std::chrono::seconds(120)), 1) << err();

  // Every line is one progress event; the last is the run's end, cancelled.
  const std::vector<Json> events = json_lines(out());
  ASSERT_FALSE(events.empty());
  for (const Json& e : events) EXPECT_TRUE(e.contains("completed") && e.contains("total")) << e;
  const Json& last = events.back();
  EXPECT_EQ(last["done"], true) << last;
  EXPECT_EQ(last["cancelled"], true) << last;
  EXPECT_LT(last["completed"].get<uint64_t>(), last["total"].get<uint64_t>());
  const uint64_t total = last["total"];
  EXPECT_TRUE(fs::exists(config() / download::kPendingJobFile));
  bool report = false;
  for (const auto& e : fs::directory_iterator(dest_))
    report = report || e.path().filename().string().rfind("Tessary-backup-", 0) == 0;
  EXPECT_TRUE(report);

  // --last repeats the plan: what the cancelled run saved is not fetched again.
  const std::set<std::string> saved = saved_photos(dest_);
  EXPECT_FALSE(saved.empty());
  const Json seq = sim_.admin_get("log")["next"];
  EXPECT_EQ(run({"--last"}), 0) << err();
  EXPECT_NE(out().find("Backup done: " + std::to_string(total) + " items in " + dest_.string()),
            std::string::npos)
      << out();
  for (const Json& e : sim_.log("role=media&since=" + seq.dump())) {
    if (e.value("status", 0) != 200) continue;
    EXPECT_EQ(saved.count(testing::photo_of_media_path(e["path"])), 0u) << e["path"];
  }
  EXPECT_FALSE(fs::exists(config() / download::kPendingJobFile));
  for (const auto& folder : fs::directory_iterator(dest_))
    if (folder.is_directory()) testing::expect_byte_identical(sim_, folder.path());
}

TEST_F(BackupExecutable, ExitStatusWithoutASessionOrWhileAnotherRunHoldsTheLock) {
  struct Case {
    const char* name;
    bool signed_in;
    bool lock_held;
    std::vector<std::string> args;  // besides --service-url
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {"no session", false, false, {"--request", "REQUEST"}, 2, "not signed in"},
      {"the window's run holds the lock",
       true,
       true,
       {"--request", "REQUEST"},
       4,
       "another backup is running"},
      {"an option the command does not know",
       true,
       false,
       {"--last", "--every", "day"},
       3,
       "unknown option --every"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) sign_in();
    std::optional<platform::FileLock> held;
    if (c.lock_held) {
      fs::create_directories(config());
      auto taken = platform::FileLock::try_take(config() / app::kBackupLockFile);
      ASSERT_TRUE(taken.ok() && taken->has_value());
      held = std::move(**taken);
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "REQUEST") a = request_file().string();
    EXPECT_EQ(run(args), c.exit);
    EXPECT_NE(err().find(c.says), std::string::npos) << err();
    EXPECT_FALSE(fs::exists(config() / download::kPendingJobFile));
    EXPECT_FALSE(fs::exists(dest_));
    (void)store::clear(keychain_);
  }
}

}  // namespace
}  // namespace tessary
