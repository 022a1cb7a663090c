// The local commands: settings, terms acceptance, session restore and logout, the pending job and
// the desktop integration commands, with their files checked byte for byte.

#include <sys/stat.h>

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "download/pending_job.hpp"
#include "download/records.hpp"
#include "settings/settings.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"

using namespace tessary;
using tessary::testing::invoke;
using tessary::testing::read_file;
using tessary::testing::TestApp;
using tessary::testing::write_file;

namespace {

class LocalCommands : public ::testing::Test {
 protected:
  TestApp t;
  // Built from t.app, so it has to be declared after t: members are initialised in the order of
  // their declaration.
  app::CommandTable table{t.app};
  std::filesystem::path file(const std::string& name) { return t.config_dir() / name; }
  // Runs a command that is expected to succeed and returns its value. Rejection and failure are
  // checked separately, since invoke reports them in different fields. The checks do not stop the
  // test, so after a failure the caller goes on with whatever value came back.
  OrderedJson ok(const std::string& name, const Json& args = Json::object()) {
    auto a = invoke(table, name, args);
    EXPECT_FALSE(a.rejected) << a.rejection;
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    return a.value;
  }
};

TEST_F(LocalCommands, SettingsFileIsPrettyInFixedOrderWithoutTrailingNewline) {
  ok("set_last_dir", {{"dir", "/home/me/Backups"}});
  ok("add_recent_user", {{"user", {{"nsid", "1@N00"}, {"username", "ann"}, {"realname", ""}}}});
  ok("add_recent_search", {{"query", "harbour"}});
  // The whole text is compared, so indentation, member order and the missing newline at the end
  // are all part of the format. An empty realname is written as "" and not left out.
  EXPECT_EQ(read_file(file("settings.json")),
            "{\n"
            "  \"last_download_dir\": \"/home/me/Backups\",\n"
            "  \"recent_users\": [\n"
            "    {\n"
            "      \"nsid\": \"1@N00\",\n"
            "      \"username\": \"ann\",\n"
            "      \"realname\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"recent_searches\": [\n"
            "    \"harbour\"\n"
            "  ]\n"
            "}");
}

TEST_F(LocalCommands, RecentSearchesAreTrimmedDeduplicatedCaseSensitiveAndCappedAtSix) {
  // The trimmed characters include the tab and U+3000, the ideographic space, so trimming goes
  // beyond ASCII blanks.
  EXPECT_EQ(ok("add_recent_search", {{"query", " \t harbour\u3000 "}}), OrderedJson({"harbour"}));
  EXPECT_EQ(ok("add_recent_search", {{"query", "Harbour"}}), OrderedJson({"Harbour", "harbour"}));
  // Searching again for a known text moves it to the front instead of adding a second entry.
  EXPECT_EQ(ok("add_recent_search", {{"query", "harbour"}}), OrderedJson({"harbour", "Harbour"}));
  // Five new entries in front of "harbour" and "Harbour" make seven, one over the limit of six, so
  // the oldest, "Harbour", drops out.
  for (std::string q : {"a", "b", "c", "d", "e"}) ok("add_recent_search", {{"query", q}});
  EXPECT_EQ(ok("get_recent_searches"), OrderedJson({"e", "d", "c", "b", "a", "harbour"}));
}

TEST_F(LocalCommands, BlankSearchAnswersTheListAndWritesNothing) {
  EXPECT_EQ(ok("add_recent_search", {{"query", "   "}}), OrderedJson::array());
  // The blank search must not even create the file, which is why this is checked before the first
  // real search.
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
  ok("add_recent_search", {{"query", "x"}});
  std::string before = read_file(file("settings.json"));
  // A line break alone counts as blank too. The answer is the present list, and the file keeps its
  // exact bytes.
  EXPECT_EQ(ok("add_recent_search", {{"query", "\n"}}), OrderedJson({"x"}));
  EXPECT_EQ(read_file(file("settings.json")), before);
}

TEST_F(LocalCommands, RecentUsersReplaceByNsidAndKeepThree) {
  auto user = [](const std::string& nsid, const std::string& name) {
    return Json{{"user", {{"nsid", nsid}, {"username", name}, {"realname", "R " + name}}}};
  };
  ok("add_recent_user", user("1", "one"));
  ok("add_recent_user", user("2", "two"));
  // The same nsid under a new name: the old entry is replaced and the user moves to the front,
  // giving 1, 2 instead of three entries.
  auto list = ok("add_recent_user", user("1", "renamed"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["username"], "renamed");
  EXPECT_EQ(list[1]["nsid"], "2");
  ok("add_recent_user", user("3", "three"));
  // After user 3 the list is 3, 1, 2. Adding 4 pushes out the last one, so 4, 3, 1 remain; user 1
  // outlives user 2 because it was added again.
  list = ok("add_recent_user", user("4", "four"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["nsid"], "4");
  EXPECT_EQ(list[2]["nsid"], "1");
  EXPECT_EQ(ok("get_recent_users"), list);
}

TEST_F(LocalCommands, EmptyDirIsStoredAsEmptyNotNull) {
  // Null means that no folder was ever set. An empty string is a value of its own and must come
  // back as one.
  EXPECT_TRUE(ok("get_last_dir").is_null());
  ok("set_last_dir", {{"dir", ""}});
  EXPECT_EQ(ok("get_last_dir"), "");
}

TEST_F(LocalCommands, MalformedSettingsCountAsAbsentAsAWhole) {
  // A recent user without "realname" spoils the whole file; the next change writes only itself.
  write_file(file("settings.json"),
             R"({"last_download_dir":"/keep?","recent_users":[{"nsid":"1","username":"u"}],)"
             R"("recent_searches":["old"]})");
  // The folder in the file is valid by itself, yet it is not used: one bad entry makes the whole
  // file count as absent.
  EXPECT_TRUE(ok("get_last_dir").is_null());
  EXPECT_EQ(ok("get_recent_users"), OrderedJson::array());
  EXPECT_EQ(ok("add_recent_search", {{"query", "new"}}), OrderedJson({"new"}));
  // Still null after a successful change, so the unreadable file was replaced and its folder was
  // not carried over.
  EXPECT_TRUE(ok("get_last_dir").is_null());

  // One sample for each way to be wrong: text that is not JSON, a top level that is not an object,
  // and a wrong type for the folder, for a list entry and for a list.
  for (const char* bad : {"not json", "[]", R"({"last_download_dir": 5})",
                          R"({"recent_searches": [1]})", R"({"recent_users": {}})"}) {
    write_file(file("settings.json"), bad);
    EXPECT_EQ(ok("get_recent_searches"), OrderedJson::array()) << bad;
  }
  // Unknown members are ignored.
  write_file(file("settings.json"), R"({"last_download_dir":"/d","theme":"dark"})");
  EXPECT_EQ(ok("get_last_dir"), "/d");
}

TEST_F(LocalCommands, ChangingCommandsReportAnUnwritableDirectory) {
  // The configuration directory's parent is a regular file: it cannot be created.
  write_file(t.dir / "blocker", "x");
  // A copy of the app in which the configuration directory alone is exchanged, so the fixture's
  // own table keeps working on the good one.
  app::App broken = t.app;
  broken.config = platform::ConfigDir(t.dir / "blocker" / "config");
  app::CommandTable table2(broken);
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"set_last_dir", {{"dir", "/x"}}},
                                                 {"add_recent_search", {{"query", "q"}}},
                                                 {"accept_tos", {{"version", "2026-06-29"}}}}) {
    auto a = invoke(table2, name, args);
    EXPECT_FALSE(a.ok) << name;
    // Checks that there is some message and leaves its wording open, as that comes from the
    // failing system call.
    EXPECT_FALSE(a.error.empty()) << name;
  }
  // Readers never fail.
  EXPECT_TRUE(invoke(table2, "get_last_dir").ok);
  EXPECT_TRUE(invoke(table2, "get_consent").ok);
}

