// The backup run: how a request becomes tasks (listing pages, album kinds), how failures are
// grouped for the last event, and whole runs through the command table against tessary-sim:
// files byte-identical to what the media host served, manifests, reports, credits, attribution
// metadata, the order of progress events, cancellation, renewal, listing failures, injected media
// faults, a full destination and hostile names.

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
#include "util/text.hpp"

namespace tessary {
namespace {

using download::FailReason;
using download::FailureTally;
using download::Task;
using testing::capture;
using testing::files_under;
using testing::invoke;
using testing::read_file;
using testing::sha256_of;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- tasks from a request ----

Json photo_page(size_t first, size_t n) {
  Json photos = Json::array();
  for (size_t i = 0; i < n; ++i)
    photos.push_back(
        {{"id", std::to_string(first + i)}, {"title", "t" + std::to_string(first + i)}});
  return photos;
}

// A listing stand-in: albums of a given size, served in pages of the requested size. With
// `paged` the answers carry "pages" and "total" as Flickr writes them; `short_by` takes items
// from the end of chosen pages (Flickr's filtering after paging) while those stay.
struct FakeListing {
  size_t items = 0;
  std::vector<std::pair<std::string, Json>> calls;
  bool paged = false;
  std::map<size_t, size_t> short_by;
  Result<Json> operator()(const std::string& method, const Json& params) {
    calls.emplace_back(method, params);
    size_t page = std::stoul(params.at("page").get<std::string>());
    size_t per_page = std::stoul(params.at("per_page").get<std::string>());
    size_t first = (page - 1) * per_page;
    size_t n = first >= items ? 0 : std::min(per_page, items - first);
    if (auto cut = short_by.find(page); cut != short_by.end()) n -= std::min(n, cut->second);
    const char* key = method == "flickr.photosets.getPhotos" ? "photoset" : "photos";
    Json list = {{"photo", photo_page(first + 1, n)}};
    if (paged) {
      list["page"] = page;
      list["pages"] = std::max<size_t>(1, (items + per_page - 1) / per_page);
      list["total"] = std::to_string(items);
    }
    return Json{{key, list}, {"stat", "ok"}};
  }
};

TEST(BuildTasks, ListsInPagesOf500UpToTheAnswersPageCount) {
  struct Case {
    size_t items;
    bool paged;
    std::map<size_t, size_t> short_by;
    size_t calls;
    size_t listed;
  } cases[] = {
      // Without "pages", a page shorter than 500 ends the listing.
      {0, false, {}, 1, 0},
      {499, false, {}, 1, 499},
      {500, false, {}, 2, 500},
      {1234, false, {}, 3, 1234},
      // With it, the page count alone does; a short page in the middle is followed by the next.
      {0, true, {}, 1, 0},
      {500, true, {}, 1, 500},
      {501, true, {}, 2, 501},
      {1200, true, {{1, 20}}, 3, 1180},
      {1500, true, {{2, 499}}, 3, 1001},
      // An empty page ends it even before the count.
      {1500, true, {{2, 500}}, 2, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + (c.paged ? " paged" : ""));
    FakeListing listing{c.items, {}, c.paged, c.short_by};
    download::DownloadRequest req;
    req.albums = {{"72157001", "Trip", false, "set"}};
    testing::StderrToFile captured;
    auto tasks = download::build_tasks(req, "anna", std::ref(listing));
    const std::string err_text = captured.text();
    captured.restore();
    ASSERT_TRUE(tasks.ok()) << tasks.error();
    EXPECT_EQ(tasks->size(), c.listed);
    ASSERT_EQ(listing.calls.size(), c.calls);
    for (size_t i = 0; i < listing.calls.size(); ++i) {
      EXPECT_EQ(listing.calls[i].second, Json({{"photoset_id", "72157001"},
                                               {"page", std::to_string(i + 1)},
                                               {"per_page", "500"},
                                               {"extras", download::kListingExtras}}));
    }
    for (size_t i = 0; i < tasks->size(); ++i) EXPECT_EQ((*tasks)[i].index, i + 1);
    // A listing that gathered fewer items than its total says so once, and goes on.
    if (c.paged && c.listed != c.items) {
      EXPECT_EQ(err_text, "[listing] album 72157001: expected " + std::to_string(c.items) +
                              " items, got " + std::to_string(c.listed) + "\n");
    } else {
      EXPECT_EQ(err_text, "");
    }
  }
}

// Pages asked for side by side, on threads that finish in any order, give the tasks and the
// error that one page after the other gives.
TEST(BuildTasks, PagesAskedSideBySideJoinInPageOrder) {
  struct Case {
    const char* name;
    size_t items;
    std::map<size_t, size_t> short_by;
    std::optional<size_t> failing_page;
  } cases[] = {
      {"nine pages", 4321, {}, std::nullopt},
      {"short pages in the middle", 4321, {{3, 17}, {6, 499}}, std::nullopt},
      {"an empty page ends it", 4321, {{4, 500}}, std::nullopt},
      {"a page fails", 4321, {}, 5},
      {"a page past an empty one fails", 4321, {{3, 500}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing_of = [&](FakeListing& fake, std::mutex& m) {
      return [&fake, &m, &c](const std::string& method, const Json& params) -> Result<Json> {
        const size_t page = std::stoul(params.at("page").get<std::string>());
        // Later pages answer sooner, so completions come back out of order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 - std::min<size_t>(page, 20)));
        std::lock_guard lock(m);
        if (c.failing_page == page) {
          fake.calls.emplace_back(method, params);
          return err("flickr error: page " + std::to_string(page));
        }
        return fake(method, params);
      };
    };
    download::DownloadRequest req;
    req.albums = {{"72157001", "Trip", false, "set"}};

    FakeListing one_by_one{c.items, {}, true, c.short_by};
    std::mutex m1;
    testing::StderrToFile captured1;
    auto expected = download::build_tasks(req, "anna", listing_of(one_by_one, m1));
    captured1.restore();

    FakeListing side_by_side{c.items, {}, true, c.short_by};
    std::mutex m2;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    download::Post post = [&](std::function<void()> job) {
      std::lock_guard lock(threads_mutex);
      threads.emplace_back(std::move(job));
    };
    testing::StderrToFile captured2;
    auto got = download::build_tasks(req, "anna", listing_of(side_by_side, m2), post);
    captured2.restore();
    {
      std::lock_guard lock(threads_mutex);
      for (auto& t : threads) t.join();
    }

    ASSERT_EQ(got.ok(), expected.ok());
    if (!expected.ok()) {
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    ASSERT_EQ(got->size(), expected->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].id, (*expected)[i].id) << i;
      EXPECT_EQ((*got)[i].index, i + 1);
    }
    // At most the pages of one turn are asked for past the end.
    EXPECT_GE(side_by_side.calls.size(), one_by_one.calls.size());
    EXPECT_LE(side_by_side.calls.size(), one_by_one.calls.size() + download::kStageLimit - 1);
  }
}

TEST(BuildTasks, ListsEachAlbumKindWithItsMethod) {
  struct Case {
    download::DownloadAlbum album;
    std::optional<std::string> owner;
    std::string method;
    Json extra;
  } cases[] = {
      {{"favorites", "Favorites", true, "favorites"},
       "21098765@N02",
       "flickr.favorites.getPublicList",
       {{"user_id", "21098765@N02"}}},
      {{"photostream", "Photostream", true, "photostream"},
       "21098765@N02",
       "flickr.people.getPublicPhotos",
       {{"user_id", "21098765@N02"}}},
      {{"notinset", "Not in any set", true, "notinset"},
       std::nullopt,
       "flickr.photos.getNotInSet",
       Json::object()},
      {{"notinset", "Not in any set", true, ""},
       std::nullopt,
       "flickr.photos.getNotInSet",
       Json::object()},
      {{"72157001", "Trip", false, ""},
       std::nullopt,
       "flickr.photosets.getPhotos",
       {{"photoset_id", "72157001"}}},
      {{"72157002", "Odd", true, "weird"},
       std::nullopt,
       "flickr.photosets.getPhotos",
       {{"photoset_id", "72157002"}}},
  };
  for (const auto& c : cases) {
    FakeListing listing{3, {}, false, {}};
    download::DownloadRequest req;
    req.albums = {c.album};
    req.owner_nsid = c.owner;
    auto tasks = download::build_tasks(req, "jberg", std::ref(listing));
    ASSERT_TRUE(tasks.ok()) << c.album.kind << ": " << tasks.error();
    ASSERT_EQ(listing.calls.size(), 1u);
    EXPECT_EQ(listing.calls[0].first, c.method) << c.album.kind;
    Json expected = c.extra;
    expected["page"] = "1";
    expected["per_page"] = "500";
    expected["extras"] = download::kListingExtras;
    EXPECT_EQ(listing.calls[0].second, expected) << c.album.kind;
    EXPECT_EQ(tasks->size(), 3u);
    EXPECT_EQ((*tasks)[0].folder, "jberg-" + c.album.title);
  }
}

TEST(BuildTasks, AlbumsWithoutOwnerFailAndASelectionIgnoresAlbums) {
  for (std::string kind : {"favorites", "photostream"}) {
    FakeListing listing{3, {}, false, {}};
    download::DownloadRequest req;
    req.albums = {{"72157001", "Trip", false, "set"}, {kind, kind, true, kind}};
    auto tasks = download::build_tasks(req, "anna", std::ref(listing));
    ASSERT_FALSE(tasks.ok());
    EXPECT_EQ(tasks.error(), "missing owner for " + kind);
  }

  FakeListing listing{3, {}, false, {}};
  download::DownloadRequest req;
  req.albums = {{"72157001", "Trip", false, "set"}};
  req.photos = {{"9", "Dock"}, {"7", ""}};
  auto tasks = download::build_tasks(req, "search: dock", std::ref(listing));
  ASSERT_TRUE(tasks.ok());
  EXPECT_TRUE(listing.calls.empty());
  EXPECT_EQ(*tasks,
            (std::vector<Task>{{"9", "Dock", "search dock", 1}, {"7", "", "search dock", 2}}));
}

TEST(BuildTasks, ItemsWithoutStringIdOrTitleGetEmptyOnesAndAFailedPageEndsTheListing) {
  auto call = [](const std::string&, const Json&) -> Result<Json> {
    return Json{{"photoset", {{"photo", {{{"id", 5}, {"title", nullptr}}, {{"id", "6"}}}}}}};
  };
  download::DownloadRequest req;
  req.albums = {{"1", "A", false, "set"}};
  auto tasks = download::build_tasks(req, "o", call);
  ASSERT_TRUE(tasks.ok());
  EXPECT_EQ(*tasks, (std::vector<Task>{{"", "", "o-A", 1}, {"6", "", "o-A", 2}}));

  auto failing = [](const std::string&, const Json&) -> Result<Json> {
    return err("flickr error: Photoset not found");
  };
  auto failed = download::build_tasks(req, "o", failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "flickr error: Photoset not found");
}

// An answer without a listing in it is a failed listing, not an empty album; an empty list is
// an empty album.
TEST(BuildTasks, AnAnswerWithoutAListFailsTheListingAndAnEmptyListIsAnEmptyAlbum) {
  struct Case {
    const char* name;
    const char* kind;  // "set" lists at /photoset/photo, "notinset" at /photos/photo
    Json answer;
    bool fails;
  } cases[] = {
      {"no list object", "set", {{"stat", "ok"}}, true},
      {"the other method's list object",
       "notinset",
       {{"photoset", {{"photo", Json::array()}}}},
       true},
      {"a list object that is not an object", "set", {{"photoset", "oops"}}, true},
      {"items that are not an array", "set", {{"photoset", {{"photo", "oops"}}}}, true},
      {"items that are an object", "notinset", {{"photos", {{"photo", {{"id", "1"}}}}}}, true},
      {"an empty array", "set", {{"photoset", {{"photo", Json::array()}, {"total", "0"}}}}, false},
      {"an empty page without items", "notinset", {{"photos", {{"page", 1}, {"pages", 0}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&](const std::string&, const Json&) -> Result<Json> { return c.answer; };
    download::DownloadRequest req;
    req.albums = {{"1", "A", false, c.kind}};
    auto tasks = download::build_tasks(req, "o", call);
    if (c.fails) {
      ASSERT_FALSE(tasks.ok());
      EXPECT_EQ(tasks.error().rfind("bad response: no list of items in the answer to flickr.", 0),
                0u)
          << tasks.error();
    } else {
      ASSERT_TRUE(tasks.ok()) << tasks.error();
      EXPECT_TRUE(tasks->empty());
    }
  }
}

// ---- bounded stages ----

TEST(DriveBounded, RunsAtMostTheLimitAtOnceAndHandsEveryResultToTheCallingThread) {
  platform::ThreadPool pool(8);
  download::Post post = [&](std::function<void()> job) { pool.post(std::move(job)); };
  for (size_t count : {0u, 1u, 3u, 25u}) {
    std::atomic<int> active{0}, most{0};
    auto job = [&](size_t i) {
      int now = ++active;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + (i * 7) % 5));
      // On a loaded machine a sibling may start late: give it time to show up, so a serial
      // runner is told apart from a slow one.
      if (count >= 2) testing::wait_for([&] { return most.load() >= 2; }, std::chrono::seconds(2));
      --active;
      return i * 10;
    };
    std::vector<size_t> order;
    bool all_here = true;
    const auto caller = std::this_thread::get_id();
    download::drive_bounded<size_t>(count, 4, post, job, [&](size_t i, size_t result) {
      all_here = all_here && std::this_thread::get_id() == caller && result == i * 10;
      order.push_back(i);
    });
    EXPECT_TRUE(all_here);
    EXPECT_LE(most.load(), static_cast<int>(std::min<size_t>(count, 4))) << count << " jobs";
    if (count >= 2) {
      EXPECT_GE(most.load(), 2) << "jobs run side by side";
    }
    std::sort(order.begin(), order.end());
    std::vector<size_t> expected(count);
    for (size_t i = 0; i < count; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
  }
}

TEST(DriveBounded, TheRestOfAJobRunsWithoutHoldingItsPlace) {
  platform::ThreadPool pool(8);
  download::Post post = [&](std::function<void()> job) { pool.post(std::move(job)); };
  // One place. Even jobs leave a rest whose finish waits until the next job has started, which
  // can only happen if the finish does not hold the place; odd jobs answer at once.
  constexpr size_t kJobs = 6;
  std::atomic<size_t> started{0};
  std::vector<std::string> seen(kJobs);
  const auto caller = std::this_thread::get_id();
  bool all_here = true;
  download::drive_bounded_then<std::string, size_t>(
      kJobs, 1, post,
      [&](size_t i) -> std::variant<std::string, size_t> {
        ++started;
        if (i % 2 == 1) return "whole " + std::to_string(i);
        return i * 100;
      },
      [&](size_t i, size_t rest) {
        bool next_started =
            i + 1 >= kJobs || testing::wait_for([&] { return started.load() > i + 1; });
        return (next_started ? "finished " : "held the place ") + std::to_string(rest);
      },
      [&](size_t i, std::string result) {
        all_here = all_here && std::this_thread::get_id() == caller;
        seen[i] = std::move(result);
      });
  EXPECT_TRUE(all_here);
  EXPECT_EQ(seen, (std::vector<std::string>{"finished 0", "whole 1", "finished 200", "whole 3",
                                            "finished 400", "whole 5"}));
}

// ---- failure grouping ----

// The code an event names; a name the vocabulary lacks fails the test.
tessary::ErrorCode code_named(const std::string& name) {
  for (const auto& c : tessary::kPageCodes)
    if (name == c.name) return c.code;
  ADD_FAILURE() << "an event names the unknown code " << name;
  return tessary::ErrorCode::kOther;
}

TEST(FailureTally, GroupsTrimmedReasonsWithoutTheAttemptPrefixByKind) {
  using tessary::ErrorCode;
  FailureTally t;
  t.note(ErrorCode::kMediaRefused, "  attempt 3/3: HTTP status 404\n");
  t.note(ErrorCode::kMediaRefused, "attempt 2/3: HTTP status 404");
  t.note(ErrorCode::kNoSize, "no downloadable size");
  t.note(ErrorCode::kOther, "attempt without colon");  // no ": ": kept whole
  t.note(ErrorCode::kOther, "attempt");                // too short to be a prefix
  t.note(ErrorCode::kFlickr, "flickr error: Photo not found");
  t.note(ErrorCode::kFlickr, "flickr error: Photo not found", 2);
  // The same words of two kinds stay apart: the page words each kind on its own.
  t.note(ErrorCode::kNetwork, "Connection reset");
  t.note(ErrorCode::kOther, "Connection reset");
  EXPECT_EQ(t.reasons(),
            (std::vector<FailReason>{{"flickr error: Photo not found", 3, ErrorCode::kFlickr},
                                     {"HTTP status 404", 2, ErrorCode::kMediaRefused},
                                     {"Connection reset", 1, ErrorCode::kOther},
                                     {"Connection reset", 1, ErrorCode::kNetwork},
                                     {"attempt", 1},
                                     {"attempt without colon", 1},
                                     {"no downloadable size", 1, ErrorCode::kNoSize}}));
}

TEST(FailureTally, CutsReasonsOver120CharactersTo119AndAnEllipsis) {
  struct Case {
    std::string reason;
    std::string key;
  } cases[] = {
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(200, 'x'), std::string(119, 'x') + "…"},
      // Characters, not bytes: 121 three-byte characters.
      {[] {
         std::string s;
         for (int i = 0; i < 121; ++i) s += "旅";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 119; ++i) s += "旅";
         return s + "…";
       }()},
  };
  for (const auto& c : cases) {
    FailureTally t;
    t.note(tessary::ErrorCode::kOther, c.reason);
    ASSERT_EQ(t.reasons().size(), 1u);
    EXPECT_EQ(t.reasons()[0].reason, c.key);
  }
}

TEST(FailureTally, SummaryNamesTheOnlyOrTheMostFrequentReason) {
  EXPECT_EQ(FailureTally::summary(0, {}), std::nullopt);
  EXPECT_EQ(FailureTally::summary(3, {}), "3 file(s) failed");
  EXPECT_EQ(FailureTally::summary(2, {{"no downloadable size", 2}}),
            "2 file(s) failed: no downloadable size");
  FailureTally t;
  t.note(tessary::ErrorCode::kOther, "b", 2);
  t.note(tessary::ErrorCode::kOther, "a", 2);
  t.note(tessary::ErrorCode::kOther, "c", 5);
  auto reasons = t.reasons();
  EXPECT_EQ(reasons, (std::vector<FailReason>{{"c", 5}, {"a", 2}, {"b", 2}}));
  EXPECT_EQ(FailureTally::summary(9, reasons), "9 file(s) failed (mostly: c)");
}

#ifdef TESSARY_SIM_BIN

// ---- whole runs against tessary-sim ----

// ImageDescription of each file as exiftool reads it (file name to text; "" when there is none).
std::map<std::string, std::string> image_descriptions(const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {"exiftool", "-q", "-j", "-ImageDescription"};
  for (const auto& f : files) argv.push_back(f);
  std::map<std::string, std::string> out;
  auto j = jsonu::parse(capture(argv));
  if (!j || !j->is_array()) return out;
  for (const auto& entry : *j) {
    const Json* d = jsonu::member(entry, "ImageDescription");
    out[fs::path(entry.value("SourceFile", "")).filename().string()] =
        d == nullptr ? "" : (d->is_string() ? d->get<std::string>() : d->dump());
  }
  return out;
}

// "credits.csv" read back by Python's csv module.
std::vector<std::vector<std::string>> read_csv(const fs::path& p) {
  auto out = capture({"python3", "-c",
                      "import csv, json, sys\n"
                      "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                      "    print(json.dumps(list(csv.reader(f))))",
                      p});
  auto j = jsonu::parse(out);
  if (!j) return {};
  return j->get<std::vector<std::vector<std::string>>>();
}

download::Manifest manifest_of(const fs::path& folder) {
  auto text = read_file(folder / download::kManifestFileName);
  auto m = download::parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << "no valid manifest in " << folder;
  return m.value_or(download::Manifest{});
}

// A signed-in application against its own sim, with a destination folder in a parent folder
// that nothing else writes to.
struct SimBackup {
  explicit SimBackup(std::vector<std::string> sim_args = {"--items", "60"})
      : sim(std::move(sim_args)) {
    catalogue = sim.admin_get("catalogue");
  }

  void sign_in(const std::string& role = "me") { app.app.session->replace(sim.session(role)); }

  Json member(const std::string& role) const {
    for (const auto& m : catalogue["members"])
      if (m["role"] == role) return m;
    ADD_FAILURE() << "no member " << role;
    return nullptr;
  }
  // The n-th set of a member with a tag (or a title).
  Json set(const std::string& role, const std::string& tag_or_title, size_t nth = 0) const {
    const Json m = member(role);
    for (const auto& s : m["sets"]) {
      if (s["tag"] == tag_or_title || s["title"] == tag_or_title) {
        if (nth-- == 0) return s;
      }
    }
    ADD_FAILURE() << "no set " << tag_or_title;
    return nullptr;
  }
  static Json album(const Json& set) {
    return {{"id", set["id"]}, {"title", set["title"]}, {"is_virtual", false}, {"kind", "set"}};
  }
  std::vector<std::string> special(const std::string& tag) const {
    return catalogue["special_items"][tag].get<std::vector<std::string>>();
  }

  Json request(Json albums, const std::string& size = "Original") const {
    return {{"albums", std::move(albums)}, {"size", size}, {"dest_dir", dest.string()}};
  }

  testing::Answer run(const Json& req) {
    auto a = invoke(table, "download_albums", {{"req", req}});
    EXPECT_FALSE(a.rejected) << a.rejection;
    return a;
  }

  std::vector<download::Progress> progress() {
    std::vector<download::Progress> out;
    for (const auto& [name, payload] : app.events.events()) {
      EXPECT_EQ(name, download::kProgressEvent);
      download::Progress p;
      p.completed = payload.at("completed").get<uint64_t>();
      p.total = payload.at("total").get<uint64_t>();
      p.done = payload.at("done").get<bool>();
      if (!payload.at("error").is_null()) p.error = payload.at("error").get<std::string>();
      if (payload.contains("error_code"))
        p.error_code = code_named(payload["error_code"].get<std::string>());
      p.blocked = payload.at("blocked").get<uint64_t>();
      p.cancelled = payload.at("cancelled").get<bool>();
      if (payload.contains("fail_reasons")) {
        EXPECT_FALSE(payload["fail_reasons"].empty()) << "an empty list is left out";
        for (const auto& r : payload["fail_reasons"])
          p.fail_reasons.push_back(
              {r.at("reason").get<std::string>(), r.at("count").get<uint64_t>(),
               r.at("code").is_null() ? tessary::ErrorCode::kOther
                                      : code_named(r.at("code").get<std::string>())});
      }
      p.preparing = payload.at("preparing").get<bool>();
      p.prepared = payload.at("prepared").get<uint64_t>();
      out.push_back(p);
    }
    return out;
  }

  std::map<std::string, std::string> served() const { return testing::served_media(sim); }
  std::string sim_sha(const std::string& media_path) const {
    return testing::sim_sha(sim, media_path);
  }
  size_t media_requests() const { return sim.log("role=media").size(); }
  size_t calls(const std::string& method) const {
    return sim.log("flickr_method=" + method).size();
  }

  // Every file a folder's manifest names is byte-identical to what the sim served for one of the
  // photos the manifest files under that name (two photos can share a name). Answers the ids.
  std::set<std::string> expect_manifest_matches_sim(const fs::path& folder,
                                                    const std::set<std::string>& changed = {}) {
    auto manifest = manifest_of(folder);
    auto sources = served();
    std::map<std::string, std::set<std::string>> shas_by_file;
    std::set<std::string> ids;
    for (const auto& [id, entry] : manifest.photos) {
      ids.insert(id);
      EXPECT_TRUE(sources.count(id)) << "nothing served for " << id;
      if (sources.count(id)) shas_by_file[entry.file].insert(sim_sha(sources[id]));
    }
    for (const auto& [file, shas] : shas_by_file) {
      if (changed.count(file)) continue;
      EXPECT_TRUE(shas.count(sha256_of(folder / file)))
          << folder / file << " differs from what the sim served";
    }
    return ids;
  }

  testing::Sim sim;
  Json catalogue;
  TempDir root;
  fs::path dest = root.path() / "backup";
  testing::TestApp app{sim.base()};
  app::CommandTable table{app.app};
};

// The events of a run that reached its end: the first event, then per chunk of 25 one checking
// event per task (prepared counting up) before that chunk's outcome events (completed counting up
// one at a time), then the last event.
void expect_chunked_order(const std::vector<download::Progress>& events, uint64_t total) {
  ASSERT_GE(events.size(), 2u);
  download::Progress first;
  first.total = total;
  first.preparing = true;
  EXPECT_EQ(events.front(), first);
  EXPECT_TRUE(events.back().done);
  size_t i = 1;
  uint64_t prepared = 0, completed = 0;
  for (uint64_t begin = 0; begin < total && i + 1 < events.size(); begin += 25) {
    uint64_t chunk = std::min<uint64_t>(25, total - begin);
    for (uint64_t k = 0; k < chunk; ++k, ++i) {
      ASSERT_LT(i + 1, events.size());
      EXPECT_TRUE(events[i].preparing) << "event " << i;
      EXPECT_EQ(events[i].prepared, ++prepared) << "event " << i;
      EXPECT_EQ(events[i].completed, completed) << "event " << i;
    }
    for (; i + 1 < events.size() && !events[i].preparing; ++i) {
      EXPECT_EQ(events[i].completed, ++completed) << "event " << i;
      EXPECT_EQ(events[i].prepared, 0u);
      EXPECT_FALSE(events[i].done);
      EXPECT_EQ(events[i].total, total);
    }
  }
  EXPECT_EQ(i + 1, events.size()) << "events left over after the last chunk";
  EXPECT_EQ(events.back().completed, completed);
}

TEST(RunAgainstSim, OwnAlbumsEndToEndAndASecondRunFetchesNothing) {
  SimBackup b;
  b.sign_in();
  // Clips 7, Screenshots 6, Scans 6, Holiday 5, odd characters 4, empty title 3, To sort 0:
  // 31 items; then the second Holiday (whose first item repeats the first one's index and title,
  // so it gets a name of its own) in the second chunk, and the items in no set.
  Json albums = Json::array();
  for (const char* tag : {"videos", "png", "no_sizes"})
    albums.push_back(SimBackup::album(b.set("me", tag)));
  albums.push_back(SimBackup::album(b.set("me", "dup_title", 0)));
  for (const char* tag : {"odd_chars", "empty_title", "empty"})
    albums.push_back(SimBackup::album(b.set("me", tag)));
  albums.push_back(SimBackup::album(b.set("me", "dup_title", 1)));
  albums.push_back(
      {{"id", "notinset"}, {"title", "Not in any set"}, {"is_virtual", true}, {"kind", ""}});
  Json req = b.request(albums);
  req["open_when_done"] = true;
  req["started_at"] = "2024-05-01 09:30:12";
  req["lang"] = "de";
  const uint64_t total = 31 + 5 + b.member("me")["not_in_set"].get<uint64_t>();

  auto answer = b.run(req);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());

  auto events = b.progress();
  expect_chunked_order(events, total);
  download::Progress last;
  last.completed = total;
  last.total = total;
  last.done = true;
  last.error = "2 file(s) failed: no downloadable size";
  last.fail_reasons = {{"no downloadable size", 2, tessary::ErrorCode::kNoSize}};
  last.error_code = tessary::ErrorCode::kNoSize;
  last.prepared = total;
  EXPECT_EQ(events.back(), last);

  // Folders by owner and album title; the two Holidays share one.
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(b.dest))
    if (e.is_directory()) folders.insert(e.path().filename().string());
  EXPECT_EQ(folders, (std::set<std::string>{"fjordlight-Clips", "fjordlight-Screenshots",
                                            "fjordlight-Scans", "fjordlight-Holiday",
                                            "fjordlight-Dock  Pier  Bay wet tide low  5",
                                            "fjordlight-", "fjordlight-Not in any set"}));
  EXPECT_EQ(
      download::album_folder("fjordlight", b.set("me", "odd_chars")["title"].get<std::string>()),
      "fjordlight-Dock  Pier  Bay wet tide low  5");

