// Backups without the window: the one-run lock the window's command takes too, the plan of the
// last run, the command line's options, what it prints and the exit status it ends with.

#include <sys/stat.h>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "app/automatic.hpp"
#include "app/backup.hpp"
#include "app/backup_command.hpp"
#include "download/pending_job.hpp"
#include "platform/file_lock.hpp"
#include "settings/settings.hpp"
#include "support/backup_flow.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"
#include "support/sim.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using app::BackupExit;
using testing::read_file;
using testing::TempDir;

// ---- Automatic runs ----

TEST(AutomaticNotice, OnlyARunThatNeedsThePersonSpeaksUnlessEveryRunIsAsked) {
  struct Case {
    const char* name;
    int exit;
    uint64_t saved, failed;
    const char* lang;
    bool every_run;
    std::optional<std::string> title;  // none: silent
    std::string body;
  };
  // Exits 0, 3 and 4 appear here with a notice only when every run is asked for, while 1 and 2
  // speak without that. The 60 in the German text is the 57 saved plus the 3 failed items, and
  // "fr", which has no texts, falls back to the English ones.
  const Case cases[] = {
      {"clean", 0, 57, 0, "en", false, std::nullopt, ""},
      {"clean, every run", 0, 57, 0, "en", true, "Tessary: backup done",
       "57 item(s) saved or already on disk."},
      {"failed items", 1, 57, 3, "de", false, "Tessary: nicht alles gesichert",
       "3 von 60 Element(en) konnten nicht gesichert werden. Der Bericht nennt sie."},
      {"cancelled, nothing failed", 1, 4, 0, "en", false, "Tessary: the backup did not finish",
       "Open Tessary to run it again."},
      {"sign-in", 2, 0, 0, "ja", false, "Tessary: サインインが必要です",
       "自動バックアップを実行できませんでした。Flickr に再度サインインしてください。"},
      {"busy", 4, 0, 0, "en", false, std::nullopt, ""},
      {"busy, every run", 4, 0, 0, "en", true, "Tessary: the automatic backup did not run",
       "Another backup was running."},
      {"no plan, every run, a language without texts", 3, 0, 0, "fr", true,
       "Tessary: the automatic backup did not run",
       "There is no backup to repeat yet, or its plan cannot be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::AutomaticOutcome o{.finished_at = "2026-12-16T03:12:09+01:00",
                                  .exit = c.exit,
                                  .saved = c.saved,
                                  .failed = c.failed};
    auto notice = app::automatic_notice(o, c.lang, c.every_run);
    // An ASSERT and not an EXPECT, because the lines below dereference both optionals. Once the
    // two agree, a silent case can leave through the `continue`.
    ASSERT_EQ(notice.has_value(), c.title.has_value());
    if (!notice) continue;
    EXPECT_EQ(notice->title, *c.title);
    EXPECT_EQ(notice->body, c.body);
    EXPECT_FALSE(notice->action.empty());
  }
}

// Follows one outcome file through the commands the page uses: absent, saved, damaged, dismissed,
// and removed by signing out. The file is also written directly, to get texts that the program's
// own writer would not produce.
TEST(AutomaticOutcome, ThePageReadsItStrictlyAndDismissesIt) {
  testing::TestApp t("http://127.0.0.1:9");
  app::CommandTable table(t.app);
  const fs::path file = t.config_dir() / app::kAutomaticOutcomeFile;
  // With no file there, the answer is JSON null.
  EXPECT_EQ(testing::invoke(table, "get_automatic_outcome").value, Json(nullptr));

  const app::AutomaticOutcome kept{.finished_at = "2026-12-16T03:12:09+01:00",
                                   .exit = 1,
                                   .saved = 57,
                                   .failed = 3,
                                   .report = "/home/a/Backups/Tessary-backup-x.txt"};
  ASSERT_TRUE(app::save_automatic_outcome(t.app.config, kept).ok());
  EXPECT_EQ(testing::invoke(table, "get_automatic_outcome").value,
            OrderedJson::parse(R"({"finished_at":"2026-12-16T03:12:09+01:00","exit":1,"saved":57,)"
                               R"("failed":3,"report":"/home/a/Backups/Tessary-backup-x.txt"})"));

  // A file that is not an outcome reads as none, and stays until it is dismissed.
  for (const char* text :
       {"{}", "not json", R"({"finished_at":"x","exit":"1","saved":0,"failed":0,"report":null})",
        R"({"finished_at":"x","exit":1,"saved":-1,"failed":0,"report":null})",
        R"({"finished_at":"x","exit":1,"saved":0,"failed":0})"}) {
    // Each text breaks one rule: no fields at all, no JSON, `exit` as a string, a negative
    // `saved`, and a missing `report`. The two before the last write `report` as null, so that the
    // missing key in the last one is its only fault.
    SCOPED_TRACE(text);
    testing::write_file(file, text);
    auto answer = testing::invoke(table, "get_automatic_outcome");
    // Damage is answered like absence: the command succeeds with null, and the page gets no error
    // to show.
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, Json(nullptr));
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_TRUE(testing::invoke(table, "dismiss_automatic_outcome").ok);
  EXPECT_FALSE(fs::exists(file));
  // Dismissing nothing is no failure.
  EXPECT_TRUE(testing::invoke(table, "dismiss_automatic_outcome").ok);

  // Signing out forgets it with the rest of the person's files.
  ASSERT_TRUE(app::save_automatic_outcome(t.app.config, kept).ok());
  EXPECT_TRUE(testing::invoke(table, "logout").ok);
  EXPECT_FALSE(fs::exists(file));
}

