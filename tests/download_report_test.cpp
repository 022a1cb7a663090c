// Run reports: the text of each language byte for byte, the language choice, the overflow of
// long lists, the file names and placement, and the link rule.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/report.hpp"
#include "support/fixtures.hpp"

using namespace tessary::download;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Stands between the English part and the localized one, with an empty line on each side.
const std::string kSeparator =
    "————————————————————————————————————————————————————————————";  // 60 × U+2014

// 43 entries: 30 downloaded and 10 already on disk make the 40 backed up, and 2 failed and 1
// refused make the 3 that are not. The refused one sits between the two failures, so the report
// has to gather entries by status instead of printing them as they come.
std::vector<RptEntry> holidays() {
  std::vector<RptEntry> e;
  for (int i = 0; i < 30; ++i) e.push_back({"janedoe-Holidays", "d", "l", RptStatus::kDownloaded});
  // A failure of a kind the report words, and one it does not: its own words alone.
  e.push_back({"janedoe-Holidays", "Harbour", "https://www.flickr.com/photos/jd/1",
               RptStatus::kFailed, tessary::ErrorCode::kDiskFull,
               "No space left on device (os error 28)"});
  // Without a code or error words the report line ends after the link.
  e.push_back({"janedoe-Holidays", "Pier", "https://www.flickr.com/photos/jd/3",
               RptStatus::kOwnerDisabled});
  for (int i = 0; i < 10; ++i)
    e.push_back({"janedoe-Holidays", "", "l", RptStatus::kAlreadyOnDisk});
  // The empty title is printed as "Untitled" in the language of the part; kOther has no wording of
  // its own.
  e.push_back({"janedoe-Holidays", "", "https://www.flickr.com/photos/jd/2", RptStatus::kFailed,
               tessary::ErrorCode::kOther, "flickr error: Photo not found"});
  return e;
}

// The "Status" line is there because the run was cancelled. The name of the album folder stands in
// place of the destination, which is not printed.
const std::string kEnglish =
    "Tessary backup\n"
    "When: 2024-05-01 09:30:12\n"
    "Folder: janedoe-Holidays\n"
    "Status: cancelled\n"
    "\n"
    "Backed up: 40 item(s) on disk\n"
    "Not backed up: 3 — failed 2, owner disabled download 1\n"
    "\n"
    "Not backed up — failed (2):\n"
    "  - Harbour — https://www.flickr.com/photos/jd/1 — the disk is full (No space left on device "
    "(os error 28))\n"
    "  - Untitled — https://www.flickr.com/photos/jd/2 — flickr error: Photo not found\n"
    "\n"
    "Not backed up — owner disabled download (1):\n"
    "  - Pier — https://www.flickr.com/photos/jd/3\n";

// Labels, the word for an empty title and the disk-full wording are translated; photo titles,
// links and the system's own error text stay as they came.
const std::string kGerman =
    "Tessary-Backup\n"
    "Wann: 2024-05-01 09:30:12\n"
    "Ordner: janedoe-Holidays\n"
    "Status: abgebrochen\n"
    "\n"
    "Gesichert: 40 Element(e) auf der Festplatte\n"
    "Nicht gesichert: 3 — fehlgeschlagen 2, Eigentümer hat Download deaktiviert 1\n"
    "\n"
    "Nicht gesichert — fehlgeschlagen (2):\n"
    "  - Harbour — https://www.flickr.com/photos/jd/1 — der Datenträger ist voll (No space left "
    "on device (os error 28))\n"
    "  - Ohne Titel — https://www.flickr.com/photos/jd/2 — flickr error: Photo not found\n"
    "\n"
    "Nicht gesichert — Eigentümer hat Download deaktiviert (1):\n"
    "  - Pier — https://www.flickr.com/photos/jd/3\n";

// The two counts are joined by the Japanese comma and the note on the disk is in full-width
// brackets, but the brackets around the system's error text stay ASCII. The comparison is byte for
// byte, so the difference matters.
const std::string kJapanese =
    "Tessary バックアップ\n"
    "日時: 2024-05-01 09:30:12\n"
    "フォルダー: janedoe-Holidays\n"
    "状態: キャンセル\n"
    "\n"
    "バックアップ済み: 40 件（ディスク上）\n"
    "未バックアップ: 3 — 失敗 2、所有者がダウンロードを無効化 1\n"
    "\n"
    "未バックアップ — 失敗 (2):\n"
    "  - Harbour — https://www.flickr.com/photos/jd/1 — ディスクがいっぱいです (No space left on "
    "device (os error 28))\n"
    "  - 無題 — https://www.flickr.com/photos/jd/2 — flickr error: Photo not found\n"
    "\n"
    "未バックアップ — 所有者がダウンロードを無効化 (1):\n"
    "  - Pier — https://www.flickr.com/photos/jd/3\n";

