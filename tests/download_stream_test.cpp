// Writing one item to disk against a loopback media host whose answers each test scripts: the
// attempts and the waits between them, cancellation at every point, bodies cut short, and that a
// file under its final name is always complete.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "download/naming.hpp"
#include "download/stream.hpp"
#include "platform/http_curl.hpp"
#include "support/fixtures.hpp"
#include "support/media_checks.hpp"

using namespace tessary;
using namespace tessary::download;
using namespace std::chrono_literals;
using tessary::testing::FakeSleeper;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::wait_for;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The temporary files of downloads in a folder, and the size of the largest one.
size_t part_files(const fs::path& folder, uintmax_t* largest = nullptr) {
  // The caller must set the size to 0 first, since only a larger value replaces it.
  size_t n = 0;
  std::error_code ec;
  // The error code overload makes a missing folder an empty listing instead of an exception, so
  // this can be polled before the download has created its folder.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    // Only the last extension is compared, so "7_Harbour.jpg.part" counts whatever stands before
    // it.
    if (e.path().extension() != ".part") continue;
    ++n;
    if (largest != nullptr) *largest = std::max(*largest, e.file_size(ec));
  }
  return n;
}

// A repeatable body without runs of one letter: it goes a, h, o, v, c and repeats every 26 bytes,
// since 7 and 26 share no factor. A shorter body is the beginning of a longer one, so a truncated
// file differs from the full one in length only.
std::string body_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A media host on 127.0.0.1. Each test installs its handlers before the first request.
class MediaHost {
 public:
  // Binding happens before the thread starts, so the port is already known when the constructor
  // returns and url() can be used at once.
  MediaHost() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    wait_for([this] { return server_.is_running(); });
  }
  // The gate is opened first: a handler still waiting there would keep the server from finishing,
  // and the join would hang.
  ~MediaHost() {
    release();
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // A gate the handler of a held-back body waits at.
  void wait_gate() {
    std::unique_lock lock(mutex_);
    // The predicate covers a release that came before the wait, and spurious wakeups. The gate
    // never closes again, so after one release every later wait passes straight through.
    gate_.wait(lock, [this] { return open_; });
  }
  void release() {
    {
      // The flag changes under the lock so that a waiter cannot check it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

  // Atomic because handlers run on the server's threads while the test reads it. The handlers of
  // one host share it, so a count covers all paths that increment it, not one address.
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = false;
};

class StreamTest : public ::testing::Test {
 protected:
  // A ready item at the given path of the fixture's host. Only the paths are built: the folder is
  // not created here, so stream_one has to do it. Tests with their own host or folder overwrite
  // the source and the three paths together.
  Resolved item(const std::string& path) {
    Resolved r;
    r.id = "52000000100";
    r.source = host.url(path);
    r.extension = "jpg";
    r.folder = "anna-Trip";
    r.folder_path = dir.path() / "anna-Trip";
    r.final_path = r.folder_path / "7_Harbour.jpg";
    r.temp_path = r.folder_path / "7_Harbour.jpg.part";
    r.version = "ab12";
    return r;
  }
  // Answers `failures` requests with `status`, then 200 with `body`.
  void failing_then_ok(const std::string& path, int failures, int status, std::string body) {
    // The body is captured by value, since the handler outlives this call.
    host.server().Get(
        path, [this, failures, status, body](const httplib::Request&, httplib::Response& res) {
          // The count is the host's, not the path's, so an earlier request to another counting
          // handler uses up failures. With `failures` at 0 the condition never holds, which makes
          // such a call usable at any point of a test.
          if (++host.requests <= failures) {
            res.status = status;
            res.set_content("{\"error\":\"busy\"}", "application/json");
            return;
          }
          res.set_content(body, "image/jpeg");
        });
  }

  // Each test gets a fresh fixture, so the folder, the host's counters, the recorded waits and the
  // cancel flag start anew. A loop inside one test shares them unless it makes its own.
  TempDir dir;
  MediaHost host;
  platform::CurlHttpClient http;
  FakeSleeper sleeper;
  std::atomic<bool> cancel{false};
};

TEST_F(StreamTest, RetriesAfter500And1000msInSlicesOfAtMost100ms) {
  const std::string body = body_of(300000);
  failing_then_ok("/flaky.jpg", 2, 503, body);
  auto result = stream_one(item("/flaky.jpg"), http, cancel, sleeper);

  auto* done = std::get_if<DlDone>(&result);
  // The test must stop here on a null pointer, as the lines below read through it. The same
  // pattern guards the other results.
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, "52000000100");
  EXPECT_EQ(done->folder, "anna-Trip");
  EXPECT_EQ(done->file, "7_Harbour.jpg");
  EXPECT_EQ(done->version, "ab12");
  EXPECT_EQ(host.requests.load(), 3);
  EXPECT_EQ(read_file(dir / "anna-Trip" / "7_Harbour.jpg"), body);
  // The two refused attempts must not leave their temporary files beside the saved one.
  EXPECT_EQ(part_files(dir / "anna-Trip"), 0u);

  // The total proves the waits of 500 and 1000 ms, the limit per slice proves that a cancel is
  // noticed soon, and the count shows that the slices are full ones: 500 / 100 + 1000 / 100 = 15.
  auto waits = sleeper.waits();
  std::chrono::milliseconds total{0};
  for (auto w : waits) {
    EXPECT_LE(w, 100ms);
    total += w;
  }
  EXPECT_EQ(total, 1500ms);
  EXPECT_EQ(waits.size(), 15u);  // 5 slices before attempt 2, 10 before attempt 3
}

TEST_F(StreamTest, ThreeFailedAttemptsReportTheLastAndLeaveNoFile) {
  // Exactly as many failures as attempts: a fourth request would get a 200 and turn the result
  // into a saved file.
  failing_then_ok("/gone.jpg", 3, 404, "never");
  auto result = stream_one(item("/gone.jpg"), http, cancel, sleeper);

  auto* failed = std::get_if<DlFailed>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->id, "52000000100");
  EXPECT_EQ(failed->reason, "attempt 3/3: HTTP status 404");
  EXPECT_EQ(host.requests.load(), 3);
  EXPECT_FALSE(fs::exists(dir / "anna-Trip" / "7_Harbour.jpg"));
  EXPECT_EQ(part_files(dir / "anna-Trip"), 0u);
}

