/*
 * Reads back what a backup run leaves behind and checks the order of its progress events.
 * Descriptions and CSV rows are read by outside programs whose JSON output is parsed here, so the
 * results do not depend on the application's own readers. Bad codes and manifests are reported as
 * non-fatal test failures and replaced by a default value, so the calling test continues.
 */
#include "support/sim_backup.hpp"

#include <algorithm>

#include "download/run.hpp"

namespace tessary::testing {

namespace fs = std::filesystem;

ErrorCode code_named(const std::string& name) {
  for (const auto& c : kPageCodes)
    if (name == c.name) return c.code;
  ADD_FAILURE() << "an event names the unknown code " << name;
  return ErrorCode::kOther;
}

std::map<std::string, std::string> image_descriptions(const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {"exiftool", "-q", "-j", "-ImageDescription"};
  for (const auto& f : files) argv.push_back(f);
  std::map<std::string, std::string> out;
  auto j = jsonu::parse(capture(argv));
  if (!j || !j->is_array()) return out;
  for (const auto& entry : *j) {
    const Json* d = jsonu::member(entry, "ImageDescription");
    // Keys are bare file names, so files of the same name in different folders share one entry. A
    // description such as 2019 may come out of exiftool as a JSON number and is turned back into
    // text.
    out[fs::path(entry.value("SourceFile", "")).filename().string()] =
        d == nullptr ? "" : (d->is_string() ? d->get<std::string>() : d->dump());
  }
  return out;
}

std::vector<std::vector<std::string>> read_csv(const fs::path& p) {
  // The utf-8-sig encoding drops a leading byte order mark, and the empty newline setting leaves
  // line breaks inside quoted fields to the csv module. The header row is returned as the first
  // row.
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

void expect_chunked_order(const std::vector<download::Progress>& events, uint64_t total) {
  ASSERT_GE(events.size(), 2u);
  download::Progress first;
  first.total = total;
  first.preparing = true;
  EXPECT_EQ(events.front(), first);
  EXPECT_TRUE(events.back().done);
  // Walks the events between the first and the last. For total 30 with an outcome for every item,
  // events 1 to 25 prepare, 26 to 50 complete, 51 to 55 prepare 26 to 30, 56 to 60 complete, and
  // 61 is the last. A total of 0 allows just two events.
  size_t i = 1;
  uint64_t prepared = 0, completed = 0;
  for (uint64_t begin = 0; begin < total && i + 1 < events.size(); begin += 25) {
    uint64_t chunk = std::min<uint64_t>(25, total - begin);
    for (uint64_t k = 0; k < chunk; ++k, ++i) {
      ASSERT_LT(i + 1, events.size());
      EXPECT_TRUE(events[i].preparing) << "event " << i;
      EXPECT_EQ(events[i].prepared, ++prepared) << "event " << i;
      // Completed must hold still while a chunk is prepared, at the count the earlier chunks
      // reached.
      EXPECT_EQ(events[i].completed, completed) << "event " << i;
    }
    // Runs until the next preparing event, so the number of outcomes is not tied to the chunk
    // size. These events report prepared as 0, while the local counter carries on into the next
    // chunk.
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

}  // namespace tessary::testing
