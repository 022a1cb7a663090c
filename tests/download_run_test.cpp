// Whole runs through the command table against tessary-sim: files byte-identical to what the
// media host served, folders and names, manifests, reports, credits, attribution metadata,
// sidecars, the order of progress events, and how items are resolved from their listings.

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

using download::FailReason;
using download::Task;
using testing::files_under;
using testing::invoke;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using testing::expect_chunked_order;
using testing::image_descriptions;
using testing::manifest_of;
using testing::read_csv;
using testing::SimBackup;
namespace catalogue = testing::catalogue;

#ifdef TESSARY_SIM_BIN

// The signed-in member's own albums, backed up once: Clips, Screenshots, Scans, the first Holiday,
// odd characters, the empty title and To sort (empty) fill the first chunk; then the second
// Holiday (whose first item repeats the first one's index and title, so it gets a name of its
// own) in the second chunk, and the items in no set.
class OwnAlbums : public ::testing::Test {
 protected:
  void SetUp() override {
    b.sign_in();
    Json albums = Json::array();
    for (const char* tag : {"videos", "png", "no_sizes"})
      albums.push_back(SimBackup::album(b.set("me", tag)));
    albums.push_back(SimBackup::album(b.set("me", "dup_title", 0)));
    for (const char* tag : {"odd_chars", "empty_title", "empty"})
      albums.push_back(SimBackup::album(b.set("me", tag)));
    albums.push_back(SimBackup::album(b.set("me", "dup_title", 1)));
    albums.push_back(
        {{"id", "notinset"}, {"title", "Not in any set"}, {"is_virtual", true}, {"kind", ""}});
    req = b.request(albums);
    req["open_when_done"] = true;
    req["started_at"] = "2024-05-01 09:30:12";
    req["lang"] = "de";
    total = catalogue::kClipsItems + catalogue::kScreenshotsItems + catalogue::kScansItems +
            2 * catalogue::kHolidayItems + catalogue::kOddCharsItems + catalogue::kEmptyTitleItems +
            b.member("me")["not_in_set"].get<uint64_t>();

    answer = b.run(req);
    ASSERT_TRUE(answer.ok) << answer.error;
  }

  // The folders the run made in the destination.
  std::set<std::string> folders() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(b.dest))
      if (e.is_directory()) out.insert(e.path().filename().string());
    return out;
  }

  SimBackup b;
  Json req;
  uint64_t total = 0;
  testing::Answer answer;
};

TEST_F(OwnAlbums, EventsCountEveryItemChunkByChunkAndTheLastNamesTheItemsWithoutASize) {
  EXPECT_TRUE(answer.value.is_null());
  auto events = b.progress();
  expect_chunked_order(events, total);
  download::Progress last;
  last.completed = total;
  last.total = total;
  last.done = true;
  last.error = "2 file(s) failed: no downloadable size";
  last.fail_reasons = {
      {"no downloadable size", catalogue::kScansWithoutSizes, tessary::ErrorCode::kNoSize}};
  last.error_code = tessary::ErrorCode::kNoSize;
  last.prepared = total;
  EXPECT_EQ(events.back(), last);
}

TEST_F(OwnAlbums, FoldersAreNamedByOwnerAndAlbumTitleAndTheTwoHolidaysShareOne) {
  EXPECT_EQ(folders(), (std::set<std::string>{"fjordlight-Clips", "fjordlight-Screenshots",
                                              "fjordlight-Scans", "fjordlight-Holiday",
                                              "fjordlight-Dock  Pier  Bay wet tide low  5",
                                              "fjordlight-", "fjordlight-Not in any set"}));
  EXPECT_EQ(
      download::album_folder("fjordlight", b.set("me", "odd_chars")["title"].get<std::string>()),
      "fjordlight-Dock  Pier  Bay wet tide low  5");
}