TEST_F(StreamTest, BodyCutShortIsNeverRenamedIntoPlace) {
  // Content-Length promises 100000 bytes; the connection closes after 40000. The .part file of an
  // earlier version holds a complete-looking file and must not end up under the final name
  // either: downloads stream into files of their own, and leave it as it is.
  write_file(dir / "anna-Trip" / "7_Harbour.jpg.part", body_of(100000));
  host.server().Get("/short.jpg", [this](const httplib::Request&, httplib::Response& res) {
    ++host.requests;
    // The provider is called with offset 0 and sends 40000 bytes, then with offset 40000 and gives
    // up. The client has a 200 and part of a body, so only the missing length tells it that the
    // file is incomplete.
    res.set_content_provider(100000, "image/jpeg",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 40000) return false;  // drop the connection
                               std::string piece = body_of(40000);
                               return sink.write(piece.data(), piece.size());
                             });
  });
  auto result = stream_one(item("/short.jpg"), http, cancel, sleeper);

  auto* failed = std::get_if<DlFailed>(&result);
  ASSERT_NE(failed, nullptr);
  // A search limited to position 0 is a test for the beginning. What follows is the client's
  // wording, which is left open here.
  EXPECT_EQ(failed->reason.rfind("attempt 3/3: ", 0), 0u) << failed->reason;
  EXPECT_EQ(host.requests.load(), 3);
  EXPECT_FALSE(fs::exists(dir / "anna-Trip" / "7_Harbour.jpg"));
  EXPECT_EQ(read_file(dir / "anna-Trip" / "7_Harbour.jpg.part"), body_of(100000));
  // The one left is the planted file. The three attempts have removed their own.
  EXPECT_EQ(part_files(dir / "anna-Trip"), 1u);
}