// ---- Options ----

TEST(BackupOptions, TakeOneSourceAFolderAndTheJsonStyle) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // An empty `error` marks arguments that must be accepted. The others give a part of the message,
  // which is searched for and not compared whole, so the wording around it may change.
  const Case cases[] = {
      {{"--last"}, ""},
      {{"--request", "r.json", "--dest", "/b", "--json"}, ""},
      {{}, "either --last or --request"},
      {{"--last", "--request", "r.json"}, "either --last or --request"},
      {{"--request"}, "missing value for --request"},
      {{"--last", "--dest", ""}, "--dest needs a folder"},
      {{"--last", "--dryrun", "x"}, "unknown option --dryrun"},
      {{"--last", "now"}, "unexpected argument now"},
  };
  for (const auto& c : cases) {
    // A new line for each case, so that no option of an earlier case carries over.
    app::CommandLine line;
    auto parsed = app::parse_backup_options(c.args, line);
    if (c.error.empty()) {
      // The streamed part runs only when the check fails. That matters here, since error() on a
      // Result that holds a value would throw.
      EXPECT_TRUE(parsed.ok()) << ::testing::PrintToString(c.args) << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(c.args);
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
  // The accepted arguments once more, this time for the values they leave in the options.
  app::CommandLine line;
  auto parsed = app::parse_backup_options({"--request", "r.json", "--dest", "/b", "--json"}, line);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->last);
  EXPECT_EQ(parsed->request_file, "r.json");
  EXPECT_EQ(parsed->dest, "/b");
  EXPECT_TRUE(parsed->json);
}

// `transport` names the options that go into the CommandLine and not into the backup's own
// options. "--open-with" is a field of that line too, but it is not in the list and so counts as
// unknown.
TEST(BackupOptions, TheTransportsOptionsLandInItsLineAndNoOthers) {
  app::CommandLine line;
  const std::string_view transport[] = {"--service-url"};
  auto parsed = app::parse_backup_options(
      {"--service-url", "http://127.0.0.1:1", "--last", "--open-with", "x"}, line, transport);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("unknown option --open-with"), std::string::npos);
  // The arguments are taken in order, so the address is already stored when the later option is
  // refused: a failed parse can leave `line` partly filled.
  EXPECT_EQ(line.service_url, "http://127.0.0.1:1");
  EXPECT_EQ(line.open_with, "");
}

// ---- What it prints ----

OrderedJson event(uint64_t completed, uint64_t total, bool preparing = false, bool done = false,
                  bool cancelled = false, std::optional<std::string> error = std::nullopt) {
  download::Progress p;
  p.completed = completed;
  p.total = total;
  p.preparing = preparing;
  p.done = done;
  p.cancelled = cancelled;
  // The run names a refused session by its code beside the words.
  if (error == "reauth_required") p.error_code = ErrorCode::kReauth;
  // Moved last, because the comparison above still reads `error`.
  p.error = std::move(error);
  // The program's own writer makes the event, so the tests follow its field names and do not
  // repeat them.
  return download::write_progress(p);
}

// A count of nullopt stands for an album whose size is not known, which is different from a count
// of 0.
download::DownloadAlbum album(const std::string& title, std::optional<uint32_t> photos,
                              std::optional<uint32_t> videos) {
  download::DownloadAlbum a;
  a.id = a.title = title;
  a.kind = "set";
  a.photos = photos;
  a.videos = videos;
  return a;
}