TEST_F(LocalCommands, ConsentIsReplacedWholeThroughATemporaryFile) {
  EXPECT_TRUE(ok("get_consent").is_null());
  // Taken before the call to give a lower bound for accepted_at.
  auto before = std::chrono::system_clock::now();
  ok("accept_tos", {{"version", "2026-01-01"}});
  ok("accept_tos", {{"version", "2026-06-29"}});
  EXPECT_EQ(ok("get_consent"), "2026-06-29");
  // Counts the directory's entries. A temporary file left behind by either of the two writes would
  // make it more than one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.config_dir()), {}), 1)
      << "only consent.json is left, no temporary file";
  auto j = Json::parse(read_file(file("consent.json")));
  auto at = j["accepted_at"].get<int64_t>();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // Both sides are whole seconds since 1970. The earlier time is rounded down, so acceptance
  // within the same second gives equality; the 5 s above it leave room for a slow machine.
  EXPECT_GE(at, secs);
  EXPECT_LE(at, secs + 5);
  EXPECT_EQ(
      read_file(file("consent.json")),
      "{\n  \"tos_version\": \"2026-06-29\",\n  \"accepted_at\": " + std::to_string(at) + "\n}");
  write_file(file("consent.json"), "{not json");
  // A damaged consent file reads as no consent given, not as an error.
  EXPECT_TRUE(ok("get_consent").is_null());

  // A disk that fills up while the new consent is written: the old file stays, the error is the
  // system's, and the partial temporary file is removed.
  write_file(file("consent.json"), "{\n  \"tos_version\": \"v0\",\n  \"accepted_at\": 1\n}");
  {
    // Ten bytes are fewer than the new consent needs, so the write fails part of the way. The
    // limit is confined to this block so that it is lifted before the checks below.
    tessary::testing::FileSizeLimit full(10);
    auto a = invoke(table, "accept_tos", {{"version", "v1"}});
    EXPECT_EQ(a.error, "File too large (os error 27)");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.config_dir()), {}), 1);
  EXPECT_EQ(ok("get_consent"), "v0");
}

