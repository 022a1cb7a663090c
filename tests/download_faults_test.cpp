// Runs against a hostile or failing world, through tessary-sim: listings that fail, injected
// media faults, a full destination, hostile names and links planted where a run writes.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "download/bounded.hpp"
#include "download/manifest.hpp"
#include "download/naming.hpp"
#include "download/pending_job.hpp"
#include "download/records.hpp"
#include "download/run.hpp"
#include "platform/http_curl.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"
#include "support/sim_backup.hpp"
#include "util/text.hpp"

namespace tessary {
namespace {

using testing::files_under;
using testing::read_file;
using testing::sha256_of;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SimBackup;
namespace catalogue = testing::catalogue;

#ifdef TESSARY_SIM_BIN

TEST(FaultsAgainstSim, RunsThatCannotStartLeaveNoEventAndNoFiles) {
  SimBackup b;
  Json set = b.set("me", "png");
  Json req = b.request(Json::array({SimBackup::album(set)}));

  // Not signed in: nothing at all, not even the pending job.
  auto signed_out = b.run(req);
  EXPECT_EQ(signed_out.error, "not logged in");
  EXPECT_FALSE(fs::exists(b.app.config_dir() / "pending_job.json"));

  b.sign_in();
  b.sim.admin_post(
      "script",
      {{"path", "/api"},
       {"flickr_method", "flickr.photosets.getPhotos"},
       {"responses",
        {{{"status", 200},
          {"json", {{"stat", "fail"}, {"code", 1}, {"message", "Photoset not found"}}}},
         {{"status", 200}, {"json", {{"stat", "ok"}}}},
         {{"status", 200}, {"json", {{"stat", "ok"}, {"photoset", {{"photo", "oops"}}}}}}}}});
  const std::string no_list =
      "bad response: no list of items in the answer to flickr.photosets.getPhotos";
  struct Case {
    const char* name;
    Json request;
    std::string error;
  } cases[] = {
      {"listing fails", req, "flickr error: Photoset not found"},
      // Not an empty album that would report the album backed up.
      {"an answer without the album's list", req, no_list},
      {"an answer whose items are not a list", req, no_list},
      {"favourites without owner",
       b.request(Json::array({SimBackup::album(set),
                              {{"id", "favorites"},
                               {"title", "Favorites"},
                               {"is_virtual", true},
                               {"kind", "favorites"}}})),
       "missing owner for favorites"},
  };
  for (const auto& c : cases) {
    auto answer = b.run(c.request);
    EXPECT_EQ(answer.error, c.error) << c.name;
    EXPECT_TRUE(b.app.events.events().empty()) << c.name;
    EXPECT_FALSE(fs::exists(b.dest)) << c.name;
    auto job = download::load_job(b.app.app.config);
    ASSERT_TRUE(job.has_value()) << c.name;
    EXPECT_EQ(download::write_request(*job),
              download::write_request(*download::read_request(c.request)))
        << c.name;
  }
}

// Media faults on every file: each must still land complete or not at all.
TEST(FaultsAgainstSim, InjectedMediaFaultsNeverLeaveAPartialFileUnderItsName) {
  SimBackup b({"--items", "60", "--original-kb", "256"});
  b.sign_in();
  // The first rule that matches a request and has uses left applies: one file is always reset,
  // one stalls longer than the client's read time-out once, one is cut short once, and every
  // file's first request that none of those took answers 503.
  auto always_broken = b.special("png")[0];
  auto stalled = b.special("exif")[0];
  auto truncated = b.special("exif")[1];
  for (const Json& rule : {
           Json{{"photo_id", always_broken},
                {"fault", "reset"},
                {"after_bytes", 1000},
                {"count", -1}},
           Json{{"photo_id", stalled},
                {"fault", "stall"},
                {"after_bytes", 4096},
                {"stall_ms", 15000}},
           Json{{"photo_id", truncated}, {"fault", "truncate"}, {"after_bytes", 50000}},
           Json{{"fault", "status"}, {"status", 503}, {"per_file", true}, {"count", 1}},
       }) {
    ASSERT_FALSE(b.sim.admin_post("media-fault", rule).contains("error")) << rule.dump();
  }

  // The run's own wiring, with a read time-out of four seconds: well short of the stall, and long
  // enough that a loaded machine's pauses between the healthy files' pieces do not reach it.
  auto built = app::build_app({.config = b.app.app.config,
                               .service_url = b.sim.base(),
                               .site_url = b.app.app.site_url,
                               .update_url = b.app.app.update_url,
                               .credentials = b.app.credentials,
                               .opener = b.app.opener,
                               .events = b.app.events,
                               .runtime = b.app.runtime,
                               .sleeper = b.app.sleeper,
                               .quit = [] {},
                               .http = {.connect_timeout = 30s, .read_timeout = 4s}});
  ASSERT_TRUE(built.ok()) << built.error();
  const keychain::Session session = b.sim.session();
  built->session->replace(session);
  std::atomic<bool> cancel{false};
  download::RunEnv env{.config = b.app.app.config,
                       .events = b.app.events,
                       .opener = b.app.opener,
                       .runtime = b.app.runtime,
                       .sleeper = b.app.sleeper,
                       .service = *built->service,
                       .cancel = cancel};
  auto req = download::read_request(b.request(
      Json::array({SimBackup::album(b.set("me", "png")), SimBackup::album(b.set("me", "exif"))})));
  ASSERT_TRUE(req.ok());
  auto st = download::run_backup(env, *req, session);
  ASSERT_TRUE(st.ok()) << st.error();

  auto last = b.progress().back();
  EXPECT_EQ(last.completed, catalogue::kScreenshotsItems + catalogue::kOldCameraItems);
  ASSERT_EQ(last.fail_reasons.size(), 1u)
      << last.error.value_or("") << " / " << last.fail_reasons.back().reason;
  EXPECT_EQ(last.fail_reasons[0].count, 1u);
  EXPECT_EQ(last.fail_reasons[0].reason.find("attempt"), std::string::npos);
  EXPECT_EQ(*last.error, "1 file(s) failed: " + last.fail_reasons[0].reason);

  auto screenshots = b.expect_manifest_matches_sim(b.dest / "fjordlight-Screenshots");
  auto old_camera = b.expect_manifest_matches_sim(b.dest / "fjordlight-Old camera");
  EXPECT_EQ(screenshots.size(), catalogue::kScreenshotsItems - 1);
  EXPECT_FALSE(screenshots.count(always_broken));
  EXPECT_EQ(old_camera.size(), catalogue::kOldCameraItems);
  EXPECT_TRUE(old_camera.count(stalled));
  EXPECT_TRUE(old_camera.count(truncated));
  for (const auto& p : files_under(b.dest)) EXPECT_NE(p.extension(), ".part") << p;
  // The faults really happened: every file at least twice, three files three times. On a
  // heavily loaded machine an ordinary request may also outlast the one-second read time-out and
  // be retried, so this is a lower bound.
  EXPECT_GE(b.media_requests(),
            (catalogue::kScreenshotsItems + catalogue::kOldCameraItems) * 2u + 3u);
}

// A small file system of its own, mounted for the test (needs the right to mount; skipped
// otherwise).
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(FaultsAgainstSim, FullDestinationFailsItemsWithTheSystemsDescriptionAndEndsTheRun) {
  SimBackup b({"--items", "60", "--video-kb", "400"});
  SmallFileSystem small(b.dest, "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  b.sign_in();
  auto answer = b.run(b.request(Json::array(
      {SimBackup::album(b.set("me", "videos")), SimBackup::album(b.set("me", "png"))})));
  ASSERT_TRUE(answer.ok) << answer.error;

  auto last = b.progress().back();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.completed, catalogue::kClipsItems + catalogue::kScreenshotsItems);
  ASSERT_FALSE(last.fail_reasons.empty());
  EXPECT_EQ(last.fail_reasons[0].reason, "No space left on device (os error 28)");
  EXPECT_EQ(last.fail_reasons[0].code, tessary::ErrorCode::kDiskFull);
  EXPECT_EQ(last.error_code, tessary::ErrorCode::kDiskFull);
  // What landed under a final name is complete.
  std::map<std::string, std::string> by_file;
  auto served = b.served();
  for (const auto& p : files_under(b.dest)) {
    EXPECT_NE(p.extension(), ".part") << p;
    EXPECT_NE(p.extension(), ".tmp") << p << ": a record that could not be written is left out";
    if (p.extension() != ".mp4" && p.extension() != ".png" && p.extension() != ".jpg") continue;
    bool matches = false;
    auto sha = sha256_of(p);
    for (const auto& [id, path] : served) matches = matches || b.sim_sha(path) == sha;
    EXPECT_TRUE(matches) << p << " is not a complete file the sim served";
  }
}

TEST(FaultsAgainstSim, HostileNamesNeverWriteOutsideTheDestination) {
  SimBackup b;
  b.sign_in();
  Json albums = Json::array();
  for (const char* tag : {"odd_chars", "dots", "long_title", "empty_title"})
    albums.push_back(SimBackup::album(b.set("me", tag)));
  albums.push_back({{"id", b.set("me", "png")["id"]},
                    {"title", "../../../../tmp/escape\x01\n\\.."},
                    {"is_virtual", false},
                    {"kind", "set"}});
  for (const std::string& owner :
       std::vector<std::string>{"../..", "..", "a/../../b", "\x01/\\:*?\"<>|"}) {
    SCOPED_TRACE(owner);
    Json req = b.request(albums);
    req["owner_name"] = owner;
    auto answer = b.run(req);
    ASSERT_TRUE(answer.ok) << answer.error;

    Json selection = b.request(Json::array());
    selection["photos"] = Json::array({{{"id", b.special("png")[1]}, {"title", "../../x/.."}}});
    selection["owner_name"] = owner;
    ASSERT_TRUE(b.run(selection).ok);
  }

  // The parent holds nothing but the destination, and every path below it stays inside.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(b.root.path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"backup"});
  const auto dest = fs::canonical(b.dest).string() + "/";
  size_t media = 0;
  for (const auto& p : files_under(b.dest)) {
    EXPECT_EQ(fs::canonical(p).string().rfind(dest, 0), 0u) << p;
    auto ext = p.extension();
    media += ext == ".jpg" || ext == ".png";
  }
  EXPECT_GT(media, 0u);
  // Long titles are cut so that folder and file names stay valid: nothing failed.
  for (const auto& e : b.progress())
    if (e.done) {
      EXPECT_FALSE(e.error.has_value()) << *e.error;
    }
}

// Whoever can write to a shared destination plants links at every name a run writes (the media,
// their sidecars and the names a download used to stream into, the credits, the manifest and its
// journal, the report), each pointing at a file of the person's. The run saves every item all
// the same, in files of its own, and writes through none of the links.
TEST(FaultsAgainstSim, LinksPlantedAtTheNamesARunWritesAreReplacedNotFollowed) {
  SimBackup b;
  b.sign_in();
  Json rich = b.member("rich");
  Json req = b.request(Json::array({SimBackup::album(b.set("rich", "Garden"))}), "Large");
  req["owner_nsid"] = rich["nsid"];
  req["owner_name"] = rich["username"];
  ASSERT_TRUE(b.run(req).ok);
  // The names and contents a run writes, learnt from a run into a folder of its own.
  const fs::path first = b.root.path() / "first";
  fs::rename(b.dest, first);
  std::map<fs::path, std::string> written;
  std::vector<fs::path> names;
  for (const auto& p : files_under(first)) {
    const fs::path name = fs::relative(p, first);
    written[name] = read_file(p);
    names.push_back(name);
    if (p.extension() == ".jpg" || p.extension() == ".png" || p.extension() == ".mp4")
      names.push_back(name.string() + ".part");
    if (p.filename() == download::kManifestFileName)
      names.push_back(name.parent_path() / download::kJournalFileName);
  }
  ASSERT_TRUE(written.count("jberg_photos-Garden/credits.csv")) << "the album has credits";
  ASSERT_TRUE(written.count(fs::path("jberg_photos-Garden") / download::kManifestFileName));
  const fs::path mine = b.root.path() / "mine";
  fs::create_directories(mine);
  for (size_t i = 0; i < names.size(); ++i) {
    const fs::path target = mine / std::to_string(i);
    write_file(target, "the person's file " + std::to_string(i));
    fs::create_directories((b.dest / names[i]).parent_path());
    fs::create_symlink(target, b.dest / names[i]);
  }

  auto answer = b.run(req);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_FALSE(b.progress().back().error.has_value());
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(read_file(mine / std::to_string(i)), "the person's file " + std::to_string(i))
        << "written through the link at " << names[i];
  for (const auto& [name, text] : written) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::is_symlink(b.dest / name));
    const auto ext = name.extension();
    if (ext == ".jpg" || ext == ".png" || ext == ".mp4" || ext == ".xmp") {
      EXPECT_EQ(read_file(b.dest / name), text);
    }
    // Rows come in the order the items finish.
    if (name.filename() == "credits.csv") {
      auto rows = [](const std::string& csv) {
        auto lines = text::split(csv, '\n');
        return std::multiset<std::string_view>(lines.begin(), lines.end());
      };
      const std::string now = read_file(b.dest / name);
      EXPECT_EQ(rows(now), rows(text));
    }
  }
  // Nothing of the run's own is left beside the items.
  for (const auto& p : files_under(b.dest)) {
    if (p.filename().string().rfind(".tessary-", 0) == 0) {
      EXPECT_EQ(p.filename(), download::kManifestFileName) << p;
    }
  }
}

#endif  // TESSARY_SIM_BIN

}  // namespace
}  // namespace tessary