// Links planted at the item's names (the saved file, the name downloads used to stream into, the
// sidecar) by whoever can write to the folder: the item is saved in files of its own, and
// nothing is written where the links point.
TEST_F(StreamTest, LinksAtTheItemsNamesAreReplacedAndWhatTheyPointToIsUntouched) {
  const std::string body = body_of(30000);
  failing_then_ok("/planted.jpg", 0, 200, body);
  Resolved r = item("/planted.jpg");
  fs::create_directories(r.folder_path);
  TempDir elsewhere;
  // The order matters below: index 2 is the sidecar, whose name is the final one with ".xmp"
  // added.
  const fs::path names[] = {r.final_path, r.temp_path, fs::path(r.final_path.string() + ".xmp")};
  for (size_t i = 0; i < std::size(names); ++i) {
    // One target per link, so a write through any link shows up and the failure message names the
    // link.
    write_file(elsewhere / std::to_string(i), "the person's file");
    fs::create_symlink(elsewhere / std::to_string(i), names[i]);
  }
  auto result = stream_one(r, http, cancel, sleeper);
  ASSERT_TRUE(std::holds_alternative<DlDone>(result));
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(read_file(elsewhere / std::to_string(i)), "the person's file") << names[i];
  // Reading follows links, so the right content alone would not prove that the link was replaced.
  EXPECT_FALSE(fs::is_symlink(r.final_path));
  EXPECT_EQ(read_file(r.final_path), body);
  EXPECT_FALSE(fs::is_symlink(names[2]));
  // The item sets no sidecar fields, yet a packet is written.
  EXPECT_NE(read_file(names[2]).find("x:xmpmeta"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(r.temp_path)) << "a name not written is left alone";
}

// A video whose host refuses renditions: which one lands, after how many requests at each.
TEST_F(StreamTest, ARefusedVideoRenditionGivesWayToTheNextOne) {
  struct Case {
    const char* name;
    // A path without an entry answers 200 from its first request, so a row only lists what goes
    // wrong.
    std::map<std::string, std::vector<int>> statuses;  // per path, one per request; then 200
    std::string saved_from;                            // empty: not saved
    std::string reason;                                // of a failed item
    std::map<std::string, int> requests;
    // Defaulted so that only the row that cancels has to mention it.
    bool cancel_on_refusal = false;
  } cases[] = {
      {"original missing: HD", {{"/orig", {404}}}, "/hd", "", {{"/orig", 1}, {"/hd", 1}}},
      {"original gone: HD", {{"/orig", {410}}}, "/hd", "", {{"/orig", 1}, {"/hd", 1}}},
      {"original and HD forbidden: Site",
       {{"/orig", {403, 403, 403}}, {"/hd", {403, 403, 403}}},
       "/site",
       "",
       {{"/orig", 3}, {"/hd", 3}, {"/site", 1}}},
      {"a 4xx that clears on a later attempt stays with the original",
       {{"/orig", {403, 429}}},
       "/orig",
       "",
       {{"/orig", 3}}},
      {"every rendition missing: the last status",
       {{"/orig", {404}}, {"/hd", {404}}, {"/site", {404, 404, 404}}},
       "",
       "attempt 3/3: HTTP status 404",
       {{"/orig", 1}, {"/hd", 1}, {"/site", 3}}},
      {"a busy host is not a refusal",
       {{"/orig", {503, 503, 503}}},
       "",
       "attempt 3/3: HTTP status 503",
       {{"/orig", 3}}},
      {"forbidden then busy is not a refusal",
       {{"/orig", {403, 503, 403}}},
       "",
       "attempt 3/3: HTTP status 403",
       {{"/orig", 3}}},
      {"cancelled between renditions", {{"/orig", {404}}}, "", "", {{"/orig", 1}}, true},
      // A host that is too busy for the original is as busy for any other rendition.
      {"busy on every attempt: never a smaller rendition",
       {{"/orig", {429, 429, 429}}},
       "",
       "attempt 3/3: HTTP status 429",
       {{"/orig", 3}}},
  };
  for (const auto& c : cases) {
    // Host, folder, flag and counters are made anew for each row, since the rows use the same
    // paths and file names.
    SCOPED_TRACE(c.name);
    TempDir local;
    MediaHost media;
    std::atomic<bool> flag{false};
    FakeSleeper waits;
    std::mutex mutex;
    std::map<std::string, int> seen;
    for (const std::string path : {"/orig", "/hd", "/site"}) {
      // The path is captured by value because the loop variable is gone before the first request.
      // The rest is captured by reference and outlives the download.
      media.server().Get(path, [&, path](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // The number of earlier requests for this path picks the status. With {403, 429} the first
        // two requests are refused and the third is past the list, so it gets the video: three
        // requests, saved from the original.
        const int n = seen[path]++;
        auto it = c.statuses.find(path);
        if (it != c.statuses.end() && n < static_cast<int>(it->second.size())) {
          res.status = it->second[n];
          // Raised while the refusal is being answered, so the flag is already set when the
          // download would turn to the next rendition.
          if (c.cancel_on_refusal) flag = true;
          return;
        }
        // The body names its path, so the saved file itself tells which rendition landed.
        res.set_content("video from " + path, "video/mp4");
      });
    }
    Resolved r = item("/orig");
    r.source = media.url("/orig");
    r.label = "Video Original";
    // Tried in this order after the source, and only after a refusal.
    r.fallbacks = {{"HD MP4", media.url("/hd")}, {"Site MP4", media.url("/site")}};
    r.extension = "mp4";
    r.folder_path = local.path() / "clips";
    r.final_path = r.folder_path / "1_Clip.mp4";
    r.temp_path = r.folder_path / "1_Clip.mp4.part";

    // The note about a smaller rendition goes to stderr. It is read before the stream is put back,
    // and put back before the checks so that later output is not swallowed.
    tessary::testing::StderrToFile captured;
    DlResult result = stream_one(r, http, flag, waits);
    const std::string note = captured.text();
    captured.restore();

    // A path gets an entry only when it is asked for, so comparing whole maps also proves which
    // renditions were never tried. With {"/orig", 3} expected, a single request to /hd fails the
    // row.
    EXPECT_EQ(seen, c.requests);
    if (!c.saved_from.empty()) {
      auto* done = std::get_if<DlDone>(&result);
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(read_file(r.final_path), "video from " + c.saved_from);
      EXPECT_EQ(done->file, "1_Clip.mp4");
      if (c.saved_from == "/orig") {
        // The version follows the file that was saved: the item's own belongs to its original, so
        // a fallback gets the one derived from its own address. The original is also saved without
        // a note.
        EXPECT_EQ(done->version, r.version);
        EXPECT_EQ(note, "");
      } else {
        EXPECT_EQ(done->version, version_from_url(media.url(c.saved_from)));
        EXPECT_NE(note.find("[video] 52000000100: Video Original refused by the host, saved "),
                  std::string::npos)
            << note;
      }
    } else if (c.cancel_on_refusal) {
      // A cancel wins over the refusal: the result is neither a failure nor the next rendition.
      EXPECT_TRUE(std::holds_alternative<DlCancelled>(result));
    } else {
      auto* failed = std::get_if<DlFailed>(&result);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->reason, c.reason);
    }
    if (c.saved_from.empty()) {
      EXPECT_FALSE(fs::exists(r.final_path));
    }
    EXPECT_EQ(part_files(r.folder_path), 0u);
  }
}