TEST_F(LocalCommands, ConcurrentSettingsChangesLoseNothing) {
  // tessary-headless runs immediate commands on many threads at once: changes made side by side
  // all land, and settings.json is never seen half-written.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every round starts without a settings file, so its creation is part of the race too.
    ASSERT_TRUE(settings::clear(t.app.config).ok());
    std::vector<std::function<void()>> changes;
    // Stays one below the limit: with six allowed, five searches are added. None may be pushed out
    // by the cap, or a missing entry would no longer prove a lost change.
    for (size_t i = 0; i + 1 < settings::kMaxRecentSearches; ++i)
      changes.push_back([&, i] { ok("add_recent_search", {{"query", "q" + std::to_string(i)}}); });
    changes.push_back([&] { ok("set_last_dir", {{"dir", "/d"}}); });
    changes.push_back([&] {
      ok("add_recent_user", {{"user", {{"nsid", "1"}, {"username", "u"}, {"realname", ""}}}});
    });
    // The count must equal the number of threads started below. With a larger one they would wait
    // for ever.
    std::latch start(static_cast<std::ptrdiff_t>(changes.size()));
    std::vector<std::thread> threads;
    // The threads hold references to elements of changes, so the vector must not grow from here
    // on; it is complete before the first thread starts.
    for (auto& change : changes)
      threads.emplace_back([&start, &change] {
        // Holds each thread until the last one has arrived, so that the changes begin as close
        // together as possible.
        start.arrive_and_wait();
        change();
      });
    for (auto& th : threads) th.join();
    auto searches = ok("get_recent_searches");
    // Checks the number and not the order, which depends on which thread came first.
    EXPECT_EQ(searches.size(), settings::kMaxRecentSearches - 1) << searches.dump();
    EXPECT_EQ(ok("get_last_dir"), "/d");
    EXPECT_EQ(ok("get_recent_users").size(), 1u);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.config_dir()), {}), 1)
      << "only settings.json is left, no temporary file";
}

