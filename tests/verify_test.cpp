// Checking an archive: what each kind of damage is reported as and the exit status it gives,
// fingerprints recorded for rows that lacked them, a check cut short, and the copy a repair keeps
// of a changed file.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/backup.hpp"
#include "app/verify_command.hpp"
#include "download/manifest.hpp"
#include "download/verify.hpp"
#include "support/backup_flow.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using app::VerifyExit;
using download::FileState;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A destination with one album folder of three saved files (and a sidecar), whose manifest keeps
// the fingerprint `sha256sum` gives each.
struct Archive {
  // Files are written before the rows, because each row's fingerprint is taken from the file on
  // disk. The manifest is written last, once the rows are complete.
  Archive() {
    write_file(album / "1_Harbour.jpg", std::string(5000, 'h') + "harbour");
    write_file(album / "2_Boats.png", std::string(7000, 'b') + "boats");
    write_file(album / "3_Waves.mp4", std::string(90000, 'w') + "waves");
    // The sidecar has no row in the manifest, and the untouched case still expects no unnamed
    // file, so a check must pass over it.
    write_file(album / "1_Harbour.jpg.xmp", "<x:xmpmeta/>");
    download::Manifest m;
    m.photos["101"] = {"1_Harbour.jpg", "v1", "2026-12-01 10:00:00",
                       testing::sha256_of(album / "1_Harbour.jpg")};
    // This row has no version, so the archive holds rows with one and rows without.
    m.photos["102"] = {"2_Boats.png", std::nullopt, "2026-12-01 10:00:00",
                       testing::sha256_of(album / "2_Boats.png")};
    m.photos["103"] = {"3_Waves.mp4", "v3", "2026-12-01 10:00:00",
                       testing::sha256_of(album / "3_Waves.mp4")};
    write_manifest(m);
  }
  void write_manifest(const download::Manifest& m) {
    write_file(album / download::kManifestFileName, download::serialize_manifest(m));
  }
  // Gives a parsed copy, so a change to it reaches the disk only through write_manifest. The value
  // is taken unchecked: call this only while the manifest parses.
  download::Manifest manifest() const {
    return download::parse_manifest(read_file(album / download::kManifestFileName)).value();
  }

  // The order of these three counts, as each path is built from the member above it. The folder
  // `dir` also gives the cases a place outside the destination.
  TempDir dir;
  fs::path dest = dir / "Backups";
  fs::path album = dest / "anna-Trip";
};

// Runs the command on the archive with JSON lines; the exit status and the last line.
struct Checked {
  // `summary` is the last line of the output, parsed; `errors` is the whole text of the error
  // stream.
  VerifyExit exit;
  Json summary;
  std::string errors;
};
Checked run_check(app::App& a, const fs::path& dest, bool repair = false) {
  // The output goes to a folder of its own, so the check does not come upon it inside the archive.
  TempDir out_dir;
  std::FILE* out = std::fopen((out_dir / "out").c_str(), "w");
  std::FILE* err = std::fopen((out_dir / "err").c_str(), "w");
  const VerifyExit exit =
      app::run_verify_command(a, {.dest = dest.string(), .repair = repair, .json = true},
                              app::ProgressStyle::kJson, out, err);
  // Closing flushes what is still buffered. Read before this, the files could lack the last line.
  std::fclose(out);
  std::fclose(err);
  const std::string text = read_file(out_dir / "out");
  // The search starts before the final newline and so finds the end of the line before the last.
  // In "a\nbc\n", of 5 bytes, it starts at 3, finds the newline at 1 and leaves "bc\n". With a
  // single line nothing is found and the text is taken from 0.
  const size_t last = text.rfind('\n', text.size() - 2);
  Json summary = Json::parse(text.substr(last == std::string::npos ? 0 : last + 1));
  return {exit, summary, read_file(out_dir / "err")};
}
Checked run_check(const fs::path& dest) {
  // A new app for each call, so no setting or last plan carries over from one check to the next.
  testing::TestApp t;
  return run_check(t.app, dest);
}