TEST_F(OwnAlbums, EverySavedFileIsWhatTheHostServedUnderItsNameAndKind) {
  // Every saved file is what the media host served, and the manifests name all of them.
  std::set<std::string> saved;
  for (const auto& f : folders()) {
    auto ids = b.expect_manifest_matches_sim(b.dest / f);
    saved.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(saved.size(), total - catalogue::kScansWithoutSizes);
  EXPECT_EQ(b.media_requests(), saved.size());
  auto holiday = manifest_of(b.dest / "fjordlight-Holiday");
  auto firsts = b.special("dup_title_first");
  ASSERT_TRUE(holiday.photos.count(firsts[0]) && holiday.photos.count(firsts[1]));
  EXPECT_EQ(holiday.photos[firsts[0]].file, "1_Beach.jpg");
  EXPECT_EQ(holiday.photos[firsts[1]].file, "1_Beach-" + firsts[1] + ".jpg");
  for (const auto& [id, entry] : holiday.photos) {
    EXPECT_EQ(entry.at, "2024-05-01 09:30:12");
    EXPECT_TRUE(entry.version.has_value());
  }

  // Videos as mp4, the one with only a player as a photo; PNG originals as png.
  std::multiset<std::string> clip_ext, png_ext;
  for (const auto& p : files_under(b.dest / "fjordlight-Clips"))
    if (p.filename() != download::kManifestFileName) clip_ext.insert(p.extension().string());
  for (const auto& p : files_under(b.dest / "fjordlight-Screenshots"))
    if (p.filename() != download::kManifestFileName) png_ext.insert(p.extension().string());
  EXPECT_EQ(clip_ext.count(".mp4"), catalogue::kClipsAsVideo);
  EXPECT_EQ(clip_ext.count(".jpg"), catalogue::kClipsItems - catalogue::kClipsAsVideo);
  EXPECT_EQ(png_ext.count(".png"), catalogue::kScreenshotsItems);
}

TEST_F(OwnAlbums, ReportsInBothLanguagesNoCreditsNothingPartialJobClearedFolderOpened) {
  auto run_report = read_file(b.dest / "Tessary-backup-2024-05-01-09-30-12.txt");
  EXPECT_EQ(run_report.rfind("Tessary backup\n", 0), 0u);
  EXPECT_NE(run_report.find("\nTessary-Backup\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(b.dest / "fjordlight-Scans" / "Tessary-report-2024-05-01-09-30-12.txt"));
  for (const auto& p : files_under(b.dest)) {
    EXPECT_NE(p.extension(), ".part") << p;
    EXPECT_NE(p.filename(), "credits.csv") << p;
  }
  EXPECT_FALSE(fs::exists(b.app.config_dir() / "pending_job.json"));
  EXPECT_EQ(b.app.opener.opened(), std::vector<std::string>{b.dest.string()});
  // The licence names are read once, for the sidecars; no item costs a getInfo.
  EXPECT_EQ(b.calls("flickr.photos.licenses.getInfo"), 1u);
  EXPECT_EQ(b.calls("flickr.photos.getInfo"), 0u);
}

TEST_F(OwnAlbums, EverySavedFileHasItsSidecarBesideItAndNothingElseIsOne) {
  size_t media = 0, sidecars = 0;
  for (const auto& p : files_under(b.dest)) {
    if (p.extension() == ".xmp") {
      ++sidecars;
      EXPECT_TRUE(fs::exists(fs::path(p).replace_extension())) << p;
    } else if (p.extension() == ".jpg" || p.extension() == ".png" || p.extension() == ".mp4") {
      ++media;
      EXPECT_TRUE(fs::exists(download::sidecar_path(p))) << p;
    }
  }
  EXPECT_EQ(sidecars, media);
  EXPECT_EQ(media, total - catalogue::kScansWithoutSizes);
}

TEST_F(OwnAlbums, ASecondRunFetchesNothingAndLeavesTheManifestsByteForByte) {
  for (const auto& p : files_under(b.dest))
    if (p.extension() == ".xmp") fs::remove(p);
  // Everything is found on disk without a single per-item call apart from the items that have
  // no size.
  std::map<fs::path, std::string> manifests;
  for (const auto& f : folders())
    manifests[b.dest / f] = read_file(b.dest / f / download::kManifestFileName);
  const size_t sizes_before = b.calls("flickr.photos.getSizes");
  const size_t media_before = b.media_requests();
  req["started_at"] = "2024-05-02 10:00:00";
  auto again = b.run(req);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(b.calls("flickr.photos.getSizes") - sizes_before, catalogue::kScansWithoutSizes);
  EXPECT_EQ(b.media_requests(), media_before);
  // Items found on disk get no sidecar written again.
  for (const auto& p : files_under(b.dest)) EXPECT_NE(p.extension(), ".xmp") << p;
  for (const auto& [folder, text] : manifests)
    EXPECT_EQ(read_file(folder / download::kManifestFileName), text) << folder;
}

TEST(RunAgainstSim, AnotherMembersAlbumsCarryAttribution) {
  SimBackup b;
  b.sign_in();
  Json rich = b.member("rich");
  Json albums = Json::array(
      {SimBackup::album(b.set("rich", "Garden")),
       {{"id", "favorites"}, {"title", "Favorites"}, {"is_virtual", true}, {"kind", "favorites"}}});
  Json req = b.request(albums, "Large");
  req["owner_nsid"] = rich["nsid"];
  req["owner_name"] = rich["username"];
  auto answer = b.run(req);
  ASSERT_TRUE(answer.ok) << answer.error;

  auto events = b.progress();
  const uint64_t total = catalogue::kGardenItems + catalogue::kRichFavorites;
  expect_chunked_order(events, total);
  const auto& last = events.back();
  EXPECT_EQ(last.completed, total);
  EXPECT_FALSE(last.error.has_value()) << *last.error;
  EXPECT_GT(last.blocked, 0u) << "favourites include photos of a member who disabled downloads";
  EXPECT_EQ(b.calls("flickr.photos.licenses.getInfo"), 1u);
  EXPECT_EQ(b.calls("flickr.photos.getInfo"), total);
  // Photos are resolved from their listing entries; only the four videos among the favourites
  // (of the video member) need getSizes.
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), catalogue::kRichFavoriteVideos);

  auto licences_answer = b.app.app.service->call(*b.app.app.session->copy(),
                                                 "flickr.photos.licenses.getInfo", Json::object());
  ASSERT_TRUE(licences_answer.ok());
  std::set<std::string> licence_names;
  for (const auto& l : (*licences_answer)["licenses"]["license"]) licence_names.insert(l["name"]);

  const std::set<std::string> rich_exif = [&] {
    auto v = b.special("rich_exif");
    return std::set<std::string>(v.begin(), v.end());
  }();
  size_t described = 0, kept = 0;
  for (const std::string folder : {"jberg_photos-Garden", "jberg_photos-Favorites"}) {
    auto dir = b.dest / folder;
    auto manifest = manifest_of(dir);
    auto rows = read_csv(dir / "credits.csv");
    EXPECT_EQ(read_file(dir / "credits.csv")
                  .rfind("\xEF\xBB\xBF"
                         "file,author,license,source\n",
                         0),
              0u);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"file", "author", "license", "source"}));
    EXPECT_EQ(rows.size() - 1, manifest.photos.size()) << "one row per downloaded item";

    std::vector<fs::path> images;
    for (size_t r = 1; r < rows.size(); ++r) {
      auto ext = fs::path(rows[r][0]).extension();
      if (ext == ".jpg" || ext == ".png") images.push_back(dir / rows[r][0]);
    }
    auto descriptions = image_descriptions(images);
    // Files that were saved as served: videos, and images that already had a description.
    std::set<std::string> changed;
    for (size_t r = 1; r < rows.size(); ++r) {
      const auto& row = rows[r];
      ASSERT_EQ(row.size(), 4u);
      EXPECT_TRUE(fs::exists(dir / row[0])) << row[0];
      EXPECT_FALSE(row[1].empty()) << row[0];
      EXPECT_TRUE(licence_names.count(row[2]) || row[2].rfind("license ", 0) == 0) << row[2];
      EXPECT_EQ(row[3].rfind("https://www.flickr.com/photos/", 0), 0u) << row[3];
      auto ext = fs::path(row[0]).extension();
      if (ext != ".jpg" && ext != ".png") continue;
      std::string id;
      for (const auto& [pid, entry] : manifest.photos)
        if (entry.file == row[0]) id = pid;
      const std::string& description = descriptions[row[0]];
      if (rich_exif.count(id)) {
        // The camera's description stays, and with it the file as served.
        EXPECT_FALSE(description.empty()) << row[0];
        EXPECT_EQ(description.rfind("Author: ", 0), std::string::npos) << row[0];
        ++kept;
      } else {
        EXPECT_EQ(description, "Author: " + row[1] + " | License: " + row[2] +
                                   " | Source: " + row[3] + " | via Tessary")
            << row[0];
        changed.insert(row[0]);
        ++described;
      }
    }
    b.expect_manifest_matches_sim(dir, changed);

    // The report lists the refused items with their photo pages under the owner.
    if (folder == "jberg_photos-Favorites") {
      auto report = read_file(dir / "Tessary-report-latest.txt");
      EXPECT_NE(report.find("Not backed up — owner disabled download (" +
                            std::to_string(last.blocked) + "):"),
                std::string::npos)
          << report;
      EXPECT_NE(report.find("https://www.flickr.com/photos/21098765@N02/"), std::string::npos);
    }
  }
  EXPECT_GT(described, 0u);
  EXPECT_GT(kept, 0u);
}

