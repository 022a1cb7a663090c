// How a request becomes tasks (listing pages, album kinds), the bounded stages a run's pool work
// goes through, how failures are grouped for the last event, and the progress record's writer
// and reader.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/bounded.hpp"
#include "download/records.hpp"
#include "download/run.hpp"
#include "support/fixtures.hpp"

namespace tessary {
namespace {

using download::FailReason;
using download::FailureTally;
using download::Task;

// ---- tasks from a request ----

Json photo_page(size_t first, size_t n) {
  // Ids count up from `first` as strings, so photo_page(501, 2) gives "501" and "502" with titles
  // "t501" and "t502". Starting from Json::array() keeps a page of no items an empty list instead
  // of a JSON null.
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
  // Size of the whole listing before short_by takes anything away; "pages" and "total" are worked
  // out from this uncut number.
  size_t items = 0;
  // Requests in order of arrival. Nothing here locks the vector, so a test that calls the listing
  // from several threads has to hold a lock around the call.
  std::vector<std::pair<std::string, Json>> calls;
  bool paged = false;
  // Page number, counted from 1, to the number of items dropped from the end of that page.
  std::map<size_t, size_t> short_by;
  Result<Json> operator()(const std::string& method, const Json& params) {
    calls.emplace_back(method, params);
    // Both numbers are read as strings because build_tasks sends them as strings; a request that
    // lacks one, or sends it as a number, throws here.
    size_t page = std::stoul(params.at("page").get<std::string>());
    size_t per_page = std::stoul(params.at("per_page").get<std::string>());
    size_t first = (page - 1) * per_page;
    // With 1234 items and 500 per page, page 3 starts at 1000 and holds 234, and page 4 starts at
    // 1500 and holds none. Testing `first >= items` before subtracting keeps the unsigned
    // difference from wrapping.
    size_t n = first >= items ? 0 : std::min(per_page, items - first);
    // Capped at n for the same reason: a cut larger than the page leaves it empty instead of
    // wrapping to a huge count.
    if (auto cut = short_by.find(page); cut != short_by.end()) n -= std::min(n, cut->second);
    const char* key = method == "flickr.photosets.getPhotos" ? "photoset" : "photos";
    Json list = {{"photo", photo_page(first + 1, n)}};
    if (paged) {
      list["page"] = page;
      // Rounds up: 501 items give (501 + 499) / 500 = 2 pages and 500 give 1. An empty listing
      // works out at 0 and is raised to 1.
      list["pages"] = std::max<size_t>(1, (items + per_page - 1) / per_page);
      // Stays at the uncut count even when short_by drops items, which is what lets build_tasks
      // notice that it gathered fewer than promised. It is a string, while the two page members
      // are numbers.
      list["total"] = std::to_string(items);
    }
    return Json{{key, list}, {"stat", "ok"}};
  }
};

// No post function is passed, so the pages are asked for one after the other and the recorded
// calls can be checked by position.
TEST(BuildTasks, ListsInPagesOf500UpToTheAnswersPageCount) {
  struct Case {
    size_t items;
    bool paged;
    std::map<size_t, size_t> short_by;
    // Without a page count, a full page can't show that it is the last one: 500 items take a
    // second call, which comes back empty, while 1234 come as 500, 500 and 234 and end on the
    // third.
    size_t calls;
    // Tasks left after the cuts. 1200 items with 20 off page 1 give 480 + 500 + 200 = 1180; 1500
    // with 499 off page 2 give 500 + 1 + 500 = 1001. In the last row page 2 is empty, so page 3 is
    // not asked for and only the first 500 count.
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
    // The empty braces stand for `calls`, which comes second in the aggregate; reordering the
    // fields of FakeListing would break this initializer.
    FakeListing listing{c.items, {}, c.paged, c.short_by};
    download::DownloadRequest req;
    req.albums = {{"72157001", "Trip", false, "set"}};
    testing::StderrToFile captured;
    // std::ref makes copies of the callable share this one listing, so the calls recorded during
    // the run can be read from it afterwards.
    auto tasks = download::build_tasks(req, "anna", std::ref(listing));
    const std::string err_text = captured.text();
    captured.restore();
    ASSERT_TRUE(tasks.ok()) << tasks.error();
    EXPECT_EQ(tasks->size(), c.listed);
    // An assertion that stops the test, since the loop below compares call by call. Each whole
    // parameter object is compared, so an extra parameter fails as well as one left out.
    ASSERT_EQ(listing.calls.size(), c.calls);
    for (size_t i = 0; i < listing.calls.size(); ++i) {
      EXPECT_EQ(listing.calls[i].second, Json({{"photoset_id", "72157001"},
                                               {"page", std::to_string(i + 1)},
                                               {"per_page", "500"},
                                               {"extras", download::kListingExtras}}));
    }
    // Indexes run on across pages without gaps and follow what was kept, not the position in the
    // listing: with 20 items cut from page 1, the item with id 501 gets index 481.
    for (size_t i = 0; i < tasks->size(); ++i) EXPECT_EQ((*tasks)[i].index, i + 1);
    // A listing that gathered fewer items than its total says so once, and goes on.
    if (c.paged && c.listed != c.items) {
      // Only the rows with cuts get here, for example "expected 1200 items, got 1180". The
      // comparison is exact, so a second warning or other output on stderr fails too. Answers
      // without "pages" carry no total, so there is nothing to compare and no warning.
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
    // 4321 items make nine pages, the last with 321 items, so there are enough pages for several
    // to be under way together.
    size_t items;
    std::map<size_t, size_t> short_by;
    // The page answered with an error. In the last row page 4 fails, but page 3 is empty and has
    // already ended the listing: asked in order, page 4 is not reached, so a side-by-side run has
    // to drop that error and succeed with the 1000 items of pages 1 and 2.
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
    // Wraps a fake with the delay, the lock and the failing page, so both runs meet the same
    // answers. The returned callable refers to the fake, the mutex and the case, which have to
    // outlive its last call.
    auto listing_of = [&](FakeListing& fake, std::mutex& m) {
      return [&fake, &m, &c](const std::string& method, const Json& params) -> Result<Json> {
        const size_t page = std::stoul(params.at("page").get<std::string>());
        // Later pages answer sooner, so completions come back out of order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 - std::min<size_t>(page, 20)));
        // Taken after the sleep: holding it while sleeping would make the pages answer one at a
        // time and hide the out-of-order finishes. It guards `calls`, which the fake appends to.
        std::lock_guard lock(m);
        // An empty optional equals no page number, so the rows without a failing page pass this
        // by.
        if (c.failing_page == page) {
          // The failing answer bypasses the fake, so its call is recorded here; otherwise the call
          // counts compared at the end would be off.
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
    // Without a post function this is the one-by-one run, and its outcome is the measure for the
    // second one.
    auto expected = download::build_tasks(req, "anna", listing_of(one_by_one, m1));
    captured1.restore();

    FakeListing side_by_side{c.items, {}, true, c.short_by};
    std::mutex m2;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    // Gives each job a thread of its own, so nothing on this side limits or orders the work. The
    // lock covers the vector for whichever thread calls post.
    download::Post post = [&](std::function<void()> job) {
      std::lock_guard lock(threads_mutex);
      threads.emplace_back(std::move(job));
    };
    testing::StderrToFile captured2;
    auto got = download::build_tasks(req, "anna", listing_of(side_by_side, m2), post);
    captured2.restore();
    {
      // All threads are joined before `side_by_side.calls` is read without its lock, and because
      // destroying a std::thread that is still joinable ends the program.
      std::lock_guard lock(threads_mutex);
      for (auto& t : threads) t.join();
    }

    ASSERT_EQ(got.ok(), expected.ok());
    if (!expected.ok()) {
      // The error has to be the one met first in page order, whatever finished first: for the row
      // failing at page 5 it is "flickr error: page 5".
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    ASSERT_EQ(got->size(), expected->size());
    for (size_t i = 0; i < got->size(); ++i) {
      // Comparing ids by position catches pages joined in the order they finished, which the size
      // check alone would let through.
      EXPECT_EQ((*got)[i].id, (*expected)[i].id) << i;
      EXPECT_EQ((*got)[i].index, i + 1);
    }
    // At most the pages of one turn are asked for past the end.
    EXPECT_GE(side_by_side.calls.size(), one_by_one.calls.size());
    // If the one-by-one run stops at some page, the same turn may already have asked for up to
    // kStageLimit - 1 pages after it, and those answers are thrown away.
    EXPECT_LE(side_by_side.calls.size(), one_by_one.calls.size() + download::kStageLimit - 1);
  }
}

// The kind picks the method. When it is empty the id decides: "notinset" lists the photos outside
// sets, while a plain id is read as a photoset. A kind that isn't known also falls back to the
// photoset method, even with the album's flag set.
TEST(BuildTasks, ListsEachAlbumKindWithItsMethod) {
  struct Case {
    download::DownloadAlbum album;
    // Sent as user_id for favorites and photostream; the other kinds are listed without it.
    std::optional<std::string> owner;
    std::string method;
    // The parameters that belong to the kind; page, per_page and extras are common to all rows and
    // are added in the loop.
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
    // Three items are fewer than a full page, so the listing ends after one call even without a
    // page count.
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
    // The folder joins the second argument of build_tasks and the album title with a hyphen.
    EXPECT_EQ((*tasks)[0].folder, "jberg-" + c.album.title);
  }
}

TEST(BuildTasks, AlbumsWithoutOwnerFailAndASelectionIgnoresAlbums) {
  for (std::string kind : {"favorites", "photostream"}) {
    FakeListing listing{3, {}, false, {}};
    download::DownloadRequest req;
    // The photoset ahead of the ownerless album could be listed, yet the whole request fails: no
    // partial task list comes back.
    req.albums = {{"72157001", "Trip", false, "set"}, {kind, kind, true, kind}};
    auto tasks = download::build_tasks(req, "anna", std::ref(listing));
    ASSERT_FALSE(tasks.ok());
    EXPECT_EQ(tasks.error(), "missing owner for " + kind);
  }

  FakeListing listing{3, {}, false, {}};
  download::DownloadRequest req;
  req.albums = {{"72157001", "Trip", false, "set"}};
  req.photos = {{"9", "Dock"}, {"7", ""}};
  // With single photos in the request the albums are not listed at all, and the second argument
  // alone becomes the folder, with its colon removed: "search: dock" turns into "search dock". The
  // tasks keep the order of the request, and an empty title stays empty.
  auto tasks = download::build_tasks(req, "search: dock", std::ref(listing));
  ASSERT_TRUE(tasks.ok());
  EXPECT_TRUE(listing.calls.empty());
  EXPECT_EQ(*tasks,
            (std::vector<Task>{{"9", "Dock", "search dock", 1}, {"7", "", "search dock", 2}}));
}

TEST(BuildTasks, ItemsWithoutStringIdOrTitleGetEmptyOnesAndAFailedPageEndsTheListing) {
  auto call = [](const std::string&, const Json&) -> Result<Json> {
    // The numeric id 5 is not converted to "5", and the null title counts as none. Such an item
    // still becomes a task and takes index 1, so the item after it is 2. Two items are a short
    // page, which stops this callable from being asked again.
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
  // The text of the failed call comes back unchanged, without the album's name added.
  EXPECT_EQ(failed.error(), "flickr error: Photoset not found");
}

// An answer without a listing in it is a failed listing, not an empty album; an empty list is
// an empty album.
TEST(BuildTasks, AnAnswerWithoutAListFailsTheListingAndAnEmptyListIsAnEmptyAlbum) {
  struct Case {
    const char* name;
    const char* kind;  // "set" lists at /photoset/photo, "notinset" at /photos/photo
    Json answer;
    // The line runs between a list object with no "photo" member, which is an empty album, and one
    // whose "photo" is there but is not an array, which is a failure. The list object itself has
    // to be present under the key that belongs to the method.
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
      // rfind with position 0 tests for a prefix; the rest of the method name, which differs by
      // kind, is left unchecked.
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
  // Eight threads against a limit of four: the pool could run more jobs at once, so only
  // drive_bounded itself can keep the count down.
  platform::ThreadPool pool(8);
  download::Post post = [&](std::function<void()> job) { pool.post(std::move(job)); };
  for (size_t count : {0u, 1u, 3u, 25u}) {
    // `active` counts the jobs inside the function now, `most` the highest such count seen so far
    // in this round.
    std::atomic<int> active{0}, most{0};
    auto job = [&](size_t i) {
      int now = ++active;
      int seen = most.load();
      // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, and the loop ends
      // once another job has stored a value at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // The sleeps run 10, 12, 14, 11 and 13 ms for jobs 0 to 4 and then repeat, so jobs finish in
      // another order than they started.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + (i * 7) % 5));
      // On a loaded machine a sibling may start late: give it time to show up, so a serial
      // runner is told apart from a slow one.
      if (count >= 2) testing::wait_for([&] { return most.load() >= 2; }, std::chrono::seconds(2));
      --active;
      return i * 10;
    };
    // Plain variables without a lock: this relies on the result callback running on the calling
    // thread, which `all_here` checks.
    std::vector<size_t> order;
    bool all_here = true;
    const auto caller = std::this_thread::get_id();
    download::drive_bounded<size_t>(count, 4, post, job, [&](size_t i, size_t result) {
      all_here = all_here && std::this_thread::get_id() == caller && result == i * 10;
      order.push_back(i);
    });
    EXPECT_TRUE(all_here);
    // For 3 jobs the bound is 3 and for 25 it is 4. For 0 jobs it is 0, so the job must not have
    // run at all.
    EXPECT_LE(most.load(), static_cast<int>(std::min<size_t>(count, 4))) << count << " jobs";
    if (count >= 2) {
      EXPECT_GE(most.load(), 2) << "jobs run side by side";
    }
    // Results are handed over as jobs finish, so they are sorted first; equality with 0 to count -
    // 1 then shows that each index came exactly once.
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
  // Jobs begun so far. With a single place they start in index order, so a value above i + 1 means
  // that job i + 1 has started.
  std::atomic<size_t> started{0};
  std::vector<std::string> seen(kJobs);
  const auto caller = std::this_thread::get_id();
  bool all_here = true;
  // The first type is a finished result, the second a rest still to be worked off. A job that
  // returns the first is done; one that returns the second has it passed to the finishing
  // function, whose string becomes the result.
  download::drive_bounded_then<std::string, size_t>(
      kJobs, 1, post,
      [&](size_t i) -> std::variant<std::string, size_t> {
        ++started;
        if (i % 2 == 1) return "whole " + std::to_string(i);
        return i * 100;
      },
      [&](size_t i, size_t rest) {
        // If the finish of job 0 held the only place, job 1 could not start and this wait would
        // give up; that returns "held the place 0", a readable mismatch instead of a hang. The i +
        // 1 >= kJobs guard matters only when kJobs is odd, because then the last job leaves a rest
        // with no job after it.
        bool next_started =
            i + 1 >= kJobs || testing::wait_for([&] { return started.load() > i + 1; });
        return (next_started ? "finished " : "held the place ") + std::to_string(rest);
      },
      [&](size_t i, std::string result) {
        all_here = all_here && std::this_thread::get_id() == caller;
        // Stored by job index, so the comparison does not depend on the order in which the
        // finishes complete.
        seen[i] = std::move(result);
      });
  EXPECT_TRUE(all_here);
  EXPECT_EQ(seen, (std::vector<std::string>{"finished 0", "whole 1", "finished 200", "whole 3",
                                            "finished 400", "whole 5"}));
}

// ---- failure grouping ----

TEST(FailureTally, GroupsTrimmedReasonsWithoutTheAttemptPrefixByKind) {
  using tessary::ErrorCode;
  FailureTally t;
  // Outer whitespace and the "attempt 3/3: " prefix go, so this and the next line count as one
  // reason, "HTTP status 404", with 2.
  t.note(ErrorCode::kMediaRefused, "  attempt 3/3: HTTP status 404\n");
  t.note(ErrorCode::kMediaRefused, "attempt 2/3: HTTP status 404");
  t.note(ErrorCode::kNoSize, "no downloadable size");
  t.note(ErrorCode::kOther, "attempt without colon");  // no ": ": kept whole
  t.note(ErrorCode::kOther, "attempt");                // too short to be a prefix
  t.note(ErrorCode::kFlickr, "flickr error: Photo not found");
  // The third argument is how many failures to add: 1 + 2 makes 3.
  t.note(ErrorCode::kFlickr, "flickr error: Photo not found", 2);
  // The same words of two kinds stay apart: the page words each kind on its own.
  t.note(ErrorCode::kNetwork, "Connection reset");
  t.note(ErrorCode::kOther, "Connection reset");
  // Sorted by count, highest first, then by the text in byte order, which puts "Connection reset"
  // before "attempt", and then by kind. Entries written without a code match those noted as
  // kOther.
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
    // 120 characters fit as they are. Anything longer keeps its first 119, and the ellipsis brings
    // it back to 120.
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
         // 119 characters of three bytes are 357 bytes. A cut counted in bytes would end much
         // earlier and could split a character.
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
  // No failures give no summary at all, and failures without known reasons give the bare count.
  EXPECT_EQ(FailureTally::summary(0, {}), std::nullopt);
  EXPECT_EQ(FailureTally::summary(3, {}), "3 file(s) failed");
  EXPECT_EQ(FailureTally::summary(2, {{"no downloadable size", 2}}),
            "2 file(s) failed: no downloadable size");
  FailureTally t;
  t.note(tessary::ErrorCode::kOther, "b", 2);
  t.note(tessary::ErrorCode::kOther, "a", 2);
  t.note(tessary::ErrorCode::kOther, "c", 5);
  // "b" was noted before "a", but equal counts come back in alphabetical order. "c" leads with 5
  // of the 9, so the summary names it as the most frequent.
  auto reasons = t.reasons();
  EXPECT_EQ(reasons, (std::vector<FailReason>{{"c", 5}, {"a", 2}, {"b", 2}}));
  EXPECT_EQ(FailureTally::summary(9, reasons), "9 file(s) failed (mostly: c)");
}

// ---- the progress record ----

TEST(ProgressRecord, WhatIsWrittenReadsBackAsTheSameRecord) {
  using tessary::ErrorCode;
  download::Progress checking;
  checking.total = 60;
  checking.preparing = true;
  checking.prepared = 7;
  download::Progress counting;
  counting.completed = 30;
  counting.total = 60;
  counting.blocked = 2;
  // Copied from `counting`, so the blocked count stays at 2 and a final record is shown to carry
  // the counters along with its error.
  download::Progress failed = counting;
  failed.completed = 60;
  failed.done = true;
  failed.prepared = 60;
  failed.error = "3 file(s) failed (mostly: gone)";
  failed.error_code = ErrorCode::kMediaHost;
  failed.fail_reasons = {{"gone", 2, ErrorCode::kMediaHost}, {"odd", 1, ErrorCode::kOther}};
  download::Progress cancelled = counting;
  // Finished without an error: a cancelled run is told apart by its flag alone.
  cancelled.done = true;
  cancelled.cancelled = true;
  download::Progress reauth = counting;
  reauth.done = true;
  reauth.error = "reauth_required";
  reauth.error_code = ErrorCode::kReauth;
  for (const auto& p : {checking, counting, failed, cancelled, reauth}) {
    auto read = download::read_progress(download::write_progress(p));
    ASSERT_TRUE(read.ok()) << read.error();
    // Compares the whole record, so a member that the writer or the reader leaves out shows up
    // wherever one of these records gives it a value other than its default.
    EXPECT_EQ(*read, p) << download::write_progress(p).dump();
  }
}

TEST(ProgressRecord, TheReaderNamesAMissingOrMistypedMember) {
  // Each row breaks one member of a valid record, so the error can only come from that member.
  const OrderedJson good = download::write_progress(download::Progress{});
  struct Case {
    const char* member;
    OrderedJson value;  // null: the member is removed
    // The member's name, a colon and the complaint, compared in full. "error" may hold null but
    // has to be there, and for an entry of "fail_reasons" the inner member is the one named.
    const char* error;
  };
  const Case cases[] = {
      {"completed", nullptr, "completed: missing"},
      {"total", "3", "total: expected a count"},
      {"done", nullptr, "done: missing"},
      {"cancelled", 1, "cancelled: expected true or false"},
      {"error", nullptr, "error: missing"},
      {"error", 5, "error: expected a string or null"},
      {"fail_reasons", OrderedJson::object(), "fail_reasons: expected a list"},
      {"fail_reasons", OrderedJson::array({{{"reason", "x"}}}), "count: missing"},
  };
  for (const auto& c : cases) {
    OrderedJson j = good;
    if (c.value.is_null())
      j.erase(c.member);
    else
      j[c.member] = c.value;
    auto read = download::read_progress(j);
    ASSERT_FALSE(read.ok()) << j.dump();
    EXPECT_EQ(read.error(), c.error) << j.dump();
  }
  // The members a page may lack read as their defaults.
  OrderedJson bare = good;
  // Unlike "completed", "done" and "error" above, these two may be absent without failing the
  // read.
  bare.erase("preparing");
  bare.erase("prepared");
  auto read = download::read_progress(bare);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, download::Progress{});
}

TEST(ProgressRecord, AStreamOfEventsWritesWhatEachEventWouldAlone) {
  // The writer keeps one record for the counters-only events and sets their numbers in place:
  // every event must still read as written alone, including after a last event.
  download::ProgressWriter writer;
  std::vector<download::Progress> stream;
  download::Progress p;
  p.total = 3;
  p.preparing = true;
  stream.push_back(p);
  p.prepared = 1;
  stream.push_back(p);
  p.preparing = false;
  // Going back to 0 matters here: the kept record still holds the 1 of the event before, and it
  // has to be overwritten.
  p.prepared = 0;
  p.completed = 1;
  p.blocked = 1;
  stream.push_back(p);
  download::Progress last = p;
  last.done = true;
  last.error = "1 file(s) failed: x";
  last.fail_reasons = {{"x", 1, tessary::ErrorCode::kNoSize}};
  last.error_code = tessary::ErrorCode::kNoSize;
  stream.push_back(last);
  // `p` was not touched by the final event, so this one has no done flag, error or reasons; none
  // of them may linger from the record written before it.
  p.completed = 2;
  stream.push_back(p);
  // One writer serves the whole stream in order, while write_progress starts afresh each time.
  // Comparing the dumped text also checks the order of the members, which an equal set of values
  // would not show.
  for (const auto& e : stream)
    EXPECT_EQ(writer.write(e).dump(), download::write_progress(e).dump());
}

}  // namespace
}  // namespace tessary
