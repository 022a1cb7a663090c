// Runs that stop and runs that come after them, against tessary-sim: cancellation, a killed run,
// renewal needed mid-run, and albums an earlier run left whole taken as they were (or listed
// again when anything says they changed).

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
using testing::invoke;
using testing::read_file;
using testing::wait_for;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expect_chunked_order;
using testing::manifest_of;
using testing::read_csv;
using testing::SimBackup;
namespace catalogue = testing::catalogue;

#ifdef TESSARY_SIM_BIN

TEST(ResumeAgainstSim, CancelWhileCheckingTheFirstChunkFetchesNothing) {
  SimBackup b({"--items", "300", "--latency-service-ms", "300"});
  b.sign_in();
  ASSERT_GT(b.set("me", "big")["photos"].get<int>(), 25);
  Json albums = Json::array({SimBackup::album(b.set("me", "big"))});
  // A size no listing carries: every check asks getSizes, which the latency makes slow.
  Json req = b.request(albums, "X-Large 3K");
  req["open_when_done"] = true;

  testing::Answer answer;
  std::thread run([&] { answer = b.run(req); });
  // The first check has completed (the listing's event, then one "prepared"): the other checks
  // of the chunk are under way and take about two seconds more.
  ASSERT_TRUE(wait_for([&] { return b.app.events.events().size() >= 2; }, 30s));
  EXPECT_TRUE(invoke(b.table, "cancel_download").ok);
  run.join();
  ASSERT_TRUE(answer.ok) << answer.error;

  auto events = b.progress();
  EXPECT_EQ(b.media_requests(), 0u);
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), download::kChunkSize)
      << "the chunk's checks complete, no more";
  EXPECT_TRUE(events.back().done);
  EXPECT_TRUE(events.back().cancelled);
  EXPECT_EQ(events.back().completed, 0u);
  EXPECT_EQ(events.back().prepared, download::kChunkSize);
  EXPECT_EQ(events.size(), 1u + download::kChunkSize + 1u);
  // No item reached an outcome, so there is nothing to report; the job stays, nothing opens.
  EXPECT_TRUE(files_under(b.dest).empty());
  EXPECT_TRUE(fs::exists(b.app.config_dir() / "pending_job.json"));
  EXPECT_TRUE(b.app.opener.opened().empty());

  // A cancel before the next run does not stop it.
  EXPECT_TRUE(invoke(b.table, "cancel_download").ok);
  b.sim.admin_post("latency", {{"service", 0}});
  Json small = b.request(Json::array({SimBackup::album(b.set("me", "png"))}));
  small["open_when_done"] = true;
  auto second = b.run(small);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_FALSE(b.progress().back().cancelled);
  EXPECT_EQ(b.progress().back().completed, catalogue::kScreenshotsItems);
  EXPECT_FALSE(fs::exists(b.app.config_dir() / "pending_job.json"));
}

TEST(ResumeAgainstSim, CancelDuringADownloadRemovesItsPartFileAndKeepsTheJob) {
  SimBackup b({"--items", "60", "--big-video-mb", "64", "--media-kbps", "2048"});
  b.sign_in();
  Json req = b.request(Json::array(
      {SimBackup::album(b.set("me", "png")), SimBackup::album(b.set("me", "big_video"))}));
  testing::Answer answer;
  std::thread run([&] { answer = b.run(req); });
  // Cancel once the screenshots are saved and the video is on its way.
  auto part = b.dest / "fjordlight-Long takes";
  ASSERT_TRUE(wait_for(
      [&] {
        size_t pngs = 0;
        for (const auto& p : files_under(b.dest / "fjordlight-Screenshots"))
          pngs += p.extension() == ".png";
        bool video_started = false;
        for (const auto& p : files_under(part))
          video_started = video_started || (p.extension() == ".part" && fs::file_size(p) > 0);
        return pngs == catalogue::kScreenshotsItems && video_started;
      },
      60s));
  EXPECT_TRUE(invoke(b.table, "cancel_download").ok);
  run.join();
  ASSERT_TRUE(answer.ok) << answer.error;

  auto last = b.progress().back();
  EXPECT_TRUE(last.cancelled);
  EXPECT_EQ(last.completed, catalogue::kScreenshotsItems) << "the cancelled video is not counted";
  // The half-received video goes with its attempt: nothing resumes from it, and no file of an
  // unguessable name is left behind in the folder.
  EXPECT_EQ(files_under(part), std::vector<fs::path>{});
  // The six screenshots are done, reported and in their manifest; the video is in neither.
  b.expect_manifest_matches_sim(b.dest / "fjordlight-Screenshots");
  auto report = read_file(b.dest / "Tessary-backup-latest.txt");
  EXPECT_NE(report.find("cancelled"), std::string::npos);
  EXPECT_NE(report.find("6 item(s) on disk"), std::string::npos) << report;
  EXPECT_TRUE(fs::exists(b.app.config_dir() / "pending_job.json"));
}