// A busy host (429, 503) that says when to come back with Retry-After is asked again then, at
// most three minutes later and a few times per address, without using up an attempt; other
// answers keep the three attempts and their waits of 500 and 1000 ms.
TEST_F(StreamTest, ABusyHostIsAskedAgainWhenItSaysWithoutUsingAnAttempt) {
  struct Reply {
    // The status and header of one answer, in the order the requests come in.
    int status;
    const char* retry_after;  // nullptr: no header
  };
  struct Case {
    const char* name;
    // Without `forever` the photo follows the last reply, so a saved row needs one request more
    // than it has replies.
    std::vector<Reply> replies;  // then 200, or the last reply again with `forever`
    bool forever;
    int requests;
    // The sum of all waits, both those the host asked for and those between attempts.
    std::chrono::milliseconds waited;
    std::string reason;  // of a failed item; empty: saved
  } cases[] = {
      {"429 asking for seconds", {{429, "2"}}, false, 2, 2000ms, ""},
      {"503 three times asking for a second",
       {{503, "1"}, {503, "1"}, {503, "1"}},
       false,
       4,
       3000ms,
       ""},
      {"a date far ahead waits three minutes",
       {{429, "Fri, 31 Dec 2100 23:59:59 GMT"}},
       false,
       2,
       180000ms,
       ""},
      {"a date already past asks again at once",
       {{503, "Sun, 06 Nov 1994 08:49:37 GMT"}},
       false,
       2,
       0ms,
       ""},
      {"zero seconds", {{429, "0"}, {429, "0"}}, false, 3, 0ms, ""},
      {"no header: an attempt like any other", {{429, nullptr}}, false, 2, 500ms, ""},
      {"a value that is neither: an attempt like any other", {{429, "soon"}}, false, 2, 500ms, ""},
      {"a 404 with Retry-After is a refusal",
       {{404, "1"}},
       true,
       3,
       1500ms,
       "attempt 3/3: HTTP status 404"},
      {"always busy: five waits as asked, then the three attempts",
       {{429, "1"}},
       true,
       8,
       6500ms,
       "attempt 3/3: HTTP status 429"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    MediaHost media;
    FakeSleeper waits;
    std::atomic<int> seen{0};
    media.server().Get("/busy.jpg", [&](const httplib::Request&, httplib::Response& res) {
      // The value before the increment, so the first request reads index 0.
      const size_t n = static_cast<size_t>(seen++);
      if (n < c.replies.size() || c.forever) {
        // Clamped to the last entry, so with `forever` a single reply answers every request.
        const Reply& r = c.replies[std::min(n, c.replies.size() - 1)];
        res.status = r.status;
        if (r.retry_after != nullptr) res.set_header("Retry-After", r.retry_after);
        res.set_content("{\"stat\":\"busy\"}", "application/json");
        return;
      }
      res.set_content("photo", "image/jpeg");
    });
    Resolved r = item("/busy.jpg");
    r.source = media.url("/busy.jpg");
    r.folder_path = local.path() / "anna-Trip";
    r.final_path = r.folder_path / "7_Harbour.jpg";
    r.temp_path = r.folder_path / "7_Harbour.jpg.part";

    DlResult result = stream_one(r, http, cancel, waits);

    // In the always busy row five requests are followed by a wait the host asked for and do not
    // count as attempts. Then come the three attempts, which makes 8.
    EXPECT_EQ(seen.load(), c.requests);
    std::chrono::milliseconds total{0};
    for (auto w : waits.waits()) {
      EXPECT_LE(w, 100ms) << "waits are sliced so that a cancel is seen";
      total += w;
    }
    // The always busy row adds up to 5 x 1000 + 500 + 1000 = 6500 ms. The 404 row has only 500 +
    // 1000, because its header is not followed, and the date in 2100 is held to 180000 ms.
    EXPECT_EQ(total, c.waited);
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<DlDone>(result));
      EXPECT_EQ(read_file(r.final_path), "photo");
    } else {
      auto* failed = std::get_if<DlFailed>(&result);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->reason, c.reason);
      EXPECT_FALSE(fs::exists(r.final_path));
    }
    EXPECT_EQ(part_files(r.folder_path), 0u);
  }
}