TEST(RunAgainstSim, PhotoSelectionLandsInTheFolderNamedAfterTheSearch) {
  SimBackup b;
  b.sign_in();
  auto pngs = b.special("rich_png");
  auto nodl = b.special("nodl");
  Json photos = Json::array({{{"id", pngs[0]}, {"title", "Harbour, at dusk"}},
                             {{"id", nodl[0]}, {"title", "Refused"}},
                             {{"id", pngs[1]}, {"title", ""}}});
  Json req = b.request(Json::array({SimBackup::album(b.set("me", "png"))}));
  req["photos"] = photos;
  req["owner_name"] = "Search: harbour";
  auto answer = b.run(req);
  ASSERT_TRUE(answer.ok) << answer.error;

  EXPECT_EQ(b.calls("flickr.photosets.getPhotos"), 0u) << "albums are ignored for a selection";
  auto dir = b.dest / "Search harbour";
  EXPECT_TRUE(fs::exists(dir / "1_Harbour, at dusk.png"));
  EXPECT_TRUE(fs::exists(dir / "3_Untitled.png"));
  auto rows = read_csv(dir / "credits.csv");
  ASSERT_EQ(rows.size(), 3u);
  // Rows come in the order the downloads finished.
  std::set<std::string> files{rows[1][0], rows[2][0]};
  EXPECT_EQ(files, (std::set<std::string>{"1_Harbour, at dusk.png", "3_Untitled.png"}));
  EXPECT_EQ(b.progress().back().blocked, 1u);
  auto report = read_file(b.dest / "Tessary-backup-latest.txt");
  EXPECT_NE(report.find("/photo.gne?id=" + nodl[0]), std::string::npos) << report;
}