// A request for these albums into /b, started at a known stamp.
download::DownloadRequest request_of(std::vector<download::DownloadAlbum> albums) {
  download::DownloadRequest r;
  r.albums = std::move(albums);
  r.size = "Original";
  r.dest_dir = "/b";
  // The expected report names are derived from this stamp, with its space and colons turned into
  // dashes.
  r.started_at = "2026-12-16 04:00:00";
  return r;
}

// The printer's output for a request and a sequence of events, then its summary.
std::string printed(app::ProgressStyle style, const download::DownloadRequest& request,
                    const std::vector<OrderedJson>& events) {
  TempDir dir;
  const fs::path file = dir / "out.txt";
  std::FILE* out = std::fopen(file.c_str(), "w");
  {
    // The printer has a block of its own, so that it is gone before the stream it writes to is
    // closed.
    app::ProgressPrinter printer(out, style);
    printer.begin(request);
    for (const auto& e : events) printer.emit(download::kProgressEvent, e);
    printer.summary();
  }
  // Closing also flushes; reading the file before this could miss text still in the buffer.
  std::fclose(out);
  return read_file(file);
}

TEST(ProgressLines, OneLinePerAlbumOnceTheRunIsPastItThenTheSummary) {
  // Two albums of two items each, so Trip is complete at 2 of 4 and Clips at 4 of 4. The run
  // cancelled at 3 therefore names Trip alone.
  const download::DownloadRequest two = request_of({album("Trip", 2, 0), album("Clips", 1, 1)});
  download::DownloadRequest unsized = two;
  // With one count missing, the point where Clips ends cannot be worked out from the request.
  unsized.albums[1].videos.reset();
  download::DownloadRequest stale = two;  // the album list said 2 items, the listing found 3
  // Trip now counts 1 and Clips 2, which makes 3, while the events of this case report a total of
  // 4. Album lines drawn from these counts would come at the wrong moments.
  stale.albums[0].photos = 1;

  struct Case {
    const char* name;
    download::DownloadRequest request;
    std::vector<OrderedJson> events;
    std::string expected;
  };
  // The events skip numbers on purpose. In the 60-item case the count jumps from 24 to 50, and the
  // lines for 25 and 50 must both appear; the end at 60 is left to the summary. With only 4 items
  // no chunk is ever filled, so the stale case goes from "Found" straight to the summary.
  const Case cases[] = {
      {"a clean run",
       two,
       {event(0, 4, true), event(1, 4), event(2, 4), event(3, 4), event(4, 4, false, true)},
       "Found 4 items in 2 albums\nTrip: 2 items\nClips: 2 items\n"
       "Backup done: 4 items in /b. Report: /b/Tessary-backup-2026-12-16-04-00-00.txt\n"},
      {"a cancelled run names only the albums behind it",
       two,
       {event(0, 4, true), event(2, 4), event(3, 4, false, true, true)},
       "Found 4 items in 2 albums\nTrip: 2 items\n"
       "Backup cancelled after 3 of 4 items; `tessary backup --last` resumes it. Report: "
       "/b/Tessary-backup-2026-12-16-04-00-00.txt\n"},
      {"failures",
       two,
       {event(0, 4, true), event(4, 4, false, true, false, "1 file(s) failed: HTTP status 500")},
       "Found 4 items in 2 albums\nTrip: 2 items\nClips: 2 items\n"
       "Backup ended with failures: 1 file(s) failed: HTTP status 500. Report: "
       "/b/Tessary-backup-2026-12-16-04-00-00.txt\n"},
      {"an album without its size counts chunks instead",
       unsized,
       {event(0, 60, true), event(24, 60), event(50, 60), event(60, 60, false, true)},
       "Found 60 items in 2 albums\n25 of 60 items\n50 of 60 items\n"
       "Backup done: 60 items in /b. Report: /b/Tessary-backup-2026-12-16-04-00-00.txt\n"},
      {"sizes that do not add up to what was listed count chunks instead",
       stale,
       {event(0, 4, true), event(1, 4), event(4, 4, false, true)},
       "Found 4 items in 2 albums\n"
       "Backup done: 4 items in /b. Report: /b/Tessary-backup-2026-12-16-04-00-00.txt\n"},
      {"Flickr wants a new sign-in: the caller says so, not the summary",
       two,
       {event(0, 4, true), event(0, 4, false, true, false, "reauth_required")},
       "Found 4 items in 2 albums\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared whole, so a line too many fails as surely as a missing one.
    EXPECT_EQ(printed(app::ProgressStyle::kLines, c.request, c.events), c.expected);
  }
}

TEST(ProgressLines, JsonStylePrintsEachEventAsOneCompactLineAndNothingElse) {
  const std::vector<OrderedJson> events = {event(0, 2, true), event(1, 2),
                                           event(2, 2, false, true)};
  std::string expected;
  for (const auto& e : events) expected += jsonu::dump_compact(e) + "\n";
  // printed() calls begin() and summary() in this style too, so equality also proves that those
  // two add nothing to the JSON lines.
  EXPECT_EQ(printed(app::ProgressStyle::kJson, request_of({}), events), expected);
}

TEST(ProgressLines, TheBarRedrawsOneLineAndEndsItWithTheRun) {
  const std::string out = printed(app::ProgressStyle::kBar, request_of({}),
                                  {event(0, 4, true), event(2, 4), event(4, 4, false, true)});
  // "\r" goes back to the start of the line and "\x1b[K" erases to its end, so a shorter text
  // leaves nothing of a longer one behind.
  EXPECT_NE(out.find("\r\x1b[KChecking 0 of 4 items"), std::string::npos) << out;
  // Half of the items fill half of the bar's cells.
  EXPECT_NE(out.find("\r\x1b[K[###############---------------] 2/4"), std::string::npos) << out;
  // The line end comes only after the last drawing, which puts the summary on a line of its own.
  EXPECT_NE(out.find("\r\x1b[K[##############################] 4/4\nBackup done"),
            std::string::npos)
      << out;
}

// ---- Against the simulator ----

#ifdef TESSARY_SIM_BIN

// An App wired as `tessary backup` wires it, with the keychain faked and the output in files.
struct CommandRig {
  // Each rig brings its own simulator, folder and fakes, so tests share no state. Output and
  // errors go to separate files, which lets a test say where a message appeared.
  explicit CommandRig(app::ProgressStyle style = app::ProgressStyle::kLines)
      : out(std::fopen((dir / "out.txt").c_str(), "w")),
        err(std::fopen((dir / "err.txt").c_str(), "w")),
        printer(out, style),
        app(app::build_app({.config = platform::ConfigDir(dir / "config"),
                            .service_url = sim.base(),
                            .site_url = "https://site.example",
                            .update_url = "https://updates.example",
                            .credentials = credentials,
                            .opener = opener,
                            .events = printer,
                            .runtime = runtime,
                            .sleeper = sleeper,
                            .quit = [] {}})
                .value()) {
    // The simulator's own description of its members, sets and special items, from which tests
    // pick albums by tag and photos by kind.
    catalogue = sim.admin_get("catalogue");
  }
  ~CommandRig() {
    std::fclose(out);
    std::fclose(err);
  }

  // Puts the session into the fake credential store and not into the app, so a run has to load it
  // from there. A failed ASSERT leaves only this helper; the test that called it goes on.
  void sign_in() { ASSERT_TRUE(keychain::save(credentials, sim.session()).ok()); }

  // The sets of "me" with these tags, with the counts the album list gives.
  Json request(const std::vector<std::string>& tags) const {
    // The tags are the outer loop, so the albums come in the order of `tags` and not in that of
    // the catalogue. A tag without a match adds nothing and raises no error, which is why a test
    // may want to check the count.
    Json albums = Json::array();
    for (const auto& tag : tags)
      for (const auto& m : catalogue["members"])
        if (m["role"] == "me")
          for (const auto& s : m["sets"])
            if (s["tag"] == tag) albums.push_back(testing::sized_album(s));
    // `started_at` is left out, as the command stamps the run itself.
    return {{"albums", albums}, {"size", "Original"}, {"dest_dir", dest.string()}, {"lang", "en"}};
  }

  // Takes text and not JSON, so that a test can write a broken request. A second call overwrites
  // the first request, as the name is fixed.
  fs::path write_request(const std::string& text) const {
    testing::write_file(dir / "request.json", text);
    return dir / "request.json";
  }

  // A run as the person starts it from the command line, with nobody to announce the result to.
  BackupExit run(app::BackupOptions options) {
    return app::run_backup_command(app, options, printer, err);
  }
  // The same command with an announcer, for the tests of automatic runs.
  BackupExit app_run(const app::BackupOptions& options, const app::Announcer& announcer) {
    return app::run_backup_command(app, options, printer, err, &announcer);
  }
  std::string output() {
    // The stream stays open between runs, so its buffer must be flushed before the file is read.
    // The text is everything since the rig was made, not just the last run's.
    std::fflush(out);
    return read_file(dir / "out.txt");
  }
  std::string errors() {
    std::fflush(err);
    return read_file(dir / "err.txt");
  }
  // Counts from the simulator's start. Two readings that are equal around a run show that it
  // fetched no media.
  size_t media_requests() const { return sim.log("role=media").size(); }

  // Members are built in this order and destroyed in the reverse one. The constructor hands `sim`,
  // `dir`, the fakes and `runtime` to what comes later: `out` and `err` need `dir`, `printer`
  // needs `out`, and `app` needs nearly all of them. Moving one of those below its user would pass
  // on an object that does not exist yet.
  testing::Sim sim{{"--items", "60"}};
  TempDir dir;
  fs::path dest = dir / "Backups";
  Json catalogue;
  testing::FakeCredentialStore credentials;
  testing::RecordingOpener opener;
  testing::FakeSleeper sleeper;
  platform::Runtime runtime;
  std::FILE* out;
  std::FILE* err;
  app::ProgressPrinter printer;
  app::App app;
};

// The run's report, named by the start stamp the command gave the run.
bool has_run_report(const fs::path& dest) {
  // With an error code, a folder that is missing gives an empty iteration and not an exception, so
  // the answer is simply false. A file must match both in name and in content to count as the
  // report.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest, ec))
    if (e.path().filename().string().rfind("Tessary-backup-", 0) == 0 &&
        read_file(e.path()).find("Tessary backup") != std::string::npos)
      return true;
  return false;
}

// Every option not named here keeps its default.
app::BackupOptions from_file(const fs::path& file) {
  return {.request_file = file.string()};
}

// Two runs in one rig: the first from a request file, the second from the plan that the first one
// left.
TEST(BackupCommand, FirstRunSavesEverythingAndTheSavedPlanRepeatsItFetchingNothing) {
  CommandRig rig;
  rig.sign_in();
  const Json request = rig.request({"png", "videos"});
  // Makes sure that both tags found their set; with fewer albums, the checks below would pass
  // while covering less.
  ASSERT_EQ(request["albums"].size(), 2u);
  EXPECT_EQ(rig.run(from_file(rig.write_request(request.dump()))), BackupExit::kSaved)
      << rig.errors();
  const std::string first = rig.output();
  EXPECT_NE(first.find("Found "), std::string::npos) << first;
  for (const auto& a : request["albums"])
    EXPECT_NE(first.find(a["title"].get<std::string>() + ": "), std::string::npos) << first;
  EXPECT_NE(first.find("Backup done: "), std::string::npos) << first;
  // Taken between the runs. The second run finds the files on disk, so this number must not have
  // grown after it.
  const size_t fetched = rig.media_requests();
  EXPECT_GT(fetched, 0u);
  // A run that saved everything leaves no pending job to resume.
  EXPECT_FALSE(download::load_job(rig.app.config).has_value());
  // The opener is never asked: no person is at the screen to see a folder open.
  EXPECT_TRUE(rig.opener.opened().empty());

  // The plan is the request as it ran, without its start stamp.
  auto plan = app::load_last_plan(rig.app.config);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The request goes through the program's own reader, so two requests are compared and not two
  // texts. A stamp left in the plan would make them differ.
  auto expected = download::read_request(request);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*plan, *expected);
  EXPECT_FALSE(plan->started_at.has_value());

  EXPECT_EQ(rig.run({.last = true}), BackupExit::kSaved) << rig.errors();
  EXPECT_EQ(rig.media_requests(), fetched);
}