// Media comes from web hosts only: an address of any other scheme, in the chosen size or in a
// video's fallbacks, fails the item before anything is asked for or written.
TEST_F(StreamTest, OnlyWebAddressesAreFetched) {
  std::atomic<int> seen{0};
  host.server().Get("/ok.jpg", [&](const httplib::Request&, httplib::Response& res) {
    ++seen;
    res.set_content("photo", "image/jpeg");
  });
  // Taking the fixed beginning off the address leaves the port alone, so rows can put other
  // schemes in front of a port that does listen. A wrongly accepted address could then reach the
  // handler and be counted.
  const std::string port = host.url("").substr(std::string("http://127.0.0.1:").size());
  struct Case {
    // The reason quotes the scheme as it was written, capitals included, and quotes none when the
    // address has none.
    std::string source;
    std::string fallback;  // a video's next rendition; empty: none
    std::string reason;    // empty: saved
  } cases[] = {
      {"file:///etc/hostname", "", "the media address is not a web address (file:)"},
      {"FILE:///etc/hostname", "", "the media address is not a web address (FILE:)"},
      {"ftp://127.0.0.1:" + port + "/ok.jpg", "", "the media address is not a web address (ftp:)"},
      {"gopher://127.0.0.1:" + port + "/ok.jpg", "",
       "the media address is not a web address (gopher:)"},
      {"data:image/jpeg;base64,/9j/4AAQ", "", "the media address is not a web address (data:)"},
      {"httpx://127.0.0.1:" + port + "/ok.jpg", "",
       "the media address is not a web address (httpx:)"},
      {"http:127.0.0.1/ok.jpg", "", "the media address is not a web address (http:)"},
      {"//127.0.0.1:" + port + "/ok.jpg", "", "the media address is not a web address"},
      {"", "", "the media address is not a web address"},
      {host.url("/ok.jpg"), "file:///etc/passwd", "the media address is not a web address (file:)"},
      // The scheme is a web one in any case.
      {"HTTP://127.0.0.1:" + port + "/ok.jpg", "", ""},
      {"Http://127.0.0.1:" + port + "/ok.jpg", host.url("/ok.jpg"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " then " + c.fallback);
    TempDir local;
    // The host is shared by all rows here, so its count starts again for each.
    seen = 0;
    Resolved r = item("/ok.jpg");
    r.source = c.source;
    // Rows without a fallback keep the list empty, like an ordinary photo.
    if (!c.fallback.empty()) r.fallbacks = {{"HD MP4", c.fallback}};
    r.folder_path = local.path() / "anna-Trip";
    r.final_path = r.folder_path / "1_a.jpg";
    r.temp_path = r.folder_path / "1_a.jpg.part";

    DlResult result = stream_one(r, http, cancel, sleeper);

    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<DlDone>(result));
      EXPECT_EQ(read_file(r.final_path), "photo");
      // One request even for the row with a valid fallback, since the first address already
      // delivers.
      EXPECT_EQ(seen.load(), 1);
    } else {
      auto* failed = std::get_if<DlFailed>(&result);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->reason, c.reason);
      // This also holds for the row whose source is fine and only the fallback is not: all
      // addresses are checked before the first request, not when their turn comes.
      EXPECT_EQ(seen.load(), 0);
      EXPECT_FALSE(fs::exists(r.folder_path)) << "nothing is written, not even the folder";
    }
  }
}