// ---- Session ----

const keychain::Session kSession{"tok", "sec", "12@N01", "ann", "", "bearer", "refresh"};

TEST_F(LocalCommands, RestoreSessionReadsTheStoreOnceAndNeverLeaksTokens) {
  ASSERT_TRUE(keychain::save(t.credentials, kSession).ok());
  // Sets the counter back, so that what is counted below is reads made by the two commands.
  t.credentials.reads = 0;
  auto first = ok("restore_session");
  auto second = ok("restore_session");
  EXPECT_EQ(first, second);
  // The second call was answered from memory, without asking the store again.
  EXPECT_EQ(t.credentials.reads.load(), 1);
  // Comparing the whole text shows that none of the four token fields is present, which a search
  // for single names could miss.
  EXPECT_EQ(jsonu::dump_compact(first), R"({"user_nsid":"12@N01","username":"ann","fullname":""})");
}

TEST_F(LocalCommands, StoredSessionFormAndTolerance) {
  EXPECT_EQ(keychain::to_stored(kSession),
            R"({"token":"tok","token_secret":"sec","user_nsid":"12@N01","username":"ann",)"
            R"("fullname":"","access_token":"bearer","refresh_token":"refresh"})");
  struct Case {
    std::string stored;
    bool loads;
  };
  // The five older members are required and must have the right type: a missing or null fullname
  // makes the session unreadable. The access and refresh tokens may be absent, and unknown members
  // are tolerated.
  const std::vector<Case> cases = {
      {R"({"token":"t","token_secret":"s","user_nsid":"n","username":"u","fullname":"f"})", true},
      {R"({"token":"t","token_secret":"s","user_nsid":"n","username":"u","fullname":"f","x":1})",
       true},
      {R"({"token":"t","token_secret":"s","user_nsid":"n","username":"u"})", false},
      {R"({"token":"t","token_secret":"s","user_nsid":"n","username":"u","fullname":null})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // Puts the text into the store directly, because save() could not produce these damaged forms.
    t.credentials.items[{keychain::kService, keychain::kAccount}] = c.stored;
    auto s = keychain::load(t.credentials);
    EXPECT_EQ(s.has_value(), c.loads) << c.stored;
    if (s && c.loads) {
      EXPECT_EQ(s->access_token, "");
      // The extra member is dropped at the next save.
      EXPECT_EQ(keychain::to_stored(*s).find("\"x\""), std::string::npos);
    }
  }
  t.credentials.failure = "no secret service";
  EXPECT_FALSE(keychain::load(t.credentials).has_value());
}

TEST_F(LocalCommands, LogoutForgetsSessionJobAndSettingsButNotConsent) {
  ASSERT_TRUE(keychain::save(t.credentials, kSession).ok());
  // Brings the session into memory, so that logout has both the stored and the remembered copy to
  // forget.
  ok("restore_session");
  ok("set_last_dir", {{"dir", "/d"}});
  ok("accept_tos", {{"version", "v1"}});
  write_file(file("pending_job.json"), R"({"albums":[],"size":"Original","dest_dir":"/d"})");

  EXPECT_TRUE(ok("logout").is_null());
  // Null here covers both places: neither the remembered session nor the store supplies one any
  // more.
  EXPECT_TRUE(ok("restore_session").is_null());
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
  EXPECT_FALSE(std::filesystem::exists(file("pending_job.json")));
  EXPECT_TRUE(t.credentials.items.empty());
  EXPECT_EQ(ok("get_consent"), "v1");
  // Logging out again with nothing left is still a success.
  EXPECT_TRUE(ok("logout").is_null());
}

TEST_F(LocalCommands, LogoutWithAFailingStoreStillSignsOut) {
  ASSERT_TRUE(keychain::save(t.credentials, kSession).ok());
  // Loads the session first; without it the last check would pass even if logout did nothing.
  ok("restore_session");
  t.credentials.failure = "The keyring is locked";
  auto a = invoke(table, "logout");
  // The command reports the store's error, but that must not keep the user signed in: the copy in
  // memory is gone all the same.
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "The keyring is locked");
  EXPECT_FALSE(t.app.session->copy().has_value());
}