// English comes first in every report, and a second language is only appended, so each expected
// text begins with kEnglish.
TEST(RenderReport, CancelledAlbumReportInEachLanguage) {
  struct Case {
    std::string lang, expected;
  } cases[] = {
      {"en", kEnglish},
      {"de", kEnglish + "\n" + kSeparator + "\n\n" + kGerman},
      {"ja", kEnglish + "\n" + kSeparator + "\n\n" + kJapanese},
      // Anything but exactly "de" or "ja" is the English report alone.
      {"", kEnglish},
      {"de-DE", kEnglish},
      {"DE", kEnglish},
      {"ja-JP", kEnglish},
      {"fr", kEnglish},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_report(c.lang, "2024-05-01 09:30:12", "/home/jane/Backup",
                            std::string("janedoe-Holidays"), holidays(), RunEnd::kCancelled),
              c.expected)
        << "lang " << c.lang;
  }
}

TEST(RenderReport, FinishedRunWithoutFailuresHasFiveLines) {
  // The entries come from two folders, but with no folder given the report covers the run: it
  // prints the destination as passed, trailing slash included, and has no status line for a
  // finished run.
  std::vector<RptEntry> e = {{"a-B", "x", "l", RptStatus::kDownloaded},
                             {"a-C", "y", "l", RptStatus::kAlreadyOnDisk}};
  EXPECT_EQ(
      render_report("en", "this run", "/home/jane/Backup/", std::nullopt, e, RunEnd::kFinished),
      "Tessary backup\n"
      "When: this run\n"
      "Destination: /home/jane/Backup/\n"
      "\n"
      "Backed up: 2 item(s) on disk\n");
  // The when-text is never translated.
  EXPECT_EQ(render_report("de", "this run", "/d", std::nullopt, e, RunEnd::kFinished),
            "Tessary backup\nWhen: this run\nDestination: /d\n\nBacked up: 2 item(s) on disk\n" +
                std::string("\n") + kSeparator + "\n\n" +
                "Tessary-Backup\nWann: this run\nZiel: /d\n\n"
                "Gesichert: 2 Element(e) auf der Festplatte\n");
  // Only refusals still give the "not backed up" line, with a failed count of 0.
  std::vector<RptEntry> refused = {{"a-B", "p", "L", RptStatus::kOwnerDisabled}};
  // The summary line names both counts even when one is 0, but a section is printed only for a
  // status that has entries.
  EXPECT_EQ(
      render_report("ja", "w", "/d", std::nullopt, refused, RunEnd::kFinished),
      "Tessary backup\nWhen: w\nDestination: /d\n\nBacked up: 0 item(s) on disk\n"
      "Not backed up: 1 — failed 0, owner disabled download 1\n\n"
      "Not backed up — owner disabled download (1):\n  - p — L\n" +
          std::string("\n") + kSeparator + "\n\n" +
          "Tessary バックアップ\n日時: w\n保存先: /d\n\nバックアップ済み: 0 件（ディスク上）\n"
          "未バックアップ: 1 — 失敗 0、所有者がダウンロードを無効化 1\n\n"
          "未バックアップ — 所有者がダウンロードを無効化 (1):\n  - p — L\n");
}

// Gives the lines without their line feeds. For "a\nb\n" it returns "a" and "b" and `start` ends
// at 4, the size of the text; a last line without a line feed would leave `start` short and be
// reported. Empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return out;
}

