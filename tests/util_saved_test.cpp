// A kept record read in its three steps, each failure told by the step that failed, and written
// whole into place in either layout.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "util/saved.hpp"

using namespace tessary;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

namespace {

struct Pair {
  std::string name;
  uint64_t count;
};

// Members are read in order and the first failure is returned, so a record with both members bad
// is told by "name" alone.
Result<Pair> read_pair(const Json& j) {
  jsonu::Fields f(j);
  auto name = f.string("name");
  if (!name) return name.failure();
  auto count = f.u64("count");
  if (!count) return count.failure();
  return Pair{std::move(name).value(), *count};
}

using Step = saved::Failure::Step;

TEST(SavedRead, EachFailureIsToldByItsStep) {
  struct Case {
    const char* what;
    // Puts the case's file, link or folder at the path it is given. An ASSERT inside leaves only
    // the lambda, not the test.
    std::function<void(const std::filesystem::path&)> make;
    Step step;
    const char* detail;  // a part of the detail
  };
  // A dangling link counts as absent, with the same detail as an empty place, because the link is
  // followed. The FIFO has no writer, so a plain blocking open for reading would hang there
  // instead of failing.
  const std::vector<Case> cases = {
      {"nothing there", [](const auto&) {}, Step::kAbsent, "No such file"},
      {"a link to nothing",
       [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "gone", p); },
       Step::kAbsent, "No such file"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, Step::kUnreadable,
       "not a regular file"},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Step::kUnreadable,
       "not a regular file"},
      {"cut short", [](const auto& p) { write_file(p, "{\"name\": \"a\","); }, Step::kNotJson,
       "parse error"},
      {"empty", [](const auto& p) { write_file(p, ""); }, Step::kNotJson, "parse error"},
      {"a member missing", [](const auto& p) { write_file(p, R"({"name": "a"})"); },
       Step::kUndecodable, "count"},
      {"a member of the wrong type",
       [](const auto& p) { write_file(p, R"({"name": 3, "count": 1})"); }, Step::kUndecodable,
       "name"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so what one case made is not in the way of the next.
    TempDir dir;
    const auto path = dir / "record.json";
    c.make(path);
    auto read = saved::read<Pair>(path, read_pair);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.failure().step, c.step) << c.what;
    // Only a part is looked for, since the text around it is not the test's to fix.
    EXPECT_NE(read.failure().detail.find(c.detail), std::string::npos)
        << c.what << ": " << read.failure().detail;
    EXPECT_FALSE(saved::read<Pair>(path, read_pair).or_nothing()) << c.what;
  }
}

TEST(SavedWrite, WritesOverTheRecordInEitherLayoutAndReadsBack) {
  TempDir dir;
  const auto path = dir / "record.json";
  // The old text is longer than either new one, so a write that did not cut the file down would
  // leave a tail behind and fail the comparison.
  write_file(path, "an older record that is longer than the new one");
  // The member order is kept: "name" is written before "count", which sorting by key would turn
  // round. The Ä goes out as itself and not as an escape.
  OrderedJson record = {{"name", "Äbc"}, {"count", 7}};

  ASSERT_TRUE(saved::write(path, record, saved::Layout::kCompact, files::Durability::kForReaders));
  EXPECT_EQ(read_file(path), R"({"name":"Äbc","count":7})");
  // The second write lands on the compact record of the first. The pretty layout indents by two
  // spaces and ends without a newline.
  ASSERT_TRUE(saved::write(path, record, saved::Layout::kPretty, files::Durability::kContents));
  EXPECT_EQ(read_file(path), "{\n  \"name\": \"Äbc\",\n  \"count\": 7\n}");

  auto read = saved::read<Pair>(path, read_pair);
  ASSERT_TRUE(read) << read.failure().detail;
  EXPECT_EQ(read.value().name, "Äbc");
  EXPECT_EQ(read.value().count, 7u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