// A run killed part-way (the process gone at once, as in a crash) leaves records that follow
// the disk: the chunks it finished are named at once, and the run that finishes the backup
// names every item, whichever run saved it.
TEST(ResumeAgainstSim, AKilledRunsItemsAreRecordedByTheRunThatFinishes) {
  SimBackup b({"--items", "300", "--latency-media-ms", "60"});
  b.sign_in();
  const Json big = b.set("me", "big");
  const size_t items = big["photos"].get<size_t>() + big["videos"].get<size_t>();
  ASSERT_GT(items, 3 * download::kChunkSize);
  const Json req = b.request(Json::array({SimBackup::album(big)}), "Square");
  const fs::path folder = b.dest / "fjordlight-Camera roll";
  const keychain::Session session = b.sim.session("me");

  // The killed run has an application of its own, in a child process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing::TestApp app(b.sim.base());
    app.app.session->replace(session);
    app::CommandTable table{app.app};
    (void)invoke(table, "download_albums", {{"req", req}});
    ::_exit(0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  // Killed in its second chunk or later, well before its end.
  ASSERT_TRUE(wait_for([&] { return download::count_media_files(folder) >= 35; }, 60s));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  const size_t saved_before = download::count_media_files(folder);
  ASSERT_LT(saved_before, items);
  const auto recorded_before = download::load_manifest(folder).photos.size();
  EXPECT_GE(recorded_before, download::kChunkSize) << "the finished chunks are named";
  EXPECT_LE(recorded_before, saved_before);

  auto answer = b.run(req);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(download::count_media_files(folder), items);
  EXPECT_EQ(b.expect_manifest_matches_sim(folder).size(), items);
  EXPECT_FALSE(fs::exists(folder / download::kJournalFileName));
  // Each item was fetched once, by one run or the other: the downloads under way at the kill are
  // asked again, and on a loaded machine an attempt may be repeated after a read time-out. Saved
  // files fetched a second time would add at least the 35 the kill waited for.
  EXPECT_LE(b.media_requests(), items + 2 * download::kStageLimit);
}

// A photoset as the page sends it: the album list's row, with its stamp and counts.
Json listed_album(SimBackup& b, const std::string& set_id) {
  auto rows = invoke(b.table, "list_albums");
  EXPECT_TRUE(rows.ok) << rows.error;
  for (const auto& row : rows.value)
    if (row["id"] == set_id) return Json::parse(row.dump());
  ADD_FAILURE() << "no album " << set_id;
  return nullptr;
}

// The photosets a stretch of the request log listed, each as often as its first page was asked.
std::multiset<std::string> listed_sets(const SimBackup& b, size_t from) {
  std::multiset<std::string> out;
  auto entries = b.sim.log("flickr_method=flickr.photosets.getPhotos");
  for (size_t i = from; i < entries.size(); ++i)
    if (entries[i]["params"].value("page", "") == "1")
      out.insert(entries[i]["params"]["photoset_id"].get<std::string>());
  return out;
}

// A report with the run's stamp taken out, to compare two runs.
std::string without_stamp(std::string text, const std::string& stamp) {
  for (size_t at; (at = text.find(stamp)) != std::string::npos;)
    text.replace(at, stamp.size(), "*");
  return text;
}

TEST(ResumeAgainstSim, AnUnchangedAlbumIsTakenAsItWasAndAnyChangeListsItAgain) {
  SimBackup b;
  b.sign_in();
  const std::string png = b.set("me", "png")["id"], exif = b.set("me", "exif")["id"];
  const fs::path png_dir = b.dest / "fjordlight-Screenshots";
  const fs::path exif_dir = b.dest / "fjordlight-Old camera";
  auto request = [&](const std::string& stamp, const std::string& size = "Original") {
    Json req = b.request(Json::array({listed_album(b, png), listed_album(b, exif)}), size);
    req["started_at"] = stamp;
    return req;
  };
  // One run: what it listed, its events, and the items it fetched.
  struct Seen {
    std::multiset<std::string> listed;
    std::vector<download::Progress> events;
    size_t fetched = 0;
  };
  auto run = [&](const Json& req) {
    const size_t log_at = b.sim.log("flickr_method=flickr.photosets.getPhotos").size();
    const size_t events_at = b.progress().size();
    const size_t media_at = b.media_requests();
    auto answer = b.run(req);
    EXPECT_TRUE(answer.ok) << answer.error;
    auto events = b.progress();
    return Seen{listed_sets(b, log_at),
                {events.begin() + static_cast<std::ptrdiff_t>(events_at), events.end()},
                b.media_requests() - media_at};
  };

  Seen first = run(request("2024-05-01 09:00:00"));
  EXPECT_EQ(first.listed, (std::multiset<std::string>{png, exif}));
  EXPECT_EQ(first.fetched, catalogue::kScreenshotsItems + catalogue::kOldCameraItems);
  const auto remembered = manifest_of(png_dir).albums;
  ASSERT_EQ(remembered.count(png), 1u);
  EXPECT_EQ(remembered.at(png).items.size(), catalogue::kScreenshotsItems);
  EXPECT_EQ(remembered.at(png).date_update, listed_album(b, png)["date_update"].get<std::string>());

  // Unchanged: nothing is listed, every item counts as already saved, and the events and the
  // reports are those of a run that lists everything.
  const size_t sizes_before = b.calls("flickr.photos.getSizes");
  Seen quiet = run(request("2024-05-02 10:00:00"));
  EXPECT_TRUE(quiet.listed.empty());
  EXPECT_EQ(quiet.fetched, 0u);
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), sizes_before);
  expect_chunked_order(quiet.events, catalogue::kScreenshotsItems + catalogue::kOldCameraItems);
  EXPECT_EQ(quiet.events.back().completed,
            catalogue::kScreenshotsItems + catalogue::kOldCameraItems);
  EXPECT_FALSE(quiet.events.back().error.has_value());
  Json full_req = request("2024-05-03 11:00:00");
  full_req["check_all"] = true;
  Seen full = run(full_req);
  EXPECT_EQ(full.listed, (std::multiset<std::string>{png, exif}));
  EXPECT_EQ(full.events, quiet.events);
  for (const fs::path& dir : {png_dir, exif_dir}) {
    EXPECT_EQ(without_stamp(read_file(dir / "Tessary-report-2024-05-02-10-00-00.txt"),
                            "2024-05-02 10:00:00"),
              without_stamp(read_file(dir / "Tessary-report-2024-05-03-11-00-00.txt"),
                            "2024-05-03 11:00:00"))
        << dir;
  }
  auto estimate = invoke(
      b.table, "estimate_backup",
      {{"destDir", b.dest.string()},
       {"albums",
        Json::array(
            {{{"id", png}, {"title", "Screenshots"}, {"count", catalogue::kScreenshotsItems}}})}});
  ASSERT_TRUE(estimate.ok) << estimate.error;
  EXPECT_EQ(estimate.value[0]["alreadySaved"], catalogue::kScreenshotsItems);

  // Anything that may have changed the album lists it again, and what is missing comes back;
  // the other album stays as it was.
  struct Case {
    const char* what;
    std::function<Json()> change;  // makes the change, answers the next run's request
    std::multiset<std::string> listed;
    size_t fetched;
  };
  int n = 0;
  auto stamp = [&] {
    return "2024-06-01 00:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n);
  };
  const std::vector<Case> cases = {
      {"touched on Flickr",
       [&] {
         b.sim.admin_post("touch-set", {{"id", png}});
         return request(stamp());
       },
       {png},
       0},
      // The run asks Flickr: what the request says of the album is not taken for a change.
      {"the request's count differs",
       [&] {
         Json req = request(stamp());
         req["albums"][0]["photos"] = 7;
         return req;
       },
       {},
       0},
      {"a file was deleted",
       [&] {
         const auto m = manifest_of(png_dir);
         EXPECT_TRUE(fs::remove(png_dir / m.photos.begin()->second.file));
         return request(stamp());
       },
       {png},
       1},
      {"another size", [&] { return request(stamp(), "Square"); }, {png, exif}, 0},
      {"check everything",
       [&] {
         Json req = request(stamp());
         req["check_all"] = true;
         return req;
       },
       {png, exif},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    // From a settled state: a run that lists what it must, then one that lists nothing.
    run(request(stamp()));
    ASSERT_TRUE(run(request(stamp())).listed.empty());
    Seen seen = run(c.change());
    EXPECT_EQ(seen.listed, c.listed);
    EXPECT_EQ(seen.fetched, c.fetched);
    EXPECT_EQ(download::count_media_files(png_dir), catalogue::kScreenshotsItems);
    EXPECT_EQ(seen.events.back().completed,
              catalogue::kScreenshotsItems + catalogue::kOldCameraItems);
  }
}