TEST(VerifyArchive, EachDamageIsReportedAsItsKindWithItsExitStatus) {
  struct Case {
    const char* name;
    std::function<void(Archive&)> damage;
    VerifyExit exit;
    std::map<std::string, uint64_t> totals;  // the kinds not listed are 0
    std::string record = "manifest";
    // Compared as a whole list, so the order of the findings counts as well as their number.
    std::vector<std::string> named = {};  // the findings' "state:file"
  };
  // A changed or missing file makes the archive damaged, and so does a manifest that cannot be
  // parsed. Unnamed files, rows without a fingerprint and a folder with no manifest at all leave
  // the exit status at kWhole. When the manifest is gone or unreadable, the three media files are
  // all reported as unnamed, since no row speaks for them.
  const Case cases[] = {
      {"untouched", [](Archive&) {}, VerifyExit::kWhole, {{"whole", 3}}},
      {"a byte flipped",
       [](Archive& a) {
         std::string s = read_file(a.album / "2_Boats.png");
         // One bit of one byte in the middle of 7005 changes and the size stays, so only the
         // contents can give it away.
         s[3000] ^= 0x01;
         write_file(a.album / "2_Boats.png", s);
       },
       VerifyExit::kDamaged,
       {{"whole", 2}, {"changed", 1}},
       "manifest",
       {"changed:2_Boats.png"}},
      {"a file truncated",
       [](Archive& a) { fs::resize_file(a.album / "3_Waves.mp4", 4096); },
       VerifyExit::kDamaged,
       {{"whole", 2}, {"changed", 1}},
       "manifest",
       {"changed:3_Waves.mp4"}},
      {"a file removed",
       [](Archive& a) { fs::remove(a.album / "1_Harbour.jpg"); },
       VerifyExit::kDamaged,
       {{"whole", 2}, {"missing", 1}},
       "manifest",
       {"missing:1_Harbour.jpg"}},
      {"a file renamed by hand",
       [](Archive& a) { fs::rename(a.album / "1_Harbour.jpg", a.album / "harbour.jpg"); },
       VerifyExit::kDamaged,
       {{"whole", 2}, {"missing", 1}, {"unnamed", 1}},
       "manifest",
       {"missing:1_Harbour.jpg", "unnamed:harbour.jpg"}},
      {"a link planted at a file's name",
       [](Archive& a) {
         // The link's target holds the very bytes the fingerprint was taken from. A check that
         // followed the link would call the file whole, but the case expects it missing.
         write_file(a.dir / "elsewhere.jpg", read_file(a.album / "1_Harbour.jpg"));
         // The name must be free first, as create_symlink fails on one that exists.
         fs::remove(a.album / "1_Harbour.jpg");
         fs::create_symlink(a.dir / "elsewhere.jpg", a.album / "1_Harbour.jpg");
       },
       VerifyExit::kDamaged,
       {{"whole", 2}, {"missing", 1}},
       "manifest",
       {"missing:1_Harbour.jpg"}},
      {"an extra file, and files that are not media",
       [](Archive& a) {
         // The capital ending still counts as media and makes the file unnamed. The text file
         // below is not reported.
         write_file(a.album / "mine.JPG", "a photo of my own");
         write_file(a.album / "notes.txt", "not media");
       },
       VerifyExit::kWhole,
       {{"whole", 3}, {"unnamed", 1}},
       "manifest",
       {"unnamed:mine.JPG"}},
      {"a row without a fingerprint",
       [](Archive& a) {
         auto m = a.manifest();
         // The file itself stays intact. Without a fingerprint there is nothing to compare it
         // with, so it is unverifiable and not changed.
         m.photos["103"].sha256.reset();
         a.write_manifest(m);
       },
       VerifyExit::kWhole,
       {{"whole", 2}, {"unverifiable", 1}},
       "manifest",
       {"unverifiable:3_Waves.mp4"}},
      {"the manifest missing",
       [](Archive& a) { fs::remove(a.album / download::kManifestFileName); },
       VerifyExit::kWhole,
       {{"unnamed", 3}},
       "no_manifest",
       {"unnamed:1_Harbour.jpg", "unnamed:2_Boats.png", "unnamed:3_Waves.mp4"}},
      {"a manifest that is not one",
       [](Archive& a) { write_file(a.album / download::kManifestFileName, "{\"photos\": 7"); },
       VerifyExit::kDamaged,
       {{"unnamed", 3}},
       "unreadable_manifest",
       {"unnamed:1_Harbour.jpg", "unnamed:2_Boats.png", "unnamed:3_Waves.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages an archive of its own, so the damage does not add up.
    Archive a;
    c.damage(a);
    const Checked r = run_check(a.dest);
    EXPECT_EQ(r.exit, c.exit) << r.errors;
    // Kinds a case leaves out are checked to be 0, so damage counted under a second kind as well
    // fails the case. No case lists "unreadable", which is therefore expected to be 0 throughout.
    for (const char* kind :
         {"whole", "changed", "missing", "unreadable", "unverifiable", "unnamed"}) {
      const auto it = c.totals.find(kind);
      EXPECT_EQ(r.summary["totals"][kind], it == c.totals.end() ? 0u : it->second) << kind;
    }
    // An ASSERT, because the lines below index the first folder.
    ASSERT_EQ(r.summary["folders"].size(), 1u);
    EXPECT_EQ(r.summary["folders"][0]["folder"], "anna-Trip");
    EXPECT_EQ(r.summary["folders"][0]["record"], c.record);
    std::vector<std::string> named;
    for (const auto& f : r.summary["findings"])
      named.push_back(f["state"].get<std::string>() + ":" + f["file"].get<std::string>());
    EXPECT_EQ(named, c.named);
    // The report is beside the run reports and names every file that is not whole.
    ASSERT_TRUE(r.summary["report"].is_string());
    const std::string report = read_file(r.summary["report"].get<std::string>());
    EXPECT_EQ(fs::path(r.summary["report"].get<std::string>()).parent_path(), a.dest);
    for (const auto& n : c.named) {
      // A search from the end limited to position 0 tests the prefix only. Unverifiable files are
      // not looked for in the report.
      if (n.rfind("unverifiable:", 0) != 0) {
        // What follows the first colon is the file name: "changed:2_Boats.png" looks for
        // "2_Boats.png".
        EXPECT_NE(report.find(n.substr(n.find(':') + 1)), std::string::npos) << report;
      }
    }
  }
}

TEST(VerifyArchive, AFingerprintIsRecordedOnceAndTheNextCheckGoesByIt) {
  Archive a;
  // Every row loses its fingerprint, so the check has nothing to compare the files with and must
  // make them anew.
  auto m = a.manifest();
  for (auto& [id, e] : m.photos) e.sha256.reset();
  a.write_manifest(m);
  // A row a crashed run left in the journal counts too, and is folded in with the fingerprints.
  write_file(a.album / "4_Gull.jpg", "gull");
  write_file(a.album / download::kJournalFileName,
             R"({"id":"104","file":"4_Gull.jpg","at":"2026-12-02 09:00:00"})"
             "\n");

  const Checked first = run_check(a.dest);
  EXPECT_EQ(first.exit, VerifyExit::kWhole);
  // Three rows of the manifest and the one from the journal.
  EXPECT_EQ(first.summary["totals"]["unverifiable"], 4u);
  EXPECT_EQ(first.summary["recorded"], 4u);
  const auto recorded = a.manifest();
  for (const auto& [id, e] : recorded.photos) {
    SCOPED_TRACE(id);
    // An ASSERT, since the next line dereferences the fingerprint.
    ASSERT_TRUE(e.sha256.has_value());
    EXPECT_EQ(*e.sha256, testing::sha256_of(a.album / e.file));
  }
  // Everything else of the rows is as it was.
  EXPECT_EQ(recorded.photos.at("101").version, "v1");
  // Row 104 existed only in the journal, so finding its time here shows that the row was folded in
  // whole.
  EXPECT_EQ(recorded.photos.at("104").at, "2026-12-02 09:00:00");
  EXPECT_FALSE(fs::exists(a.album / download::kJournalFileName));

  // One letter more than the recorded contents. The second check must now judge this file by the
  // fingerprint that the first one stored.
  write_file(a.album / "4_Gull.jpg", "gulls");
  const Checked second = run_check(a.dest);
  EXPECT_EQ(second.exit, VerifyExit::kDamaged);
  EXPECT_EQ(second.summary["totals"]["whole"], 3u);
  EXPECT_EQ(second.summary["totals"]["changed"], 1u);
  // The changed file's fingerprint is not replaced by that of its new contents; otherwise a third
  // check would call the file whole.
  EXPECT_EQ(second.summary["recorded"], 0u);
}

TEST(VerifyArchive, ACheckCutShortRecordsOnlyTheFoldersItFinished) {
  Archive a;
  // A second folder, its rows without fingerprints as the first's.
  fs::copy(a.album, a.dest / "anna-Zoo", fs::copy_options::recursive);
  std::map<fs::path, std::string> before;
  // The copy was made while the rows still had fingerprints, so both manifests are stripped here.
  // Their text is kept to tell later which of them was written again.
  for (const fs::path& folder : {a.album, a.dest / "anna-Zoo"}) {
    auto m = download::parse_manifest(read_file(folder / download::kManifestFileName)).value();
    for (auto& [id, e] : m.photos) e.sha256.reset();
    write_file(folder / download::kManifestFileName, download::serialize_manifest(m));
    before[folder] = read_file(folder / download::kManifestFileName);
  }
  // Declared before the check that reads it through a pointer, so it outlives the call. It is
  // atomic because the check may read it from another thread than the one that sets it.
  std::atomic<bool> cancel{false};
  // One file at a time: the flag is set once the first folder and one file of the second are read.
  auto result = download::verify_archive(
      a.dest, {.jobs = 1, .cancel = &cancel, .progress = [&](const download::VerifyProgress& p) {
                 // Each folder has three rows, so the fourth file checked is the first of the
                 // second folder.
                 if (p.checked == 4) cancel = true;
               }});
  EXPECT_TRUE(result.cancelled);
  // The three of the finished folder. The fourth file was found unverifiable too, but its folder
  // was not finished, so nothing of it is recorded.
  EXPECT_EQ(result.recorded, 3u);
  EXPECT_EQ(result.count(FileState::kUnverifiable), 4u);
  EXPECT_NE(read_file(a.album / download::kManifestFileName), before[a.album]);
  EXPECT_EQ(read_file(a.dest / "anna-Zoo" / download::kManifestFileName),
            before[a.dest / "anna-Zoo"]);
  // No temporary file of a manifest write is left behind.
  for (const auto& e : fs::recursive_directory_iterator(a.dest)) {
    const std::string name = e.path().filename().string();
    // The manifest is let through by name, as the prefix alone would not tell it from a temporary
    // file.
    EXPECT_TRUE(name.rfind(".tessary-", 0) != 0 || name == download::kManifestFileName) << name;
  }
}

TEST(VerifyArchive, ManyFilesAtOnceFindWhatOneAtATimeFinds) {
  TempDir dir;
  download::Manifest m;
  for (int i = 0; i < 300; ++i) {
    const std::string name = std::to_string(i) + "_x.jpg";
    // The size grows by 37 with each file and the name is added at the end, so no two files have
    // the same contents.
    write_file(dir / "a-B" / name, std::string(static_cast<size_t>(i) * 37, 'x') + name);
    // Every row starts without a fingerprint. Those whose number is not a multiple of 3 get one
    // below: 200 of the 300, which leaves 100 unverifiable.
    m.photos[std::to_string(1000 + i)] = {name, std::nullopt, "", std::nullopt};
    if (i % 3 != 0)
      m.photos[std::to_string(1000 + i)].sha256 = testing::sha256_of(dir / "a-B" / name);
  }
  // Row 1007 is file 7, which had a right fingerprint. This one does not match its contents, so
  // 199 stay whole and one is changed.
  m.photos["1007"].sha256 = std::string(64, '0');
  write_file(dir / "a-B" / download::kManifestFileName, download::serialize_manifest(m));
  for (unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(jobs);
    // Recording is off, or the first pass would fill in the 100 missing fingerprints and the
    // second would find those files whole.
    auto r = download::verify_archive(dir.path(), {.jobs = jobs, .record = false});
    EXPECT_EQ(r.count(FileState::kWhole), 199u);
    EXPECT_EQ(r.count(FileState::kChanged), 1u);
    EXPECT_EQ(r.count(FileState::kUnverifiable), 100u);
    // One changed and 100 unverifiable; whole files are counted but not listed as findings.
    ASSERT_EQ(r.findings.size(), 101u);
  }
}

TEST(VerifyCommand, OptionsAndWhereTheCheckLooks) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // The value is looked for before the option's name is judged: "--deep" alone lacks a value, and
  // only with one is it unknown. An empty folder name is refused with words of its own, apart from
  // a missing one.
  const Case cases[] = {
      {{}, ""},
      {{"--dest", "/b", "--repair", "--json"}, ""},
      {{"--dest"}, "missing value for --dest"},
      {{"--dest", ""}, "--dest needs a folder"},
      {{"--deep"}, "missing value for --deep"},
      {{"--deep", "1"}, "unknown option --deep"},
      {{"now"}, "unexpected argument now"},
  };
  for (const auto& c : cases) {
    // The first argument names the case. The list may be empty, so that is tested before it is
    // indexed.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    app::CommandLine line;
    auto parsed = app::parse_verify_options(c.args, line);
    EXPECT_EQ(parsed.ok() ? "" : parsed.error(), c.error);
  }
  app::CommandLine line;
  auto full = app::parse_verify_options({"--dest", "/b", "--repair", "--json"}, line);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->dest, "/b");
  EXPECT_TRUE(full->repair);
  EXPECT_TRUE(full->json);

  // No folder given and no backup run yet, or a folder that is not there: bad arguments.
  TempDir dir;
  testing::TestApp t;
  std::FILE* out = std::fopen((dir / "out").c_str(), "w");
  std::FILE* err = std::fopen((dir / "err").c_str(), "w");
  // With no folder in the options the command turns to that of the last backup, and this new app
  // has none.
  EXPECT_EQ(app::run_verify_command(t.app, {}, app::ProgressStyle::kLines, out, err),
            VerifyExit::kBadArguments);
  EXPECT_EQ(app::run_verify_command(t.app, {.dest = (dir / "none").string()},
                                    app::ProgressStyle::kLines, out, err),
            VerifyExit::kBadArguments);
  // Both runs wrote to the same error file, so it is closed once after them and then searched for
  // both messages.
  std::fclose(out);
  std::fclose(err);
  EXPECT_NE(read_file(dir / "err").find("no backup has run yet"), std::string::npos);
  EXPECT_NE(read_file(dir / "err").find("not a folder"), std::string::npos);
}