// Every saved file gets the date taken as its modification time, and a sidecar whenever its
// name fits: a long title's temporary file never stands in the way.
TEST_F(StreamTest, LongNamesKeepTheirSidecarAndEveryFileItsDate) {
  host.server().Get("/p.jpg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("photo", "image/jpeg");
  });
  std::string accents;
  // Each accent is two bytes in UTF-8, so this is 600 bytes from 300 letters. A limit counted in
  // letters would let through a name far beyond the 255 bytes a file name usually may have.
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string file;
    // Written out by hand so that the table is checked too, before anything is downloaded.
    size_t bytes;  // of the file name
    bool sidecar;
  } cases[] = {
      {file_name(base_name(1, accents), "/p.jpg", false), 248, true},
      {file_name(base_name(1, std::string(400, 'a')), "/p.jpeg", false), 250, true},
      {std::string(247, 'b') + ".jpg", 251, true},  // the sidecar's name is 255 bytes
      {std::string(248, 'c') + ".jpg", 252, false},
      {std::string(251, 'd') + ".jpg", 255, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The rows past the first two sit around the limit: 251 + 4 bytes for ".xmp" is 255 and fits,
    // 252 + 4 is 256 and does not. A name of another length would test nothing of this.
    ASSERT_EQ(c.file.size(), c.bytes);
    TempDir local;
    Resolved r = item("/p.jpg");
    r.folder_path = local.path() / "anna-Trip";
    r.final_path = r.folder_path / c.file;
    r.temp_path = r.folder_path / "p.part";
    r.sidecar.title = "A long one";
    r.sidecar.date_taken = "2019-05-04 12:34:56";

    tessary::testing::StderrToFile captured;
    DlResult result = stream_one(r, http, cancel, sleeper);
    const std::string note = captured.text();
    captured.restore();

    // A sidecar that cannot be written does not fail the item: the media file is saved all the
    // same.
    ASSERT_TRUE(std::holds_alternative<DlDone>(result));
    struct stat st {};
    ASSERT_EQ(::stat(r.final_path.c_str(), &st), 0);
    // The UTC seconds of the date set above. This holds in the rows without a sidecar as well, so
    // the date does not depend on the sidecar being written.
    EXPECT_EQ(st.st_mtime, std::time_t{1556973296});
    std::error_code ec;  // a name too long for the file system is simply not there
    EXPECT_EQ(fs::exists(sidecar_path(r.final_path), ec), c.sidecar);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(r.folder_path))
      names.push_back(e.path().filename().string());
    // The media file and its sidecar, or the media file alone.
    EXPECT_EQ(names.size(), c.sidecar ? 2u : 1u) << "no temporary file is left";
    if (c.sidecar) {
      EXPECT_EQ(note, "");
    } else {
      // Said once, and about the sidecar's name.
      EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;
      EXPECT_NE(note.find("could not write the sidecar of "), std::string::npos) << note;
      EXPECT_NE(note.find("its name would be longer than 255 bytes"), std::string::npos) << note;
    }
  }
}