// ---- Pending job ----

TEST_F(LocalCommands, PendingJobRoundTripsCompactInFixedOrder) {
  // The members are deliberately not in file order, "unknown" is not part of a job, and the album
  // has no "kind". The file puts lang last, drops the unknown member and writes defaults for what
  // is absent: "" for kind, null for the owner fields and started_at, and [] for photos.
  const Json request = {
      {"lang", "de"},
      {"albums", {{{"id", "72157"}, {"title", "Harbour"}, {"is_virtual", false}}}},
      {"size", "Large 2048"},
      {"dest_dir", "/home/me/Backups"},
      {"open_when_done", true},
      {"unknown", 1}};
  auto read = download::read_request(request);
  ASSERT_TRUE(read.ok()) << read.error();
  download::save_job(t.app.config, *read);
  EXPECT_EQ(
      read_file(file("pending_job.json")),
      R"({"albums":[{"id":"72157","title":"Harbour","is_virtual":false,"kind":""}],)"
      R"("size":"Large 2048","dest_dir":"/home/me/Backups","owner_name":null,)"
      R"("owner_nsid":null,"photos":[],"open_when_done":true,"started_at":null,"lang":"de"})");
  auto job = ok("get_pending_job");
  EXPECT_EQ(jsonu::dump_compact(job), read_file(file("pending_job.json")));

  EXPECT_TRUE(ok("clear_pending_job").is_null());
  EXPECT_TRUE(ok("get_pending_job").is_null());
  // Clearing when no job is left succeeds as well.
  EXPECT_TRUE(ok("clear_pending_job").is_null());
}

TEST_F(LocalCommands, ListingHintsAreReadTolerantlyAndKeptInThePendingJob) {
  struct Case {
    Json album_extra;
    Json check_all;
    const char* album_written;  // the hints as the job keeps them
    bool check_all_read;
  };
  // In the first case the string "1" is accepted for videos and written as the number 1. In the
  // second, a negative count, a fraction, a numeric date and "yes" for check_all are each dropped
  // without failing the request. The third has no hints at all.
  const Case cases[] = {
      {{{"photos", 6}, {"videos", "1"}, {"date_update", "1700000000"}},
       true,
       R"(,"photos":6,"videos":1,"date_update":"1700000000")",
       true},
      {{{"photos", -1}, {"videos", 1.5}, {"date_update", 5}}, "yes", "", false},
      {Json::object(), nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.album_extra.dump());
    Json album = {{"id", "72157"}, {"title", "Harbour"}, {"is_virtual", false}, {"kind", "set"}};
    album.update(c.album_extra);
    Json request = {{"albums", {album}}, {"size", "Original"}, {"dest_dir", "/b"}};
    // Null in the table stands for a request that does not mention check_all.
    if (!c.check_all.is_null()) request["check_all"] = c.check_all;
    auto read = download::read_request(request);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->check_all, c.check_all_read);
    download::save_job(t.app.config, *read);
    // check_all is written only when it is true. Without it the text ends after lang, the same
    // form as for a job that never had the member.
    EXPECT_EQ(read_file(file("pending_job.json")),
              std::string(R"({"albums":[{"id":"72157","title":"Harbour","is_virtual":false,)"
                          R"("kind":"set")") +
                  c.album_written +
                  R"(}],"size":"Original","dest_dir":"/b","owner_name":null,"owner_nsid":null,)"
                  R"("photos":[],"open_when_done":false,"started_at":null,"lang":null)" +
                  (c.check_all_read ? R"(,"check_all":true})" : "}"));
    // Going through text turns the ordered JSON of the answer into the type that read_request
    // takes.
    auto again = download::read_request(Json::parse(ok("get_pending_job").dump()));
    ASSERT_TRUE(again.ok()) << again.error();
    // The job read back must equal the first reading, so saving may not lose or alter a hint that
    // was accepted.
    EXPECT_EQ(*again, *read);
  }
}