// The Flickr calls of a stretch of the request log, by method.
std::map<std::string, size_t> calls_by_method(const SimBackup& b, size_t from) {
  std::map<std::string, size_t> out;
  auto entries = b.sim.log("path=/api");
  for (size_t i = from; i < entries.size(); ++i)
    ++out[entries[i]["flickr_method"].get<std::string>()];
  return out;
}

// A plan replayed on a later day, a pending job resumed or a request file carries the album
// facts of the day it was made: the run goes by what Flickr's album list says now.
TEST(ResumeAgainstSim, ARunGoesByFlickrsAlbumListNotTheFactsItsRequestCarries) {
  // Over 1,000 albums: the album list takes three pages; the ordinary album is on the last.
  SimBackup b({"--items", "2402", "--sets", "1221"});
  b.sign_in();
  const Json me = b.member("me");
  const std::string png = b.set("me", "png")["id"];
  size_t at = me["sets"].size();
  while (at > 0 && me["sets"][at - 1]["tag"] != "ordinary") --at;
  ASSERT_GT(at, 1000u);
  const Json last = me["sets"][at - 1];
  const std::string late = last["id"];
  const uint64_t late_items = last["photos"].get<uint64_t>() + last["videos"].get<uint64_t>();
  const fs::path late_dir = b.dest / ("fjordlight-" + last["title"].get<std::string>());
  // The albums as the page sent them on the first day, stamps and counts included.
  const Json day_one =
      b.request(Json::array({listed_album(b, png), listed_album(b, late)}), "Square");

  struct Seen {
    std::multiset<std::string> listed;
    std::map<std::string, size_t> calls;
    size_t fetched = 0;
  };
  auto run = [&](const Json& req) {
    const size_t sets_at = b.sim.log("flickr_method=flickr.photosets.getPhotos").size();
    const size_t api_at = b.sim.log("path=/api").size();
    const size_t media_at = b.media_requests();
    auto answer = b.run(req);
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_FALSE(b.progress().back().error.has_value());
    return Seen{listed_sets(b, sets_at), calls_by_method(b, api_at), b.media_requests() - media_at};
  };

  Seen first = run(day_one);
  EXPECT_EQ(first.listed, (std::multiset<std::string>{png, late}));
  EXPECT_EQ(first.fetched, catalogue::kScreenshotsItems + late_items);
  // Nothing moved: the album list's pages and the licences, no listing and no media.
  const std::map<std::string, size_t> list_only{{"flickr.photosets.getList", 3},
                                                {"flickr.photos.licenses.getInfo", 1}};
  Seen quiet = run(day_one);
  EXPECT_EQ(quiet.calls, list_only);
  EXPECT_EQ(quiet.fetched, 0u);

  // A photo added to the album on Flickr: the stale request still lists it again, and the new
  // photo is saved.
  const Json added = b.sim.admin_post("add-to-set", {{"id", late}});
  Seen moved = run(day_one);
  EXPECT_EQ(moved.listed, std::multiset<std::string>{late});
  EXPECT_EQ(moved.fetched, 1u);
  EXPECT_EQ(download::count_media_files(late_dir), late_items + 1);
  EXPECT_EQ(manifest_of(late_dir).photos.count(added["photo_id"].get<std::string>()), 1u);
  // What the manifest remembers are Flickr's facts of that run, not the request's: the next run
  // takes the album as it is.
  EXPECT_EQ(manifest_of(late_dir).albums.at(late).date_update, added["date_update"]);
  EXPECT_EQ(manifest_of(late_dir).albums.at(late).items.size(), late_items + 1);

  // Whatever the request says of its albums, or without a word of them, nothing is listed.
  struct Case {
    const char* what;
    std::function<void(Json&)> facts;
  } cases[] = {
      {"the first day's", [](Json&) {}},
      {"none", [](Json& a) { a.erase("photos"), a.erase("videos"), a.erase("date_update"); }},
      {"others", [](Json& a) { a["photos"] = 1, a["videos"] = 0, a["date_update"] = "1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json req = day_one;
    for (auto& album : req["albums"]) c.facts(album);
    Seen seen = run(req);
    EXPECT_EQ(seen.calls, list_only);
    EXPECT_EQ(seen.fetched, 0u);
  }
}

// The album list is read before any album is listed: a photo added to an album after its
// listing, while the run goes on, moves Flickr's stamp past the one the run remembers, and the
// next run saves it.
TEST(ResumeAgainstSim, APhotoAddedWhileARunListsIsSavedByTheNextRun) {
  SimBackup b;
  b.sign_in();
  const std::string png = b.set("me", "png")["id"], exif = b.set("me", "exif")["id"];
  const Json req = b.request(Json::array({listed_album(b, png), listed_album(b, exif)}), "Square");
  // The second album's listing waits until the first album has been given a photo.
  b.sim.admin_post("script", {{"path", "/api"},
                              {"flickr_method", "flickr.photosets.getPhotos"},
                              {"params", {{"photoset_id", exif}}},
                              {"responses", {{{"pass", true}, {"hold", "second listing"}}}}});
  testing::Answer first;
  std::thread running([&] { first = b.run(req); });
  const bool held = wait_for([&] { return b.sim.admin_get("script")[0]["remaining"] == 0; }, 60s);
  const Json added = b.sim.admin_post("add-to-set", {{"id", png}});
  b.sim.admin_post("release", {{"name", "second listing"}});
  running.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(first.ok) << first.error;
  const std::string photo = added["photo_id"];
  const fs::path png_dir = b.dest / "fjordlight-Screenshots";
  ASSERT_EQ(manifest_of(png_dir).photos.count(photo), 0u) << "listed before the photo came";

  const size_t log_at = b.sim.log("flickr_method=flickr.photosets.getPhotos").size();
  ASSERT_TRUE(b.run(req).ok);
  EXPECT_EQ(listed_sets(b, log_at), std::multiset<std::string>{png});
  EXPECT_EQ(manifest_of(png_dir).photos.count(photo), 1u);
}

// An album list Flickr does not answer says nothing of any album: each is listed in full, the
// run finishes, and the next run, with the list back, still knows what the earlier ones saved.
TEST(ResumeAgainstSim, AFailedAlbumListListsEveryAlbumInFull) {
  SimBackup b;
  b.sign_in();
  const std::string png = b.set("me", "png")["id"], exif = b.set("me", "exif")["id"];
  const Json req = b.request(Json::array({listed_album(b, png), listed_album(b, exif)}), "Square");
  ASSERT_TRUE(b.run(req).ok);
  b.sim.admin_post("add-to-set", {{"id", png}});
  b.sim.admin_post(
      "script",
      {{"path", "/api"},
       {"flickr_method", "flickr.photosets.getList"},
       {"responses",
        {{{"status", 200},
          {"json",
           {{"stat", "fail"}, {"code", 105}, {"message", "Service currently unavailable"}}}}}}});

  size_t log_at = b.sim.log("flickr_method=flickr.photosets.getPhotos").size();
  size_t media_at = b.media_requests();
  testing::StderrToFile captured;
  auto answer = b.run(req);
  const std::string err_text = captured.text();
  captured.restore();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_NE(err_text.find("album list: "), std::string::npos) << err_text;
  EXPECT_EQ(listed_sets(b, log_at), (std::multiset<std::string>{png, exif}));
  EXPECT_EQ(b.media_requests() - media_at, 1u) << "the photo added is saved";
  EXPECT_FALSE(b.progress().back().error.has_value());

  // The list answers again: the album that changed was listed in full and remembers the facts
  // of the run before, so it is listed once more; the other is taken as it is.
  log_at = b.sim.log("flickr_method=flickr.photosets.getPhotos").size();
  media_at = b.media_requests();
  ASSERT_TRUE(b.run(req).ok);
  EXPECT_EQ(listed_sets(b, log_at), std::multiset<std::string>{png});
  EXPECT_EQ(b.media_requests(), media_at);
  log_at = b.sim.log("flickr_method=flickr.photosets.getPhotos").size();
  ASSERT_TRUE(b.run(req).ok);
  EXPECT_TRUE(listed_sets(b, log_at).empty());
}

// A refused session ends the run at the album list, as at any listing.
TEST(ResumeAgainstSim, ARefusedAlbumListEndsTheRunForASignIn) {
  SimBackup b;
  b.sign_in();
  const Json req = b.request(Json::array({listed_album(b, b.set("me", "png")["id"])}));
  b.sim.admin_post(
      "script",
      {{"path", "/api"},
       {"flickr_method", "flickr.photosets.getList"},
       {"responses", {{{"status", 401}, {"json", {{"error", "flickr_reauth_required"}}}}}}});
  auto answer = b.run(req);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "reauth_required");
  EXPECT_EQ(b.calls("flickr.photosets.getPhotos"), 0u);
  EXPECT_EQ(b.media_requests(), 0u);
}

TEST(ResumeAgainstSim, AnAlbumWithAFailedItemIsListedAgain) {
  SimBackup b;
  b.sign_in();
  const std::string scans = b.set("me", "no_sizes")["id"];
  const Json req = b.request(Json::array({listed_album(b, scans)}));
  for (int run = 0; run < 2; ++run) {
    const size_t log_at = b.sim.log("flickr_method=flickr.photosets.getPhotos").size();
    auto answer = b.run(req);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(listed_sets(b, log_at), std::multiset<std::string>{scans}) << "run " << run;
  }
  EXPECT_EQ(manifest_of(b.dest / "fjordlight-Scans").albums.count(scans), 0u);
}

TEST(ResumeAgainstSim, RenewalNeededWhileCheckingStopsTheRunWithoutReports) {
  SimBackup b;
  b.sign_in();
  Json rich = b.member("rich");
  Json set = b.set("rich", "Spring in Edinburgh");  // 40 items: two chunks
  auto listing =
      b.app.app.service->call(*b.app.app.session->copy(), "flickr.photosets.getPhotos",
                              {{"photoset_id", set["id"]}, {"per_page", "500"}, {"page", "1"}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  std::string thirtieth = (*listing)["photoset"]["photo"][29]["id"];
  b.sim.admin_post(
      "script",
      {{"path", "/api"},
       {"flickr_method", "flickr.photos.getSizes"},
       {"params", {{"photo_id", thirtieth}}},
       {"responses", {{{"status", 401}, {"json", {{"error", "flickr_reauth_required"}}}}}}});
  // A size no listing carries, so that every check asks getSizes.
  Json req = b.request(Json::array({SimBackup::album(set)}), "X-Large 3K");
  req["owner_nsid"] = rich["nsid"];
  req["owner_name"] = "Jonas";
  b.sim.admin_delete("log");

  auto answer = b.run(req);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "reauth_required");

  auto events = b.progress();
  download::Progress last;
  last.completed = download::kChunkSize;
  last.total = catalogue::kSpringInEdinburghItems;
  last.done = true;
  last.error = "reauth_required";
  last.error_code = tessary::ErrorCode::kReauth;
  EXPECT_EQ(events.back(), last);
  EXPECT_EQ(b.media_requests(), download::kChunkSize) << "nothing of the second chunk is fetched";
  // Credits of the first chunk are kept, and so are its records: the manifest names every item
  // saved. No report; the job stays.
  auto dir = b.dest / "Jonas-Spring in Edinburgh";
  EXPECT_EQ(read_csv(dir / "credits.csv").size(), 1u + download::kChunkSize);
  for (const auto& p : files_under(b.dest)) {
    EXPECT_EQ(p.filename().string().rfind("Tessary-", 0), std::string::npos) << p;
    EXPECT_NE(p.filename(), download::kJournalFileName);
  }
  // (Other people's files carry their attribution, so their bytes are not the sim's.)
  auto recorded = [&] {
    std::set<std::string> ids;
    for (const auto& [id, entry] : manifest_of(dir).photos) {
      EXPECT_TRUE(fs::exists(dir / entry.file)) << entry.file;
      ids.insert(id);
    }
    return ids;
  };
  std::set<std::string> first_chunk, all;
  for (const auto& photo : (*listing)["photoset"]["photo"]) {
    if (first_chunk.size() < download::kChunkSize)
      first_chunk.insert(photo["id"].get<std::string>());
    all.insert(photo["id"].get<std::string>());
  }
  EXPECT_EQ(recorded(), first_chunk);
  EXPECT_TRUE(fs::exists(b.app.config_dir() / "pending_job.json"));

  // Signed in again, the same backup finishes with every item recorded.
  auto again = b.run(req);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(b.media_requests(), 40u);
  EXPECT_EQ(recorded(), all);
  EXPECT_FALSE(fs::exists(dir / download::kJournalFileName));
}

#endif  // TESSARY_SIM_BIN

}  // namespace
}  // namespace tessary
