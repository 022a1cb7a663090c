// "credits.csv": the exact bytes of a new and a grown file, and its rows read back by an
// independent CSV reader (Python's csv module).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/credits.hpp"
#include "download/manifest.hpp"
#include "download/report.hpp"
#include "support/fixtures.hpp"
#include "util/json.hpp"

using namespace tessary;
using namespace tessary::download;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The UTF-8 byte-order mark. It may stand only once, at the very start of the file.
const std::string kBom = "\xEF\xBB\xBF";

// The rows as Python's csv module reads the file (byte-order mark dropped by utf-8-sig).
std::vector<std::vector<std::string>> read_csv(const fs::path& file) {
  // The shell gets the script in single quotes, so the Python code uses double quotes only.
  // newline="" hands line breaks inside quoted fields to the csv module unchanged.
  const std::string cmd =
      "python3 -c 'import csv, json, sys; "
      "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
      "encoding=\"utf-8-sig\")))))' '" +
      file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    // The ASSERT macros return without a value and so do not compile in a function that returns
    // one; the failure is recorded and an empty list returned instead.
    ADD_FAILURE() << "cannot start python3";
    return {};
  }
  std::string out;
  char buf[4096];
  // fread does not terminate the buffer, so exactly n bytes are appended each time, until it
  // returns 0.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // popen starts a shell, so a missing python3 does not give a null pipe; it shows here as a
  // non-zero exit status.
  EXPECT_EQ(::pclose(p), 0) << out;
  auto j = jsonu::parse(out);
  if (!j) {
    ADD_FAILURE() << "python3 printed: " << out;
    return {};
  }
  return j->get<std::vector<std::vector<std::string>>>();
}

// A comma, a quote, a line feed or a carriage return puts the field in quotes, and each quote
// inside is doubled: a lone " becomes four. Spaces at the ends need no quotes and are kept.
TEST(CsvField, QuotesCommasQuotesAndLineBreaksOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Jane Doe", "Jane Doe"},         {"", ""},
      {"Doe, Jane", "\"Doe, Jane\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"\"", "\"\"\"\""},
      {" padded ", " padded "},         {"cr\rquoted", "\"cr\rquoted\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

class Credits : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are initialized in the order they are declared, so tmp must stay above folder, and
  // folder above file.
  fs::path folder = tmp / "jo-Trip";
  fs::path file = folder / "credits.csv";
  void SetUp() override { fs::create_directories(folder); }
};

TEST_F(Credits, FirstRunWritesMarkHeaderAndRowsAndLaterRunsAppendRowsOnly) {
  // The first value of each row, jo-Trip, is not written to the file. An empty author or source
  // still gets its comma, so every line keeps four fields.
  append_credits(folder, {{"jo-Trip", "1_Pier.jpg", "Jo Smith", "Attribution License",
                           "https://www.flickr.com/photos/jo/1/"},
                          {"jo-Trip", "2_Untitled.jpg", "", "license 11", ""}});
  EXPECT_EQ(read_file(file), kBom +
                                 "file,author,license,source\n"
                                 "1_Pier.jpg,Jo Smith,Attribution License,"
                                 "https://www.flickr.com/photos/jo/1/\n"
                                 "2_Untitled.jpg,,license 11,\n");
  // The second call must add one line and repeat neither mark nor header.
  append_credits(folder, {{"jo-Trip", "3_Dock.png", "Doe, Jane", "All Rights Reserved", "s"}});
  EXPECT_EQ(read_file(file), kBom +
                                 "file,author,license,source\n"
                                 "1_Pier.jpg,Jo Smith,Attribution License,"
                                 "https://www.flickr.com/photos/jo/1/\n"
                                 "2_Untitled.jpg,,license 11,\n"
                                 "3_Dock.png,\"Doe, Jane\",All Rights Reserved,s\n");
  EXPECT_EQ(
      read_csv(file),
      (std::vector<std::vector<std::string>>{
          {"file", "author", "license", "source"},
          {"1_Pier.jpg", "Jo Smith", "Attribution License", "https://www.flickr.com/photos/jo/1/"},
          {"2_Untitled.jpg", "", "license 11", ""},
          {"3_Dock.png", "Doe, Jane", "All Rights Reserved", "s"},
      }));
}

// If a line break or comma inside a value were not quoted, the reader would find extra rows or
// fields.
TEST_F(Credits, AwkwardValuesReadBackAsFourFields) {
  const std::vector<CreditRow> rows = {
      {"", "1_a.jpg", "Doe, Jane", "CC BY 2.0", "https://x/?a=1,2"},
      {"", "2_\"quoted\".jpg", "The \"Real\" Jo", "l", ""},
      {"", "3_b.jpg", "two\nlines", " spaced ", "山田 太郎"},
      {"", "4_c.jpg", "\"", ",", "\n"},
  };
  append_credits(folder, rows);
  auto read = read_csv(file);
  // The header makes five rows out of four. The assertion also keeps read[i + 1] below within
  // bounds.
  ASSERT_EQ(read.size(), rows.size() + 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read[i + 1], (std::vector<std::string>{rows[i].file, rows[i].author, rows[i].license,
                                                     rows[i].source}));
  }
}