TEST_F(LocalCommands, DamagedPendingJobReadsAsNoneAndStays) {
  // The last sample is valid JSON but lacks dest_dir, so a missing required member counts as
  // damage as well.
  for (const char* bad : {"{}", "not json", R"({"albums":[],"size":"Original"})"}) {
    write_file(file("pending_job.json"), bad);
    EXPECT_TRUE(ok("get_pending_job").is_null()) << bad;
    // Reading must leave the file as it was, even though it cannot be used.
    EXPECT_EQ(read_file(file("pending_job.json")), bad);
  }
}

TEST(Progress, JsonFormLeavesOutEmptyFailReasonsAndOrdersThem) {
  download::Progress p;
  p.total = 3;
  p.preparing = true;
  // With no failures there is no fail_reasons member at all, not an empty list.
  EXPECT_EQ(jsonu::dump_compact(download::write_progress(p)),
            R"({"completed":0,"total":3,"done":false,"error":null,"blocked":0,)"
            R"("cancelled":false,"preparing":true,"prepared":0})");
  const auto disk_full = ErrorCode::kDiskFull;
  // The order is by count, highest first, then by the reason's bytes, so capitals come before
  // small letters, and then entries without a code before those with one. That gives z with 4,
  // then A, Z, a, a with disk_full, b.
  std::vector<download::FailReason> reasons = {
      {"b", 1}, {"a", 1}, {"Z", 1}, {"z", 4, disk_full}, {"A", 1}, {"a", 1, disk_full}};
  download::sort_fail_reasons(reasons);
  std::vector<download::FailReason> expected = {{"z", 4, disk_full}, {"A", 1}, {"Z", 1}, {"a", 1},
                                                {"a", 1, disk_full}, {"b", 1}};
  EXPECT_EQ(reasons, expected);
  p.fail_reasons = reasons;
  p.error = "9 file(s) failed (mostly: z)";
  p.error_code = disk_full;
  const std::string text = jsonu::dump_compact(download::write_progress(p));
  EXPECT_NE(text.find(R"x("error":"9 file(s) failed (mostly: z)","error_code":"disk_full",)x"),
            std::string::npos)
      << text;
  // Inside the list the code is always spelled out, as null when there is none, unlike error_code
  // beside the error, which is left out.
  EXPECT_NE(text.find(R"("cancelled":false,"fail_reasons":[{"reason":"z","code":"disk_full",)"
                      R"("count":4},{"reason":"A","code":null,"count":1},)"),
            std::string::npos)
      << text;
  // A kind the page is not told of names no code beside the error.
  p.error_code = ErrorCode::kCancelled;
  EXPECT_EQ(jsonu::dump_compact(download::write_progress(p)).find("error_code"), std::string::npos);
}

// ---- Desktop ----