// The page's "Check my backup": the same check, its progress as events, the summary as the answer.
TEST(VerifyCommand, ThePageCommandAnswersTheSummaryAndSendsProgress) {
  Archive a;
  // Two files stay whole and one goes missing, which makes the answer damaged.
  fs::remove(a.album / "2_Boats.png");
  testing::TestApp t;
  app::CommandTable table(t.app);
  // No backup has run from this configuration: there is no folder to check.
  auto none = testing::invoke(table, "verify_backup", {{"repair", false}});
  // A missing backup is an answer with an error text. A call without "repair" is rejected
  // outright, a different outcome.
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.error.find("no backup has run yet"), std::string::npos) << none.error;
  EXPECT_TRUE(testing::invoke(table, "verify_backup", {}).rejected);

  auto answer =
      testing::invoke(table, "verify_backup", {{"repair", false}, {"dest_dir", a.dest.string()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["totals"]["whole"], 2u);
  EXPECT_EQ(answer.value["totals"]["missing"], 1u);
  EXPECT_EQ(answer.value["damaged"], true);
  EXPECT_EQ(answer.value["repaired"], false);
  ASSERT_TRUE(answer.value["report"].is_string());
  EXPECT_TRUE(fs::exists(answer.value["report"].get<std::string>()));
  std::vector<uint64_t> checked;
  for (const auto& [name, payload] : t.events.events())
    if (name == "verify://progress") {
      // The total counts the rows, the missing file's among them, so it is 3 and not 2.
      EXPECT_EQ(payload["total"], 3u);
      checked.push_back(payload["checked"].get<uint64_t>());
    }
  // Only the last event's count is fixed. How many events are sent is left open, but there must be
  // one for back() to read.
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.back(), 3u);
}