TEST(BackupCommand, ExitStatusSaysHowTheRunEndedOrWhyItDidNotStart) {
  struct Case {
    const char* name;
    // A function and not ready options, because the request needs the folder and the catalogue of
    // the rig made for that case.
    std::function<app::BackupOptions(CommandRig&)> setup;
    BackupExit exit;
    std::string says;     // in the errors, or in the output for a run that ended
    bool started = true;  // a run began: its pending job or plan was written
  };
  const Case cases[] = {
      {"a media file keeps failing",
       [](CommandRig& r) {
         r.sign_in();
         // One photo of the album is made to fail, so the message must count exactly one file. The
         // simulator's answer is checked because a fault it refused would otherwise show up only
         // as a run that saves everything.
         const std::string photo = r.catalogue["special_items"]["png"][0];
         EXPECT_FALSE(
             r.sim
                 .admin_post(
                     "media-fault",
                     {{"photo_id", photo}, {"fault", "status"}, {"status", 500}, {"count", -1}})
                 .contains("error"));
         return from_file(r.write_request(r.request({"png"}).dump()));
       },
       BackupExit::kNotSaved, "Backup ended with failures: 1 file(s) failed"},
      {"nobody signed in",
       [](CommandRig& r) { return from_file(r.write_request(r.request({"png"}).dump())); },
       BackupExit::kSignIn, "not signed in", false},
      {"Flickr took the sign-in back",
       [](CommandRig& r) {
         r.sign_in();
         // The session is still in the credential store, so the run starts with it and learns of
         // the refusal only from the service. That is why `started` stays true here, unlike in the
         // case above with nobody signed in.
         r.sim.admin_post("revoke", {{"user", "me"}});
         return from_file(r.write_request(r.request({"png"}).dump()));
       },
       BackupExit::kSignIn, "sign in again"},
      {"the request file is not JSON",
       [](CommandRig& r) {
         r.sign_in();
         return from_file(r.write_request("{\"albums\": ["));
       },
       BackupExit::kBadRequest, "not JSON", false},
      {"the request has no size",
       [](CommandRig& r) {
         r.sign_in();
         Json req = r.request({"png"});
         // Taken out of an otherwise complete request, so that the missing size is the only thing
         // wrong.
         req.erase("size");
         return from_file(r.write_request(req.dump()));
       },
       BackupExit::kBadRequest, "size", false},
      {"the request file is missing",
       [](CommandRig& r) {
         r.sign_in();
         return from_file(r.dir / "nowhere.json");
       },
       BackupExit::kBadRequest, "nowhere.json", false},
      {"the folder is relative",
       [](CommandRig& r) {
         r.sign_in();
         Json req = r.request({"png"});
         // A relative folder would depend on the directory the process happens to start in.
         req["dest_dir"] = "Backups";
         return from_file(r.write_request(req.dump()));
       },
       BackupExit::kBadRequest, "absolute path", false},
      {"no backup has run yet",
       [](CommandRig& r) {
         r.sign_in();
         // The rig is new, so there is no saved plan for this option to repeat.
         return app::BackupOptions{.last = true};
       },
       BackupExit::kBadRequest, "no backup has run yet", false},
      // What is not a request file ends the command at once, unread.
      {"the request file is a device that never ends",
       [](CommandRig& r) {
         r.sign_in();
         // Reading this to its end would never finish, so the kind of file has to be checked
         // before its content.
         return from_file("/dev/zero");
       },
       BackupExit::kBadRequest, "/dev/zero: not a regular file", false},
      {"the request file is a FIFO nobody writes to",
       [](CommandRig& r) {
         r.sign_in();
         // Opening a FIFO for reading normally blocks until someone opens it for writing. If the
         // command did that, this case would hang and not fail.
         EXPECT_EQ(::mkfifo((r.dir / "fifo").c_str(), 0600), 0);
         return from_file(r.dir / "fifo");
       },
       BackupExit::kBadRequest, "fifo: not a regular file", false},
      {"the request file is 1 GB",
       [](CommandRig& r) {
         r.sign_in();
         const fs::path big = r.write_request("{}");
         // 1 << 30 bytes are 1024 MiB, four times the limit in the message. The size alone must be
         // enough to refuse the file.
         fs::resize_file(big, std::uintmax_t{1} << 30);  // sparse: nothing is written
         return from_file(big);
       },
       BackupExit::kBadRequest, "request.json: larger than 256 MiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRig rig;
    // The setup is an argument of run(), so it has finished before the command starts.
    const BackupExit code = rig.run(c.setup(rig));
    EXPECT_EQ(code, c.exit);
    const std::string said = rig.errors() + rig.output();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // The plan file marks a run that began, even one that ended badly: the two cases that leave
    // `started` true both fail and still have it.
    EXPECT_EQ(fs::exists(rig.dir / "config" / app::kLastPlanFile), c.started);
    if (!c.started) {
      // A refused request must not even create the destination folder.
      EXPECT_FALSE(fs::exists(rig.dest));
    }
    // A run that ended with failed items leaves its reports, as the window's does.
    if (code == BackupExit::kNotSaved) {
      EXPECT_TRUE(has_run_report(rig.dest));
    }
  }
}

TEST(BackupCommand, FailedRunsLeaveTheirReportsAndAListingFailureKeepsThePendingJob) {
  CommandRig rig;
  rig.sign_in();
  // The call that lists an album's photos is scripted to answer 500, so the run breaks while it is
  // still finding out what to fetch, not at a media file.
  rig.sim.admin_post("script",
                     {{"path", "/api"},
                      {"flickr_method", "flickr.photosets.getPhotos"},
                      {"responses", {{{"status", 500}, {"text", "down"}, {"repeat", 9}}}}});
  EXPECT_EQ(rig.run(from_file(rig.write_request(rig.request({"png"}).dump()))),
            BackupExit::kNotSaved);
  EXPECT_FALSE(rig.errors().empty());
  // The job stays on record here, whereas a run that saved everything removes it.
  EXPECT_TRUE(download::load_job(rig.app.config).has_value());
}

TEST(BackupCommand, AnotherRunHoldingTheLockExitsFourAndTouchesNothing) {
  CommandRig rig;
  rig.sign_in();
  // `held` has to live until the end of the test, since the lock lasts only as long as this
  // object.
  auto held = platform::FileLock::try_take(rig.app.config.file(app::kBackupLockFile).value());
  ASSERT_TRUE(held.ok() && held->has_value());
  EXPECT_EQ(rig.run(from_file(rig.write_request(rig.request({"png"}).dump()))), BackupExit::kBusy);
  EXPECT_NE(rig.errors().find(app::kBusyText), std::string::npos);
  EXPECT_FALSE(download::load_job(rig.app.config).has_value());
  EXPECT_FALSE(fs::exists(rig.dest));
  // No API request was made at all, so the lock must be tried before the service is contacted.
  EXPECT_TRUE(rig.sim.log("path=/api").empty());
}

// The window's run takes the same lock, so a timer's run and the window's never overlap.
TEST(OneBackupAtATime, TheWindowsRunIsRefusedWhileTheLockIsHeldAndRunsOnceItIsFree) {
  testing::Sim sim({"--items", "60"});
  testing::TestApp t(sim.base());
  // The session is set in the app directly, so this test needs nothing in a credential store.
  t.app.session->replace(sim.session());
  app::CommandTable table(t.app);
  // With no albums there is nothing to fetch, which keeps the test about the lock. The request
  // does carry a start stamp, so that its absence from the plan further down means something.
  const Json req = {{"albums", Json::array()},
                    {"size", "Original"},
                    {"dest_dir", (t.dir / "Backups").string()},
                    {"started_at", "2026-12-16 04:00:00"}};
  {
    // Held within this block only. At its end the lock is released, and the same request can then
    // go through.
    auto held = platform::FileLock::try_take(t.app.config.file(app::kBackupLockFile).value());
    ASSERT_TRUE(held.ok() && held->has_value());
    auto answer = testing::invoke(table, "download_albums", {{"req", req}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, app::kBusyText);
    // No event and no pending job: the refusal comes before the run has left any trace.
    EXPECT_TRUE(t.events.events().empty());
    EXPECT_FALSE(download::load_job(t.app.config).has_value());
  }
  auto answer = testing::invoke(table, "download_albums", {{"req", req}});
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_FALSE(t.events.events().empty());
  auto plan = app::load_last_plan(t.app.config);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->dest_dir, req["dest_dir"]);
  // The request had a stamp, so it was taken off when the plan was saved.
  EXPECT_FALSE(plan->started_at.has_value());
  // The run let the lock go.
  auto again = platform::FileLock::try_take(t.config_dir() / app::kBackupLockFile);
  // Both levels count: the attempt must not fail, and it must come back with a lock inside.
  EXPECT_TRUE(again.ok() && again->has_value());

  // Signing out forgets the plan with the rest of the person's files.
  EXPECT_TRUE(testing::invoke(table, "logout").ok);
  EXPECT_FALSE(app::load_last_plan(t.app.config).ok());
}

// Answers every notice with what the test chose, and keeps them.
class FakeNotifier final : public platform::Notifier {
 public:
  // Returns at once and ignores the time to wait, so no test has to sit through a notice.
  Result<platform::NoticeEnd> show(const platform::Notice& n, std::chrono::milliseconds) override {
    shown.push_back(n);
    return answer;
  }
  // May be changed between runs of one test, to play a person who ignores a notice first and
  // clicks a later one.
  platform::NoticeEnd answer = platform::NoticeEnd::kDismissed;
  std::vector<platform::Notice> shown;
};

// Three runs of the same request in one rig: an automatic one that is silent, one by the person,
// and an automatic one that speaks. Each check depends on what the run before it left behind.
TEST(AutomaticRun, KeepsItsOutcomeNotifiesWhenAskedAndAClickStartsTheWindow) {
  CommandRig rig;
  rig.sign_in();
  FakeNotifier notifier;
  std::vector<std::vector<std::string>> started;
  const app::Announcer announcer{.notifier = notifier,
                                 .start = [&](const std::vector<std::string>& argv) -> Status {
                                   // Records the command line and starts nothing, so a click opens
                                   // no window during the test.
                                   started.push_back(argv);
                                   return {};
                                 }};
  const fs::path file = rig.write_request(rig.request({"png"}).dump());
  const app::BackupOptions automatic{.request_file = file.string(), .automatic = true};

  // A clean run is silent, and its outcome is kept for the window.
  EXPECT_EQ(rig.app_run(automatic, announcer), BackupExit::kSaved) << rig.errors();
  EXPECT_TRUE(notifier.shown.empty());
  auto outcome = app::load_automatic_outcome(rig.app.config);
  ASSERT_TRUE(outcome.has_value());
  // The outcome stores the exit status as a number, and 0 is the one for a run that saved
  // everything.
  EXPECT_EQ(outcome->exit, 0);
  EXPECT_GT(outcome->saved, 0u);
  EXPECT_EQ(outcome->failed, 0u);
  ASSERT_TRUE(outcome->report.has_value());
  // The path in the outcome must lead to a report that is really on disk, as the window offers it
  // later.
  EXPECT_TRUE(fs::exists(*outcome->report));

  // A run by the person takes the outcome away.
  EXPECT_EQ(rig.run(from_file(file)), BackupExit::kSaved) << rig.errors();
  EXPECT_FALSE(app::load_automatic_outcome(rig.app.config).has_value());

  // With the setting, every automatic run speaks; the click starts this executable, alone.
  testing::write_file(rig.app.config.file(settings::kFile).value(),
                      R"({"notify_every_automatic_run": true})");
  // Checked before the run, so that a setting that was not read shows here and not as a missing
  // notice below.
  ASSERT_TRUE(settings::load(rig.app.config).notify_every_automatic_run);
  // From here on each notice is answered with a click, which is what leads to the `start`
  // callback.
  notifier.answer = platform::NoticeEnd::kClicked;
  EXPECT_EQ(rig.app_run(automatic, announcer), BackupExit::kSaved) << rig.errors();
  // Still the first notice of the whole test: neither of the earlier runs added one.
  ASSERT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(notifier.shown[0].title, "Tessary: backup done");
  ASSERT_EQ(started.size(), 1u);
  // Exactly one element, the path of the executable, so no option of the automatic run is passed
  // on to the window.
  EXPECT_EQ(started[0], std::vector<std::string>{rig.app.executable_path()->string()});
  // Other settings changes keep the person's choice.
  ASSERT_TRUE(settings::set_last_dir(rig.app.config, "/somewhere").ok());
  // Saving the last folder rewrites the settings, and the choice written by hand above must
  // survive that.
  EXPECT_TRUE(settings::load(rig.app.config).notify_every_automatic_run);
}

// The app already holds a session in memory when the sign-out happens elsewhere. A run that
// trusted that copy would go on, so it has to notice the changed marker.
TEST(AutomaticRun, ARunWhosePersonSignedOutInTheWindowEndsAsSignInNeededAndKeepsNothing) {
  CommandRig rig;
  rig.sign_in();
  FakeNotifier notifier;
  int started = 0;
  const app::Announcer announcer{.notifier = notifier, .start = [&](const auto&) -> Status {
                                   ++started;
                                   return {};
                                 }};
  // The timer's run has the session; then the window signs out, as its sign-out does: the
  // keychain item goes, then the marker is replaced.
  ASSERT_TRUE(rig.app.session->fill_if_empty([&] { return keychain::load(rig.credentials); }));
  // The order follows the window's sign-out. Were the marker replaced first, a run could see the
  // change and still find the old item in the keychain.
  ASSERT_TRUE(keychain::clear(rig.credentials));
  ASSERT_TRUE(keychain::replace_marker(rig.app.config.file(keychain::kSignOutMarker).value()));

  const app::BackupOptions automatic{
      .request_file = rig.write_request(rig.request({"png"}).dump()).string(), .automatic = true};
  // The session in memory is untouched by the two steps above, yet the run must end as if nobody
  // were signed in.
  EXPECT_EQ(rig.app_run(automatic, announcer), BackupExit::kSignIn) << rig.errors();
  EXPECT_EQ(rig.media_requests(), 0u);
  // An automatic run normally keeps its outcome. After a sign-out it must not, or it would bring
  // back files that signing out removes; the same holds for the pending job and the plan.
  EXPECT_FALSE(app::load_automatic_outcome(rig.app.config).has_value());
  EXPECT_FALSE(download::load_job(rig.app.config).has_value());
  EXPECT_FALSE(app::load_last_plan(rig.app.config).ok());
  // A needed sign-in is otherwise announced, as the table of notices shows for exit 2. Here the
  // person has just signed out on purpose, so the run stays silent and no window is started.
  EXPECT_TRUE(notifier.shown.empty());
  EXPECT_EQ(started, 0);
}

#endif  // TESSARY_SIM_BIN

}  // namespace
}  // namespace tessary