TEST_F(LocalCommands, CheckDirWritable) {
  write_file(t.dir / "file", "x");
  std::filesystem::create_directories(t.dir / "ro");
  // Takes away write permission from everybody, including the owner.
  chmod((t.dir / "ro").c_str(), 0555);
  std::filesystem::create_directories(t.dir / "has-probe");
  // A file that already bears the probe's name must not make the folder count as unwritable.
  write_file(t.dir / "has-probe" / ".tessary_write_test", "old");
  std::filesystem::create_directory_symlink(t.dir / "has-probe", t.dir / "link");

  const bool root = geteuid() == 0;  // root writes into read-only folders anyway
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {(t.dir / "file").string(), false},
      {(t.dir / "missing").string(), false},
      {(t.dir / "ro").string(), root},
      {(t.dir / "has-probe").string(), true},
      {(t.dir / "link").string(), true},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(ok("check_dir_writable", {{"path", path}}), expected) << path;
  }
  // The probe cleans up after itself, and that includes the old file of the same name.
  EXPECT_FALSE(std::filesystem::exists(t.dir / "has-probe" / ".tessary_write_test"));
  // Guards against joining the path and the probe's name without a separator, which would create a
  // file next to "file".
  EXPECT_FALSE(std::filesystem::exists(t.dir / "file.tessary_write_test"));
}

TEST_F(LocalCommands, OpenLegalOpensOnlyItsNamedPages) {
  for (std::string page : {"terms", "privacy", "copyright", "flickr_key"})
    ok("open_legal", {{"page", page}});
  EXPECT_EQ(t.opener.opened(), (std::vector<std::string>{
                                   "https://site.example/terms/", "https://site.example/privacy/",
                                   "https://site.example/copyright/",
                                   "https://www.flickr.com/services/apps/create/"}));
  // The name must match exactly: different case, an empty name and path tricks around a valid name
  // are all refused.
  for (std::string page : {"Terms", "", "../terms", "flickr_key/../terms", "FLICKR_KEY"}) {
    auto a = invoke(table, "open_legal", {{"page", page}});
    EXPECT_EQ(a.error, "unknown page") << page;
  }
  // Still the four pages from above, so none of the refused names reached the opener before the
  // error.
  EXPECT_EQ(t.opener.opened().size(), 4u);
}

TEST_F(LocalCommands, OpenCommandsPassTheOpenersFailureThrough) {
  ok("open_portable_download");
  // The path holds shell characters on purpose. It must arrive at the opener unchanged, as one
  // string.
  ok("reveal_dir", {{"path", "/some folder; rm -rf ~"}});
  EXPECT_EQ(t.opener.opened(),
            (std::vector<std::string>{
                "https://updates.example/app/linux-x86_64/Tessary-latest-portable.tar.gz",
                "/some folder; rm -rf ~"}));
  t.opener.failure = "No such file or directory";
  // The opener's message becomes the command's error word for word.
  EXPECT_EQ(invoke(table, "reveal_dir", {{"path", "/gone"}}).error, "No such file or directory");
}

TEST_F(LocalCommands, PortableModeLooksBesideTheExecutable) {
  auto bin = t.dir / "bin";
  std::filesystem::create_directories(bin);
  // Changed after the table was built, and changed again below, so the command has to look up the
  // executable's path at each call.
  t.executable = bin / "tessary";
  EXPECT_EQ(ok("portable_mode"), false);
  write_file(t.dir / "PORTABLE", "");  // elsewhere: does not count
  EXPECT_EQ(ok("portable_mode"), false);
  write_file(bin / "PORTABLE", "");
  EXPECT_EQ(ok("portable_mode"), true);
  std::filesystem::remove(bin / "PORTABLE");
  std::filesystem::create_directories(bin / "PORTABLE");
  // A directory of that name counts too: the check is for existence, not for a regular file.
  EXPECT_EQ(ok("portable_mode"), true);
  // The name has to be free again, because create_symlink fails when something already exists
  // there.
  std::filesystem::remove(bin / "PORTABLE");
  std::filesystem::create_symlink(t.dir / "gone", bin / "PORTABLE");  // a dangling link
  // The link itself exists but its target does not, so the check follows links.
  EXPECT_EQ(ok("portable_mode"), false);
  // With the executable's location unknown, the answer is false and not an error.
  t.executable.reset();
  EXPECT_EQ(ok("portable_mode"), false);
}

}  // namespace