TEST(VerifyCommand, AChangedFileIsKeptBesideItsNameNeverOverAnother) {
  TempDir dir;
  write_file(dir / "1_a.jpg", "first");
  auto kept = app::keep_changed_copy(dir / "1_a.jpg", "20261218");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, dir / "1_a.jpg.changed-20261218");
  // The first copy took the file away from its name, so this puts a new one there for the second
  // call.
  write_file(dir / "1_a.jpg", "second");
  kept = app::keep_changed_copy(dir / "1_a.jpg", "20261218");
  ASSERT_TRUE(kept.ok()) << kept.error();
  // The name with the plain date is taken, so a number follows it, starting at 2.
  EXPECT_EQ(*kept, dir / "1_a.jpg.changed-20261218-2");
  EXPECT_EQ(read_file(dir / "1_a.jpg.changed-20261218"), "first");
  EXPECT_EQ(read_file(dir / "1_a.jpg.changed-20261218-2"), "second");
  EXPECT_FALSE(fs::exists(dir / "1_a.jpg"));
  // The second call moved the file away again. With nothing at the name there is nothing to keep,
  // and the call fails.
  EXPECT_FALSE(app::keep_changed_copy(dir / "1_a.jpg", "20261218").ok());
}

#ifdef TESSARY_SIM_BIN