TEST_F(StreamTest, CancelWhileTheBodyArrivesInAnyAttemptRemovesThePartFile) {
  // The cancel has to work the same in the first attempt and in those that follow failures, so the
  // host answers 500 until the attempt in question.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("cancelled in attempt " + std::to_string(attempt));
    TempDir local;
    MediaHost media;
    std::atomic<bool> flag{false};
    FakeSleeper waits;
    const std::string path = "/held" + std::to_string(attempt) + ".mp4";
    media.server().Get(path, [&media, attempt](const httplib::Request&, httplib::Response& res) {
      // For attempt 3 the requests counted 1 and 2 fail, and the third gets the held body.
      if (++media.requests < attempt) {
        res.status = 500;
        return;
      }
      // The first 64 KiB at once, the rest only after the test has cancelled.
      res.set_content_provider(1 << 22, "video/mp4",
                               [&media](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Only the first piece passes without the gate. The declared 4
                                 // MiB are 64 such pieces, so the download cannot be complete when
                                 // the flag is set.
                                 if (offset > 0) media.wait_gate();
                                 std::string piece = body_of(1 << 16);
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    Resolved r = item(path);
    r.source = media.url(path);
    r.folder_path = local.path() / "clips";
    r.final_path = r.folder_path / "1_Clip.mp4";
    r.temp_path = r.folder_path / "1_Clip.mp4.part";

    // Starts as a failure so that a result never assigned cannot pass for a cancelled one.
    DlResult result = DlFailed{};
    std::thread worker([&] { result = stream_one(r, http, flag, waits); });
    // Waits until bytes have reached the disk. An earlier cancel could be seen before the attempt
    // and would not test the removal of a half-written file.
    ASSERT_TRUE(wait_for([&] {
      uintmax_t largest = 0;
      return part_files(r.folder_path, &largest) == 1 && largest > 0;
    }));
    // The flag goes up before the gate opens: the other way round, more of the body could arrive
    // and the cancel might come too late.
    flag = true;
    media.release();
    // The worker writes `result`, so it is read only after the join.
    worker.join();

    EXPECT_TRUE(std::holds_alternative<DlCancelled>(result));
    // No further attempt starts after the cancel, though attempts 1 and 2 would have had one left.
    EXPECT_EQ(media.requests.load(), attempt);
    // Nothing resumes from it: the half-received body goes with the attempt.
    EXPECT_EQ(part_files(r.folder_path), 0u);
    EXPECT_FALSE(fs::exists(r.final_path));
  }
}

// Sets the flag on its n-th sleep.
class CancellingSleeper final : public platform::Sleeper {
 public:
  CancellingSleeper(std::atomic<bool>& flag, int at) : flag_(flag), at_(at) {}
  // Returns without sleeping, so the moment of the cancel is given by the number of slices and not
  // by the clock.
  void sleep_for(std::chrono::milliseconds) override {
    // Equality raises the flag once. The counter goes on, so a sleep after the cancel would show
    // in it.
    if (++count == at_) flag_ = true;
  }
  int count = 0;

 private:
  // A reference to the test's own flag, the one stream_one is given, which must outlive the
  // sleeper.
  std::atomic<bool>& flag_;
  int at_;
};

TEST_F(StreamTest, CancelBeforeTheFirstAttemptOrDuringAWaitFetchesNothingMore) {
  // More failures than any run here can use up, so the late body is never served.
  failing_then_ok("/busy.jpg", 5, 503, "late");

  cancel = true;
  EXPECT_TRUE(
      std::holds_alternative<DlCancelled>(stream_one(item("/busy.jpg"), http, cancel, sleeper)));
  // A flag that is already set is seen before the first request, not only in the waits.
  EXPECT_EQ(host.requests.load(), 0);

  // The flag set during the third 100 ms slice before attempt 2 is seen before the fourth.
  cancel = false;
  CancellingSleeper cancelling(cancel, 3);
  EXPECT_TRUE(
      std::holds_alternative<DlCancelled>(stream_one(item("/busy.jpg"), http, cancel, cancelling)));
  // The wait before attempt 2 has five slices. Stopping at 3 shows that the flag is checked
  // between slices and not only after the whole wait.
  EXPECT_EQ(cancelling.count, 3);
  // The one request is the second call's first attempt, since the first call made none.
  EXPECT_EQ(host.requests.load(), 1);
  EXPECT_FALSE(fs::exists(dir / "anna-Trip" / "7_Harbour.jpg"));
}

// The fingerprint is taken on the way to the disk: it is that of the saved file as `sha256sum`
// reads it, of the attempt that succeeded only (not of the one cut short before it), over a body
// that arrives in many pieces.
TEST_F(StreamTest, TheFingerprintIsThatOfTheSavedFile) {
  // 3 MiB, which the provider hands out in 48 pieces of 64 KiB.
  const std::string body = body_of(3 << 20);
  host.server().Get("/big.jpg", [this, body](const httplib::Request&, httplib::Response& res) {
    // Only the first request is cut.
    const bool cut = ++host.requests == 1;
    res.set_content_provider(body.size(), "image/jpeg",
                             [cut, body](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first attempt gets the pieces at offsets 0 and 65536 and is
                               // dropped at 131072. Those bytes are a true beginning of the file,
                               // so a hash carried over into the second attempt would be wrong
                               // although the file on disk is right.
                               if (cut && offset >= 100000) return false;
                               const size_t n = std::min<size_t>(65536, body.size() - offset);
                               return sink.write(body.data() + offset, n);
                             });
  });
  auto result = stream_one(item("/big.jpg"), http, cancel, sleeper);
  auto* done = std::get_if<DlDone>(&result);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(host.requests.load(), 2);
  ASSERT_TRUE(done->sha256.has_value());
  // Computed from the file on disk, independently of the hash taken while streaming.
  EXPECT_EQ(*done->sha256, tessary::testing::sha256_of(dir / "anna-Trip" / "7_Harbour.jpg"));

  // The counter already stands at 2, which does not matter with no failures asked for. This item
  // has the same final name and takes the place of the big one.
  failing_then_ok("/empty.jpg", 0, 200, "");
  result = stream_one(item("/empty.jpg"), http, cancel, sleeper);
  ASSERT_TRUE(std::holds_alternative<DlDone>(result));
  // An empty body has a fingerprint as well: the field is filled, not left out, even though no
  // piece ever arrived.
  EXPECT_EQ(std::get<DlDone>(result).sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(StreamTest, ReplacesAFileOfTheSameName) {
  write_file(dir / "anna-Trip" / "7_Harbour.jpg", "old content the skip test did not recognise");
  failing_then_ok("/new.jpg", 0, 200, "new content");
  auto result = stream_one(item("/new.jpg"), http, cancel, sleeper);
  ASSERT_TRUE(std::holds_alternative<DlDone>(result));
  // The new content has to stand there alone. It is shorter than the old, so writing over the file
  // without truncating it would leave the old tail.
  EXPECT_EQ(read_file(dir / "anna-Trip" / "7_Harbour.jpg"), "new content");
}

TEST_F(StreamTest, RedirectedMediaLandsAndARedirectWithoutAnAddressNeverDoes) {
  host.server().Get("/play/orig/ab12", [](const httplib::Request&, httplib::Response& res) {
    // The redirect is followed within the same download. The saved name comes from the item, so
    // the file is still 7_Harbour.jpg although the final address ends in .mp4.
    res.set_redirect("/video/ab12.mp4");
  });
  host.server().Get("/video/ab12.mp4", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(body_of(5000), "video/mp4");
  });
  ASSERT_TRUE(
      std::holds_alternative<DlDone>(stream_one(item("/play/orig/ab12"), http, cancel, sleeper)));
  EXPECT_EQ(read_file(dir / "anna-Trip" / "7_Harbour.jpg"), body_of(5000));

  // Cleared so that the last check is about the second download and not about this file.
  fs::remove(dir / "anna-Trip" / "7_Harbour.jpg");
  host.server().Get("/choices.jpg", [this](const httplib::Request&, httplib::Response& res) {
    ++host.requests;
    // A 300 without a Location gives the client nowhere to go. It is in the 3xx range but must
    // count as a failed attempt, otherwise the page would be saved as if it were the photo.
    res.status = 300;
    res.set_content("<html>pick one</html>", "text/html");
  });
  auto result = stream_one(item("/choices.jpg"), http, cancel, sleeper);
  auto* failed = std::get_if<DlFailed>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "attempt 3/3: HTTP status 300");
  EXPECT_EQ(host.requests.load(), 3);
  EXPECT_FALSE(fs::exists(dir / "anna-Trip" / "7_Harbour.jpg"));
}

TEST_F(StreamTest, EmptyBodyIsSavedAsAnEmptyFile) {
  // Zero bytes with a 200 are a complete answer, unlike a body shorter than its declared length,
  // so the item is done on the first attempt.
  failing_then_ok("/empty.jpg", 0, 200, "");
  auto result = stream_one(item("/empty.jpg"), http, cancel, sleeper);
  ASSERT_TRUE(std::holds_alternative<DlDone>(result));
  EXPECT_TRUE(fs::exists(dir / "anna-Trip" / "7_Harbour.jpg"));
  EXPECT_EQ(fs::file_size(dir / "anna-Trip" / "7_Harbour.jpg"), 0u);
}

TEST_F(StreamTest, FolderThatCannotBeCreatedFailsWithoutARequest) {
  // A regular file has the folder's name, so creating the folder cannot succeed however often it
  // is tried.
  write_file(dir / "anna-Trip", "a file where the folder should be");
  failing_then_ok("/x.jpg", 0, 200, "data");
  auto result = stream_one(item("/x.jpg"), http, cancel, sleeper);
  auto* failed = std::get_if<DlFailed>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->reason.find("os error"), std::string::npos) << failed->reason;
  // The folder is made before the first attempt. The failure therefore carries no attempt number,
  // and the host is never asked.
  EXPECT_EQ(failed->reason.find("attempt"), std::string::npos) << "no retry: " << failed->reason;
  EXPECT_EQ(host.requests.load(), 0);
}

TEST_F(StreamTest, UnreachableHostFailsWithTheClientsDescription) {
  Resolved r = item("/x.jpg");
  r.source = "http://127.0.0.1:9/x.jpg";  // discard port: nothing listens
  auto result = stream_one(r, http, cancel, sleeper);
  auto* failed = std::get_if<DlFailed>(&result);
  ASSERT_NE(failed, nullptr);
  // No answer at all is retried like a bad status, so the last of three attempts is reported.
  EXPECT_EQ(failed->reason.rfind("attempt 3/3: ", 0), 0u) << failed->reason;
  // Something must follow the prefix: the client's own description, whose wording depends on the
  // library and is not compared.
  EXPECT_GT(failed->reason.size(), std::string("attempt 3/3: ").size());
  EXPECT_EQ(part_files(r.folder_path), 0u);
}

}  // namespace