// Albums whose titles sanitise alike share a folder; with untitled photos every item of one
// has the same name as the item at its place in the other.
struct SharedFolder {
  SharedFolder() {
    b.sign_in();
    first = b.set("me", "dup_title", 0);
    second = b.set("me", "dup_title", 1);
    // Both listings served with every photo untitled, as often as the runs below ask.
    for (const Json* set : {&first, &second}) {
      auto listing = b.app.app.service->call(
          *b.app.app.session->copy(), "flickr.photosets.getPhotos",
          {{"photoset_id", (*set)["id"]}, {"per_page", "500"}, {"page", "1"}});
      EXPECT_TRUE(listing.ok()) << listing.error();
      for (auto& photo : (*listing)["photoset"]["photo"]) {
        photo["title"] = "";
        ids.push_back(photo["id"].get<std::string>());
      }
      b.sim.admin_post("script", {{"path", "/api"},
                                  {"flickr_method", "flickr.photosets.getPhotos"},
                                  {"params", {{"photoset_id", (*set)["id"]}}},
                                  {"responses", {{{"json", *listing}, {"repeat", 100}}}}});
    }
  }

  Json album(const Json& set, const std::string& title) const {
    Json a = SimBackup::album(set);
    a["title"] = title;
    return a;
  }

  SimBackup b;
  Json first, second;
  std::vector<std::string> ids;  // of both albums
};