// A backup against the simulator, then damage: the fingerprints the run wrote are those of the
// files, and a repair fetches the right bytes again, keeping the changed copy.
TEST(VerifyRepair, RestoresWhatTheSimulatorServedAndKeepsTheChangedCopy) {
  testing::Sim sim{{"--items", "60"}};
  testing::TestApp t(sim.base());
  ASSERT_TRUE(keychain::save(t.credentials, sim.session()).ok());
  const fs::path dest = t.dir.path() / "Backups";
  auto request =
      download::read_request(Json{{"albums", {testing::sized_album(testing::own_set(sim, "png"))}},
                                  {"size", "Original"},
                                  {"dest_dir", dest.string()},
                                  {"lang", "en"},
                                  {"started_at", "2026-12-18 09:00:00"}});
  ASSERT_TRUE(request.ok()) << request.error();
  // The session saved above is loaded into the app here, and the backup below is run with it.
  auto session = t.app.session->fill_if_empty([&t] { return keychain::load(t.credentials); });
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(app::run_one_backup(t.app, *request, *session).ok());

  std::vector<fs::path> folders;
  // Only folders are taken: a check puts its report straight into the destination, so files there
  // are no albums.
  for (const auto& e : fs::directory_iterator(dest))
    if (e.is_directory()) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path album = folders[0];
  auto m = download::parse_manifest(read_file(album / download::kManifestFileName)).value();
  // One file is edited and another removed below, so two are needed.
  ASSERT_GE(m.photos.size(), 2u);
  for (const auto& [id, e] : m.photos) {
    SCOPED_TRACE(e.file);
    ASSERT_TRUE(e.sha256.has_value());
    EXPECT_EQ(*e.sha256, testing::sha256_of(album / e.file));
  }
  EXPECT_EQ(run_check(t.app, dest).exit, VerifyExit::kWhole);

  // One file edited, one removed.
  auto it = m.photos.begin();
  const fs::path changed = album / it->second.file;
  const fs::path removed = album / std::next(it)->second.file;
  std::string edited = read_file(changed);
  // One bit in the middle of the file, with the size unchanged.
  edited[edited.size() / 2] ^= 0x40;
  write_file(changed, edited);
  fs::remove(removed);
  // Counted before either check, so the comparison after the repair also shows that the plain
  // check fetched nothing.
  const size_t fetched = sim.log("role=media").size();

  const Checked plain = run_check(t.app, dest);
  EXPECT_EQ(plain.exit, VerifyExit::kDamaged);
  EXPECT_EQ(plain.summary["totals"]["changed"], 1u);
  EXPECT_EQ(plain.summary["totals"]["missing"], 1u);

  const Checked repaired = run_check(t.app, dest, /*repair=*/true);
  // The exit status and totals tell the state after the repair, not the damage it found.
  EXPECT_EQ(repaired.exit, VerifyExit::kWhole) << repaired.errors;
  EXPECT_EQ(repaired.summary["repaired"], true);
  EXPECT_EQ(repaired.summary["totals"]["whole"], m.photos.size());
  EXPECT_EQ(repaired.summary["totals"]["changed"], 0u);
  EXPECT_EQ(repaired.summary["totals"]["missing"], 0u);
  // Only the two damaged files were asked for again.
  EXPECT_EQ(sim.log("role=media").size(), fetched + 2);
  testing::expect_byte_identical(sim, album);
  // Only the edited file leaves a copy, since the removed one had nothing to keep.
  ASSERT_EQ(repaired.summary["kept"].size(), 1u);
  const fs::path kept = repaired.summary["kept"][0].get<std::string>();
  EXPECT_EQ(kept.parent_path(), album);
  // Only the start of the name is compared, since what follows it depends on the day the test
  // runs.
  EXPECT_EQ(kept.filename().string().rfind(changed.filename().string() + ".changed-", 0), 0u);
  EXPECT_EQ(read_file(kept), edited);
  // The repair is not the last plan: the whole backup still is.
  EXPECT_EQ(app::load_last_plan(t.app.config)->albums, request->albums);
}

#endif

}  // namespace
}  // namespace tessary