  // Every saved file is what the media host served, and the manifests name all of them.
  std::set<std::string> saved;
  for (const auto& f : folders) {
    auto ids = b.expect_manifest_matches_sim(b.dest / f);
    saved.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(saved.size(), total - 2);  // two without sizes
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
  EXPECT_EQ(clip_ext.count(".mp4"), 6u);
  EXPECT_EQ(clip_ext.count(".jpg"), 1u);
  EXPECT_EQ(png_ext.count(".png"), 6u);

  // Reports in English and German, no credits, nothing partial, job cleared, folder opened.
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

  // Every saved file has its sidecar beside it, and nothing else is one.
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
  EXPECT_EQ(media, total - 2);
  for (const auto& p : files_under(b.dest))
    if (p.extension() == ".xmp") fs::remove(p);

  // A second run: everything is found on disk without a single per-item call apart from the two
  // items that have no size; the manifests stay byte for byte.
  std::map<fs::path, std::string> manifests;
  for (const auto& f : folders)
    manifests[b.dest / f] = read_file(b.dest / f / download::kManifestFileName);
  const size_t sizes_before = b.calls("flickr.photos.getSizes");
  const size_t media_before = b.media_requests();
  req["started_at"] = "2024-05-02 10:00:00";
  auto again = b.run(req);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(b.calls("flickr.photos.getSizes") - sizes_before, 2u);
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
  const uint64_t total = 25 + 40;
  expect_chunked_order(events, total);
  const auto& last = events.back();
  EXPECT_EQ(last.completed, total);
  EXPECT_FALSE(last.error.has_value()) << *last.error;
  EXPECT_GT(last.blocked, 0u) << "favourites include photos of a member who disabled downloads";
  EXPECT_EQ(b.calls("flickr.photos.licenses.getInfo"), 1u);
  EXPECT_EQ(b.calls("flickr.photos.getInfo"), total);
  // Photos are resolved from their listing entries; only the four videos among the favourites
  // (of the video member) need getSizes.
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), 4u);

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
  EXPECT_EQ(manifest.photos.size(), 6u);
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
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), 6u);
  EXPECT_EQ(b.expect_manifest_matches_sim(b.dest / "fjordlight-Screenshots").size(), 6u);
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

