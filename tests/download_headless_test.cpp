// Backups as automation drives them: tessary-headless signed in through tessary-sim's
// authorisation page, three runs (own albums, another member's albums, a photo selection) started
// over loopback HTTP, progress read from the event stream, results checked on disk.

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "download/manifest.hpp"
#include "support/fixtures.hpp"
#include "support/headless_client.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

namespace tessary {
namespace {

using testing::ChildProcess;
using testing::files_under;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

#ifdef TESSARY_SIM_BIN

// Shapes a set from the simulator's catalogue as the album entry a download request carries. A
// `kind` of "set" with `is_virtual` false marks a real album.
Json album_of(const Json& set) {
  return {{"id", set["id"]}, {"title", set["title"]}, {"is_virtual", false}, {"kind", "set"}};
}

TEST(BackupThroughHeadless, OwnAlbumsAnotherMembersAlbumsAndASelection) {
  // Checked before the simulator and the headless program start, so a machine without a session
  // bus skips the test with nothing running.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "needs a desktop session with a keyring (scripts/with-desktop)";
  testing::Sim sim({"--items", "60"});
  TempDir dir;
  testing::HeadlessClient h(dir, sim.base());
  Json login = h.invoke("login");
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  EXPECT_EQ(login["ok"]["username"], "fjordlight");
  h.listen();

  Json catalogue = sim.admin_get("catalogue");
  // Looks a catalogue member up by role and returns a copy, or a null value when no member has the
  // role.
  auto member = [&](const std::string& role) {
    for (const auto& m : catalogue["members"])
      if (m["role"] == role) return m;
    return Json();
  };
  // Takes either a tag or a title: "png" finds the album titled Screenshots by its tag, "Skye
  // 2022" finds one by its title.
  auto set = [&](const std::string& role, const std::string& tag) {
    // The copy must be named: looping over `member(role)["sets"]` directly would leave the loop
    // reading from a destroyed temporary.
    const Json m = member(role);
    for (const auto& s : m["sets"])
      if (s["tag"] == tag || s["title"] == tag) return s;
    return Json();
  };
  const fs::path dest = dir.path() / "Backups";

  // `folders` are the folders expected under the destination. `credits` says both that credits.csv
  // must exist there and that images may differ from the served bytes.
  struct Run {
    const char* name;
    Json req;
    std::vector<std::string> folders;
    bool credits;
  };
  // No owner is given, so the folders take the signed-in member's name. The fixed `started_at`
  // also decides the report's file name, checked after the loop.
  Json own{{"albums", {album_of(set("me", "png")), album_of(set("me", "videos"))}},
           {"size", "Original"},
           {"dest_dir", dest.string()},
           {"started_at", "2024-05-01 09:30:12"},
           {"lang", "ja"}};
  Json foreign{{"albums", {album_of(set("rich", "Skye 2022"))}},
               {"size", "Large"},
               {"dest_dir", dest.string()},
               {"owner_nsid", member("rich")["nsid"]},
               {"owner_name", "Jonas Berg"}};
  // With no albums, the chosen photos share one folder named after `owner_name` alone, without an
  // album part.
  Json selection{{"albums", Json::array()},
                 {"size", "Medium"},
                 {"dest_dir", dest.string()},
                 {"owner_name", "lighthouse"},
                 {"photos",
                  {{{"id", catalogue["special_items"]["rich_png"][0]}, {"title", "Light"}},
                   {{"id", catalogue["special_items"]["png"][0]}, {"title", "Mine"}}}}};
  Run runs[] = {
      {"own albums", own, {"fjordlight-Screenshots", "fjordlight-Clips"}, false},
      {"another member", foreign, {"Jonas Berg-Skye 2022"}, true},
      {"photo selection", selection, {"lighthouse"}, true},
  };

  // The event list keeps growing across runs. Without this count, the second run's wait would be
  // satisfied at once by the first run's final event.
  size_t seen = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    Json answer = h.invoke("download_albums", {{"req", run.req}});
    EXPECT_EQ(answer, Json({{"ok", nullptr}}));
    ASSERT_TRUE(testing::wait_for([&] {
      auto e = h.events();
      return e.size() > seen && e.back()["done"] == true;
    }));
    auto events = h.events();
    // `seen` still holds the count from before this run, so it indexes the run's first event. It
    // may move on only after this line.
    const Json& first = events[seen];
    const Json& last = events.back();
    EXPECT_EQ(first["preparing"], true);
    EXPECT_EQ(first["completed"], 0);
    EXPECT_EQ(last["completed"], first["total"]);
    EXPECT_TRUE(last["error"].is_null()) << last.dump();
    EXPECT_FALSE(last.contains("fail_reasons"));
    seen = events.size();

    auto served = testing::served_media(sim);
    for (const auto& folder : run.folders) {
      auto m = download::parse_manifest(read_file(dest / folder / download::kManifestFileName));
      ASSERT_TRUE(m.has_value()) << folder;
      // An empty manifest would let the loop below pass without comparing a file.
      EXPECT_FALSE(m->photos.empty());
      for (const auto& [id, entry] : m->photos) {
        auto ext = fs::path(entry.file).extension();
        // Other people's images carry the attribution and so differ from what was served.
        if (run.credits && (ext == ".jpg" || ext == ".png")) continue;
        EXPECT_EQ(testing::sha256_of(dest / folder / entry.file), testing::sim_sha(sim, served[id]))
            << entry.file;
      }
      // Compared for equality, so a credits.csv among the member's own albums fails just as a
      // missing one elsewhere does.
      EXPECT_EQ(fs::exists(dest / folder / "credits.csv"), run.credits) << folder;
    }
    // A finished run must leave no pending job behind, or the next start would find one.
    EXPECT_EQ(h.invoke("get_pending_job"), Json({{"ok", nullptr}}));
  }
  EXPECT_TRUE(fs::exists(dest / "Tessary-backup-2024-05-01-09-30-12.txt"));
  EXPECT_NE(read_file(dest / "Tessary-backup-latest.txt").find("Tessary backup"),
            std::string::npos);
  for (const auto& p : files_under(dest)) EXPECT_NE(p.extension(), ".part") << p;
}

#endif  // TESSARY_SIM_BIN

}  // namespace
}  // namespace tessary