TEST(RenderReport, ListsStopAtFiftyWithAnOverflowLine) {
  struct Case {
    // 120 failures leave 120 - 50 = 70 for the overflow line and 51 leave 1. Exactly 50 fit, so
    // the last entry, t49, is also the last line.
    int failed;
    std::string lang;
    std::string last_line;
  } cases[] = {
      {120, "en", "  …and 70 more (see the manifest for the full list)"},
      {51, "en", "  …and 1 more (see the manifest for the full list)"},
      {50, "en", "  - t49 — l49"},
      {120, "ja", "  …他 70 件（全リストはマニフェストを参照）"},
      {120, "de", "  …und 70 weitere (vollständige Liste im Manifest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + std::to_string(c.failed));
    std::vector<RptEntry> e;
    for (int i = 0; i < c.failed; ++i) {
      e.push_back({"f", "t" + std::to_string(i), "l" + std::to_string(i), RptStatus::kFailed});
    }
    auto lines = lines_of(render_report(c.lang, "w", "/d", std::string("f"), e, RunEnd::kFinished));
    EXPECT_EQ(lines.back(), c.last_line);
    // The localized part (or the English one alone) lists the first 50 in run order.
    auto first = std::find(lines.rbegin(), lines.rend(), "  - t0 — l0");
    ASSERT_NE(first, lines.rend());
    size_t listed = 0;
    // base() of a reverse iterator points one past its element, so stepping back by one gives the
    // same line going forward. The walk ends at the overflow line or at the end of the text.
    for (auto it = first.base() - 1; it != lines.end() && it->rfind("  - ", 0) == 0; ++it) {
      EXPECT_EQ(*it, "  - t" + std::to_string(listed) + " — l" + std::to_string(listed));
      ++listed;
    }
    EXPECT_EQ(listed, 50u);
  }
}

TEST(ReportStamp, ReplacesSpacesSlashesAndColons) {
  struct Case {
    // No start time, an empty one and the placeholder "this run" all give "latest". Dots are kept,
    // but slashes become hyphens, so "../.." turns into "..-.." and the stamp can't lead into
    // another folder.
    std::optional<std::string> started_at;
    std::string stamp;
  } cases[] = {
      {"2024-05-01 09:30:12", "2024-05-01-09-30-12"},
      {"1/2/2024 9.30", "1-2-2024-9.30"},
      {"../..", "..-.."},
      {std::nullopt, "latest"},
      {"", "latest"},
      {"this run", "latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_stamp(c.started_at), c.stamp);
}

TEST(RptLink, FollowsSourceThenOwnerThenSelectionThenUser) {
  struct Case {
    // An empty source counts as none. The second row also has `selection` set, yet the owner's
    // link wins; the selection link is used only when neither source nor owner is known, and the
    // user's own id comes last.
    std::optional<std::string> source, owner;
    bool selection;
    std::string link;
  } cases[] = {
      {"https://www.flickr.com/photos/jo/9/", "77@N01", true,
       "https://www.flickr.com/photos/jo/9/"},
      {"", "77@N01", true, "https://www.flickr.com/photos/77@N01/9"},
      {std::nullopt, "77@N01", false, "https://www.flickr.com/photos/77@N01/9"},
      {std::nullopt, std::nullopt, true, "https://www.flickr.com/photo.gne?id=9"},
      {"", std::nullopt, false, "https://www.flickr.com/photos/1@N00/9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpt_link("9", c.source, c.owner, "1@N00", c.selection), c.link);
  }
}

class WriteReports : public ::testing::Test {
 protected:
  // Declared before `dest`, which is built from it: members are initialized in the order of their
  // declaration.
  TempDir tmp;
  fs::path dest = tmp / "dest";
  // Two folder names differ only in case and have to stay two reports, so these tests need a file
  // system that tells upper and lower case apart. The last entry has no folder, and its report
  // goes straight into the destination.
  std::vector<RptEntry> entries = {
      {"anna-Zoo", "z1", "L1", RptStatus::kFailed},
      {"anna-Trip", "t1", "L2", RptStatus::kDownloaded},
      {"Anna-Trip", "T1", "L3", RptStatus::kAlreadyOnDisk},
      {"anna-Trip", "t2", "L4", RptStatus::kFailed},
      {"", "loose", "L5", RptStatus::kOwnerDisabled},
  };
  // The album folders have to exist first, as write_reports does not create them.
  void SetUp() override {
    for (std::string f : {"anna-Zoo", "anna-Trip", "Anna-Trip"}) fs::create_directories(dest / f);
  }
  // Paths relative to the destination, files only. They are sorted because directory iteration has
  // no fixed order; in byte order "Anna-Trip" comes before "Tessary" and "anna-Trip" after it.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dest).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WriteReports, OneReportPerFolderAndOneForTheRun) {
  write_reports(dest, "2024-05-01 09:30:12", "en", entries, RunEnd::kFinished);
  EXPECT_EQ(files(), (std::vector<std::string>{
                         "Anna-Trip/Tessary-report-2024-05-01-09-30-12.txt",
                         "Tessary-backup-2024-05-01-09-30-12.txt",
                         "Tessary-report-2024-05-01-09-30-12.txt",  // entries without a folder
                         "anna-Trip/Tessary-report-2024-05-01-09-30-12.txt",
                         "anna-Zoo/Tessary-report-2024-05-01-09-30-12.txt",
                     }));
  // Counts t1 and t2 alone; T1 belongs to the folder with the capital A.
  EXPECT_EQ(read_file(dest / "anna-Trip" / "Tessary-report-2024-05-01-09-30-12.txt"),
            "Tessary backup\nWhen: 2024-05-01 09:30:12\nFolder: anna-Trip\n\n"
            "Backed up: 1 item(s) on disk\n"
            "Not backed up: 1 — failed 1, owner disabled download 0\n\n"
            "Not backed up — failed (1):\n  - t2 — L4\n");
  // An empty folder name still gives the "Folder:" line, with nothing after its space, where the
  // report for the run prints the destination.
  EXPECT_EQ(read_file(dest / "Tessary-report-2024-05-01-09-30-12.txt"),
            "Tessary backup\nWhen: 2024-05-01 09:30:12\nFolder: \n\n"
            "Backed up: 0 item(s) on disk\n"
            "Not backed up: 1 — failed 0, owner disabled download 1\n\n"
            "Not backed up — owner disabled download (1):\n  - loose — L5\n");
  // The run's report lists failures in the order of the entries, z1 before t2, although the
  // folders sort the other way round.
  EXPECT_EQ(read_file(dest / "Tessary-backup-2024-05-01-09-30-12.txt"),
            "Tessary backup\nWhen: 2024-05-01 09:30:12\nDestination: " + dest.string() +
                "\n\nBacked up: 2 item(s) on disk\n"
                "Not backed up: 3 — failed 2, owner disabled download 1\n\n"
                "Not backed up — failed (2):\n  - z1 — L1\n  - t2 — L4\n\n"
                "Not backed up — owner disabled download (1):\n  - loose — L5\n");
}

TEST_F(WriteReports, WithoutStartStampTheFilesAreLatestAndReplaced) {
  // Without a start time each run uses the same file name, so the new report meets this file. The
  // text checked below has to begin with the new report, which rules out appending to the old one.
  write_file(dest / "Tessary-backup-latest.txt", "an earlier, longer report that must go away\n");
  // Only one entry is passed on, so the other two folders made by SetUp get no report.
  write_reports(dest, std::nullopt, "ja", {entries[1]}, RunEnd::kCancelled);
  EXPECT_EQ(files(), (std::vector<std::string>{"Tessary-backup-latest.txt",
                                               "anna-Trip/Tessary-report-latest.txt"}));
  auto text = read_file(dest / "Tessary-backup-latest.txt");
  EXPECT_EQ(text.rfind("Tessary backup\nWhen: this run\n", 0), 0u);
  // The Japanese part repeats "this run" untranslated and carries the cancelled status too.
  EXPECT_NE(text.find("\n日時: this run\n"), std::string::npos);
  EXPECT_NE(text.find("\n状態: キャンセル\n"), std::string::npos);
}

TEST_F(WriteReports, NoEntriesNoFiles) {
  // Not even the report for the run is written, though it was cancelled. The empty folders from
  // SetUp don't show, as files() lists regular files only.
  write_reports(dest, "2024-05-01 09:30:12", "en", {}, RunEnd::kCancelled);
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteReports, AMissingAlbumFolderSkipsOnlyItsReport) {
  // fs::remove deletes a folder only if it is empty, which it is before the reports are written.
  fs::remove(dest / "anna-Zoo");
  write_reports(dest, "s", "en", entries, RunEnd::kFinished);
  // The folder is not made again just to hold a report, and the other folder and the run still get
  // theirs.
  EXPECT_FALSE(fs::exists(dest / "anna-Zoo"));
  EXPECT_TRUE(fs::exists(dest / "anna-Trip" / "Tessary-report-s.txt"));
  EXPECT_TRUE(fs::exists(dest / "Tessary-backup-s.txt"));
}

}  // namespace