TEST(RunAgainstSim, CancelWhileCheckingTheFirstChunkFetchesNothing) {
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
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), 25u) << "the chunk's checks complete, no more";
  EXPECT_TRUE(events.back().done);
  EXPECT_TRUE(events.back().cancelled);
  EXPECT_EQ(events.back().completed, 0u);
  EXPECT_EQ(events.back().prepared, 25u);
  EXPECT_EQ(events.size(), 1u + 25u + 1u);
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
  EXPECT_EQ(b.progress().back().completed, 6u);
  EXPECT_FALSE(fs::exists(b.app.config_dir() / "pending_job.json"));
}

TEST(RunAgainstSim, CancelDuringADownloadRemovesItsPartFileAndKeepsTheJob) {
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
        return pngs == 6 && video_started;
      },
      60s));
  EXPECT_TRUE(invoke(b.table, "cancel_download").ok);
  run.join();
  ASSERT_TRUE(answer.ok) << answer.error;

  auto last = b.progress().back();
  EXPECT_TRUE(last.cancelled);
  EXPECT_EQ(last.completed, 6u) << "the cancelled video is not counted";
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
TEST(RunAgainstSim, AKilledRunsItemsAreRecordedByTheRunThatFinishes) {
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

TEST(RunAgainstSim, AnUnchangedAlbumIsTakenAsItWasAndAnyChangeListsItAgain) {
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
  EXPECT_EQ(first.fetched, 12u);
  const auto remembered = manifest_of(png_dir).albums;
  ASSERT_EQ(remembered.count(png), 1u);
  EXPECT_EQ(remembered.at(png).items.size(), 6u);
  EXPECT_EQ(remembered.at(png).date_update, listed_album(b, png)["date_update"].get<std::string>());

  // Unchanged: nothing is listed, every item counts as already saved, and the events and the
  // reports are those of a run that lists everything.
  const size_t sizes_before = b.calls("flickr.photos.getSizes");
  Seen quiet = run(request("2024-05-02 10:00:00"));
  EXPECT_TRUE(quiet.listed.empty());
  EXPECT_EQ(quiet.fetched, 0u);
  EXPECT_EQ(b.calls("flickr.photos.getSizes"), sizes_before);
  expect_chunked_order(quiet.events, 12);
  EXPECT_EQ(quiet.events.back().completed, 12u);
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
  auto estimate =
      invoke(b.table, "estimate_backup",
             {{"destDir", b.dest.string()},
              {"albums", Json::array({{{"id", png}, {"title", "Screenshots"}, {"count", 6}}})}});
  ASSERT_TRUE(estimate.ok) << estimate.error;
  EXPECT_EQ(estimate.value[0]["alreadySaved"], 6u);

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
    EXPECT_EQ(download::count_media_files(png_dir), 6u);
    EXPECT_EQ(seen.events.back().completed, 12u);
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
TEST(RunAgainstSim, ARunGoesByFlickrsAlbumListNotTheFactsItsRequestCarries) {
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
  EXPECT_EQ(first.fetched, 6 + late_items);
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
TEST(RunAgainstSim, APhotoAddedWhileARunListsIsSavedByTheNextRun) {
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
TEST(RunAgainstSim, AFailedAlbumListListsEveryAlbumInFull) {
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
TEST(RunAgainstSim, ARefusedAlbumListEndsTheRunForASignIn) {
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

TEST(RunAgainstSim, AnAlbumWithAFailedItemIsListedAgain) {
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

TEST(RunAgainstSim, RenewalNeededWhileCheckingStopsTheRunWithoutReports) {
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
  last.completed = 25;
  last.total = 40;
  last.done = true;
  last.error = "reauth_required";
  last.error_code = tessary::ErrorCode::kReauth;
  EXPECT_EQ(events.back(), last);
  EXPECT_EQ(b.media_requests(), 25u) << "nothing of the second chunk is fetched";
  // Credits of the first chunk are kept, and so are its records: the manifest names every item
  // saved. No report; the job stays.
  auto dir = b.dest / "Jonas-Spring in Edinburgh";
  EXPECT_EQ(read_csv(dir / "credits.csv").size(), 1u + 25u);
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
    if (first_chunk.size() < 25) first_chunk.insert(photo["id"].get<std::string>());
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

TEST(RunAgainstSim, RunsThatCannotStartLeaveNoEventAndNoFiles) {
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
TEST(RunAgainstSim, InjectedMediaFaultsNeverLeaveAPartialFileUnderItsName) {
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
  EXPECT_EQ(last.completed, 12u);
  ASSERT_EQ(last.fail_reasons.size(), 1u)
      << last.error.value_or("") << " / " << last.fail_reasons.back().reason;
  EXPECT_EQ(last.fail_reasons[0].count, 1u);
  EXPECT_EQ(last.fail_reasons[0].reason.find("attempt"), std::string::npos);
  EXPECT_EQ(*last.error, "1 file(s) failed: " + last.fail_reasons[0].reason);

  auto screenshots = b.expect_manifest_matches_sim(b.dest / "fjordlight-Screenshots");
  auto old_camera = b.expect_manifest_matches_sim(b.dest / "fjordlight-Old camera");
  EXPECT_EQ(screenshots.size(), 5u);
  EXPECT_FALSE(screenshots.count(always_broken));
  EXPECT_EQ(old_camera.size(), 6u);
  EXPECT_TRUE(old_camera.count(stalled));
  EXPECT_TRUE(old_camera.count(truncated));
  for (const auto& p : files_under(b.dest)) EXPECT_NE(p.extension(), ".part") << p;
  // The faults really happened: every file at least twice, three files three times. On a
  // heavily loaded machine an ordinary request may also outlast the one-second read time-out and
  // be retried, so this is a lower bound.
  EXPECT_GE(b.media_requests(), 12u * 2u + 3u);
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

TEST(RunAgainstSim, FullDestinationFailsItemsWithTheSystemsDescriptionAndEndsTheRun) {
  SimBackup b({"--items", "60", "--video-kb", "400"});
  SmallFileSystem small(b.dest, "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  b.sign_in();
  auto answer = b.run(b.request(Json::array(
      {SimBackup::album(b.set("me", "videos")), SimBackup::album(b.set("me", "png"))})));
  ASSERT_TRUE(answer.ok) << answer.error;

  auto last = b.progress().back();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.completed, 13u);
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

TEST(RunAgainstSim, HostileNamesNeverWriteOutsideTheDestination) {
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
TEST(RunAgainstSim, LinksPlantedAtTheNamesARunWritesAreReplacedNotFollowed) {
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