TEST(RunAgainstSim, AlbumsSharingAFolderKeepEveryPhoto) {
  SharedFolder s;
  SimBackup& b = s.b;
  struct Case {
    const char* name;
    std::vector<std::vector<int>> runs;  // albums (0: first, 1: second) of each run
    std::string first_title, second_title, folder;
  } cases[] = {
      {"together", {{0, 1}}, "Holiday", "Holiday", "fjordlight-Holiday"},
      {"one after the other", {{0}, {1}}, "Holiday", "Holiday", "fjordlight-Holiday"},
      {"the other way round", {{1}, {0}}, "Holiday", "Holiday", "fjordlight-Holiday"},
      {"titles that sanitise to nothing", {{0, 1}}, ".", "..", "fjordlight-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.dest = b.root.path() / c.name;
    const Json albums[] = {s.album(s.first, c.first_title), s.album(s.second, c.second_title)};
    for (const auto& run : c.runs) {
      Json list = Json::array();
      for (int k : run) list.push_back(albums[k]);
      ASSERT_TRUE(b.run(b.request(list)).ok);
      EXPECT_FALSE(b.progress().back().error.has_value()) << *b.progress().back().error;
    }
    // Every photo once, byte-identical, under a name of its own.
    const fs::path folder = b.dest / c.folder;
    auto saved = b.expect_manifest_matches_sim(folder);
    EXPECT_EQ(saved, std::set<std::string>(s.ids.begin(), s.ids.end()));
    std::set<std::string> files;
    for (const auto& [id, entry] : manifest_of(folder).photos) files.insert(entry.file);
    EXPECT_EQ(files.size(), s.ids.size());
    EXPECT_EQ(download::count_media_files(folder), s.ids.size());
    // The estimate counts every item of both albums as saved.
    auto estimate =
        invoke(b.table, "estimate_backup",
               {{"destDir", b.dest.string()},
                {"ownerName", "fjordlight"},
                {"albums", Json::array({{{"id", "a"}, {"title", c.first_title}, {"count", 5}},
                                        {{"id", "b"}, {"title", c.second_title}, {"count", 5}}})}});
    ASSERT_TRUE(estimate.ok) << estimate.error;
    EXPECT_EQ(estimate.value[0]["alreadySaved"], 5);
    EXPECT_EQ(estimate.value[1]["alreadySaved"], 5);
    // A second run of both fetches nothing.
    const size_t media_before = b.media_requests();
    ASSERT_TRUE(b.run(b.request(Json::array({albums[0], albums[1]}))).ok);
    EXPECT_EQ(b.media_requests(), media_before);
    // and its report counts all of them as backed up.
    EXPECT_NE(read_file(b.dest / "Tessary-backup-latest.txt")
                  .find(std::to_string(s.ids.size()) + " item(s) on disk"),
              std::string::npos);
  }
}

TEST(RunAgainstSim, AFileSavedEarlierInTheRunIsOnDiskForALaterChunk) {
  // The same album twice in one run: the second copy's items come chunks after the first's,
  // whose files the folder was listed without; each item is fetched once.
  SimBackup b({"--items", "120"});
  b.sign_in();
  const Json big = b.set("me", "big");
  const uint64_t items = big["photos"].get<uint64_t>() + big["videos"].get<uint64_t>();
  ASSERT_GT(items, 2 * download::kChunkSize);
  ASSERT_TRUE(
      b.run(b.request(Json::array({SimBackup::album(big), SimBackup::album(big)}), "Square")).ok);
  EXPECT_EQ(b.media_requests(), items);
  EXPECT_EQ(b.expect_manifest_matches_sim(b.dest / "fjordlight-Camera roll").size(), items);
}

TEST(RunAgainstSim, AFolderMadeWithoutAManifestKeepsItsFilesAsTheItems) {
  SharedFolder s;
  SimBackup& b = s.b;
  // A backup made elsewhere: the first album's files under their usual names, no manifest.
  const fs::path folder = b.dest / "fjordlight-Holiday";
  for (int k = 1; k <= 5; ++k) write_file(folder / (std::to_string(k) + "_Untitled.jpg"), "x");
  ASSERT_TRUE(b.run(b.request(Json::array({s.album(s.first, "Holiday")}))).ok);
  EXPECT_EQ(b.media_requests(), 0u);
  // The files found are recorded as the items', with what is known of them.
  auto found = manifest_of(folder);
  ASSERT_EQ(found.photos.size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(found.photos[s.ids[k]],
              (download::ManifestEntry{std::to_string(k + 1) + "_Untitled.jpg", std::nullopt, ""}));
  }
  // With both albums in one run, the files can be only one album's: the other one's photos are
  // fetched under names of their own.
  ASSERT_TRUE(
      b.run(b.request(Json::array({s.album(s.first, "Holiday"), s.album(s.second, "Holiday")})))
          .ok);
  EXPECT_EQ(b.media_requests(), 5u);
  auto manifest = manifest_of(folder);
  ASSERT_EQ(manifest.photos.size(), 10u);
  for (size_t k = 5; k < 10; ++k) {
    EXPECT_EQ(manifest.photos[s.ids[k]].file,
              std::to_string(k - 4) + "_Untitled-" + s.ids[k] + ".jpg");
  }
}

TEST(RunAgainstSim, VideosWhoseOriginalIsRefusedArriveAtTheBestRenditionThatAnswers) {
  SimBackup b;
  b.sign_in();
  for (const char* original : {"_orig.mp4", "/play/orig/"}) {
    ASSERT_FALSE(
        b.sim
            .admin_post(
                "media-fault",
                {{"path_contains", original}, {"fault", "status"}, {"status", 404}, {"count", -1}})
            .contains("error"));
  }
  // The first clip's HD rendition is forbidden too.
  const std::string all = b.special("video_all")[0];
  ASSERT_FALSE(b.sim
                   .admin_post("media-fault", {{"photo_id", all},
                                               {"path_contains", "_hd.mp4"},
                                               {"fault", "status"},
                                               {"status", 403},
                                               {"count", -1}})
                   .contains("error"));
  const Json req = b.request(Json::array({SimBackup::album(b.set("me", "videos"))}));
  testing::StderrToFile captured;
  auto answer = b.run(req);
  const std::string notes = captured.text();
  captured.restore();
  ASSERT_TRUE(answer.ok) << answer.error;

  // Only the clip with nothing but an original and a player fails, with the host's answer.
  EXPECT_EQ(b.progress().back().fail_reasons,
            (std::vector<FailReason>{{"HTTP status 404", 1, tessary::ErrorCode::kMediaRefused}}));
  const fs::path folder = b.dest / "fjordlight-Clips";
  auto manifest = manifest_of(folder);
  EXPECT_EQ(manifest.photos.size(), catalogue::kClipsItems - 1);
  EXPECT_FALSE(manifest.photos.count(b.special("video_original_player")[0]));
  // Every file is the rendition it came from, and its version tag that rendition's.
  auto sources = b.served();
  ASSERT_TRUE(manifest.photos.count(all));
  EXPECT_NE(sources[all].find("_site.mp4"), std::string::npos) << sources[all];
  EXPECT_EQ(manifest.photos[all].version, download::version_from_url(sources[all]));
  b.expect_manifest_matches_sim(folder);
  EXPECT_NE(notes.find("[video] " + all + ": Video Original refused by the host, saved Site MP4"),
            std::string::npos)
      << notes;
  EXPECT_EQ(notes.find("token"), std::string::npos);

  // A second run finds them all on disk; only the failed one is asked for again.
  const size_t before = b.media_requests();
  ASSERT_TRUE(b.run(req).ok);
  EXPECT_EQ(b.media_requests() - before, 3u);
}

// Every item of the catalogue resolved from its listing entry and from getSizes: the same file,
// name and version either way, and getSizes asked only for what the listing cannot answer.
TEST(RunAgainstSim, ResolutionFromTheListingMatchesGetSizesForTheWholeCatalogue) {
  SimBackup b;
  b.sign_in();
  download::DownloadRequest req;
  const Json me = b.member("me");
  for (const auto& set : me["sets"]) {
    req.albums.push_back({set["id"], set["title"], false, "set"});
  }
  req.albums.push_back({"notinset", "Not in any set", true, "notinset"});
  const keychain::Session session = *b.app.app.session->copy();
  std::atomic<size_t> sizes_calls{0};
  download::FlickrCall call = [&](const std::string& m, const Json& p) {
    if (m == "flickr.photos.getSizes") ++sizes_calls;
    return b.app.app.service->call(session, m, p);
  };
  auto tasks = download::build_tasks(req, "fjordlight", call);
  ASSERT_TRUE(tasks.ok()) << tasks.error();
  ASSERT_GT(tasks->size(), 60u);  // the big set repeats items of ordinary ones

  size_t from_listing = 0;
  for (const std::string wanted : {"Original", "Medium", "Small 400", "Large 2048", "X-Large 3K"}) {
    SCOPED_TRACE(wanted);
    download::ResolveContext ctx;
    ctx.dest_dir = b.dest;
    ctx.size = wanted;
    ctx.call = call;
    for (const auto& task : *tasks) {
      SCOPED_TRACE(task.id);
      download::Task plain = task;
      plain.listed_sizes.clear();
      const size_t before = sizes_calls;
      auto listed = download::resolve(task, ctx);
      const bool needed_sizes = sizes_calls != before;
      auto asked = download::resolve(plain, ctx);
      ASSERT_EQ(listed.ok(), asked.ok());
      if (!listed.ok()) {
        EXPECT_EQ(listed.error(), asked.error());
        continue;
      }
      auto* a = std::get_if<download::Resolved>(&*listed);
      auto* g = std::get_if<download::Resolved>(&*asked);
      ASSERT_TRUE(a != nullptr && g != nullptr);
      EXPECT_EQ(a->source, g->source);
      EXPECT_EQ(a->extension, g->extension);
      EXPECT_EQ(a->final_path, g->final_path);
      EXPECT_EQ(a->version, g->version);
      if (!needed_sizes) ++from_listing;
      // getSizes only for videos, or for a size the listing cannot carry.
      EXPECT_EQ(needed_sizes, task.listed_sizes.empty() || wanted == "X-Large 3K");
    }
  }
  EXPECT_GT(from_listing, 0u);
}

// An older service answers listings without the extras: every item is still backed up, each
// through getSizes.
TEST(RunAgainstSim, AListingWithoutExtrasFallsBackToGetSizesForEveryItem) {
  SimBackup b;
  b.sign_in();
  const Json set = b.set("me", "png");
  auto listing =
      b.app.app.service->call(*b.app.app.session->copy(), "flickr.photosets.getPhotos",
                              {{"photoset_id", set["id"]}, {"per_page", "500"}, {"page", "1"}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  b.sim.admin_post("script", {{"path", "/api"},
                              {"flickr_method", "flickr.photosets.getPhotos"},
                              {"responses", {{{"json", *listing}}}}});
  ASSERT_TRUE(b.run(b.request(Json::array({SimBackup::album(set)}))).ok);
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), catalogue::kScreenshotsItems);
  EXPECT_EQ(b.expect_manifest_matches_sim(b.dest / "fjordlight-Screenshots").size(),
            catalogue::kScreenshotsItems);
}

TEST(RunAgainstSim, AShortPageInTheMiddleOfAListingIsFollowedByTheRest) {
  SimBackup b({"--items", "2402"});
  b.sign_in();
  const Json big = b.set("me", "big");
  ASSERT_EQ(big["photos"].get<uint64_t>() + big["videos"].get<uint64_t>(), 1200u);
  // Flickr hands out page 1 with 480 items while the answer still says 3 pages of 1,200.
  ASSERT_FALSE(
      b.sim
          .admin_post("short-page",
                      {{"flickr_method", "flickr.photosets.getPhotos"}, {"page", 1}, {"drop", 20}})
          .contains("error"));
  // The run's listing, through the service client as a run makes it.
  auto req = download::read_request(b.request(Json::array({SimBackup::album(big)})));
  ASSERT_TRUE(req.ok()) << req.error();
  const keychain::Session session = *b.app.app.session->copy();
  testing::StderrToFile captured;
  auto tasks = download::build_tasks(*req, "fjordlight", [&](const std::string& m, const Json& p) {
    return b.app.app.service->call(session, m, p);
  });
  const std::string err_text = captured.text();
  captured.restore();
  ASSERT_TRUE(tasks.ok()) << tasks.error();
  EXPECT_EQ(b.calls("flickr.photosets.getPhotos"), 3u);
  ASSERT_EQ(tasks->size(), 1180u);
  std::set<std::string> ids;
  for (const auto& t : *tasks) ids.insert(t.id);
  EXPECT_EQ(ids.size(), 1180u);
  EXPECT_EQ(tasks->back().index, 1180u);
  EXPECT_EQ(err_text, "[listing] album " + big["id"].get<std::string>() +
                          ": expected 1200 items, got 1180\n");
}

// Flickr gives the owner every position of their own photos, with flags that say who may see
// it; a sidecar carries only the public ones, since a backup folder may be shared.
TEST(RunAgainstSim, APositionTheOwnerKeepsPrivateStaysOutOfTheSidecar) {
  SimBackup b({"--items", "300"});
  b.sign_in();
  const Json big = b.set("me", "big");
  auto listing = b.app.app.service->call(
      *b.app.app.session->copy(), "flickr.photosets.getPhotos",
      {{"photoset_id", big["id"]}, {"per_page", "500"}, {"page", "1"}, {"extras", "geo"}});
  ASSERT_TRUE(listing.ok()) << listing.error();
  std::map<std::string, bool> placed;  // photo id to whether its position is public
  for (const auto& photo : (*listing)["photoset"]["photo"]) {
    if (photo.value("accuracy", "0") == "0") continue;
    ASSERT_TRUE(photo.contains("geo_is_public")) << photo.dump();
    placed[photo["id"].get<std::string>()] = photo["geo_is_public"] == 1;
  }
  const auto open_ones =
      std::count_if(placed.begin(), placed.end(), [](auto& p) { return p.second; });
  ASSERT_GT(open_ones, 0);
  ASSERT_LT(static_cast<size_t>(open_ones), placed.size()) << "no private position to keep out";

  ASSERT_TRUE(b.run(b.request(Json::array({SimBackup::album(big)}), "Square")).ok);
  const fs::path folder = b.dest / "fjordlight-Camera roll";
  size_t checked = 0;
  for (const auto& [id, entry] : manifest_of(folder).photos) {
    const std::string xmp = read_file(download::sidecar_path(folder / entry.file));
    ASSERT_FALSE(xmp.empty()) << entry.file;
    auto it = placed.find(id);
    const bool open = it != placed.end() && it->second;
    EXPECT_EQ(xmp.find("GPSLatitude") != std::string::npos, open) << entry.file;
    EXPECT_EQ(xmp.find("GPSLongitude") != std::string::npos, open) << entry.file;
    checked += it != placed.end();
  }
  EXPECT_EQ(checked, placed.size());
}

#endif  // TESSARY_SIM_BIN

}  // namespace
}  // namespace tessary