TEST_F(Credits, AnExistingFileIsAppendedToAsItIs) {
  write_file(file, "written by hand;no header");  // no mark, no header, no final line feed
  // The new row begins right where the old text ends, giving header1_a.jpg, because nothing is put
  // in front of it.
  append_credits(folder, {{"", "1_a.jpg", "A", "L", "S"}});
  EXPECT_EQ(read_file(file), "written by hand;no header1_a.jpg,A,L,S\n");
}

TEST_F(Credits, NothingToAppendOrNowhereToWrite) {
  // No rows means no file at all, not one with just a header.
  append_credits(folder, {});
  EXPECT_FALSE(fs::exists(file));
  // A missing folder is not created, and the call returns without throwing.
  append_credits(tmp / "missing", {{"", "1_a.jpg", "A", "L", "S"}});
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace

namespace {

// The writes a backup goes on without (credits, manifests, reports) each leave one line naming
// the file they could not write.
TEST(DroppedWrites, EachLeavesOneLineNamingTheFile) {
  TempDir tmp;
  // The destination is a file, so nothing can be written below it.
  const fs::path dest = tmp.path() / "not-a-folder";
  write_file(dest, "x");
  struct Case {
    std::string name;
    // Stored as a function so that the write runs later, while stderr is being captured.
    std::function<void()> write;
    std::string line_start;
    // write_reports tries two files here, so it leaves two lines; the other writers leave one
    // each.
    long lines;
  };
  const std::vector<Case> cases = {
      {"credits",
       [&] {
         append_credits(dest / "Trip", {{"", "1_a.jpg", "A", "L", "S"}});
       },
       "[credits] could not write " + (dest / "Trip" / "credits.csv").string() + ": ", 1},
      {"manifest",
       [&] {
         write_manifests(dest, "2024-01-01T00:00:00Z", {{"Trip", {{"1", "1_a.jpg", {}}}}});
       },
       "[manifest] could not write " + (dest / "Trip" / kManifestFileName).string() + ": ", 1},
      {"report",
       [&] {
         write_reports(dest, std::nullopt, "en", {{"", "t", "https://x", RptStatus::kFailed}},
                       RunEnd::kFinished);
       },
       // The report of the folder-less items and the backup's report.
       "[report] could not write " + dest.string() + "/Tessary-", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps one writer's lines out of the next one's count.
    tessary::testing::StderrToFile captured;
    c.write();
    const std::string text = captured.text();
    captured.restore();
    // rfind with position 0 can only match at the start, so this tests for a prefix. What follows
    // the path, the reason of the failure, is left open.
    EXPECT_EQ(text.rfind(c.line_start, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines) << text;
  }
}

}  // namespace
