#pragma once
// Whole backup runs against tessary-sim for the run suites: a signed-in application with its own
// simulator and destination, the facts of the simulator's catalogue the suites go by, and readers
// of what a run leaves behind.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "download/manifest.hpp"
#include "download/records.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

namespace tessary::testing {

// Facts of tessary-sim's catalogue (tools/sim/src/catalogue.cpp) that the run suites count on.
namespace catalogue {
// The signed-in member ("me", "fjordlight"): photosets by tag, with how many items each holds.
inline constexpr uint64_t kClipsItems = 7;        // "videos": "Clips"
inline constexpr uint64_t kClipsAsVideo = 6;      // saved as mp4; the one with only a player as jpg
inline constexpr uint64_t kScreenshotsItems = 6;  // "png": "Screenshots", PNG originals
inline constexpr uint64_t kScansItems = 6;        // "no_sizes": "Scans"
inline constexpr uint64_t kScansWithoutSizes = 2;  // of them, with no size to download
inline constexpr uint64_t kHolidayItems = 5;       // each of the two "dup_title" sets, "Holiday"
inline constexpr uint64_t kOddCharsItems = 4;      // "odd_chars"
inline constexpr uint64_t kEmptyTitleItems = 3;    // "empty_title"
inline constexpr uint64_t kOldCameraItems = 6;     // "exif": "Old camera"
// Another member ("rich", "jberg_photos").
inline constexpr uint64_t kGardenItems = 25;             // the set titled "Garden"
inline constexpr uint64_t kSpringInEdinburghItems = 40;  // two chunks
inline constexpr uint64_t kRichFavorites = 40;
inline constexpr uint64_t kRichFavoriteVideos = 4;  // of the video member, needing getSizes
}  // namespace catalogue

// The code an event names; a name the vocabulary lacks fails the test.
ErrorCode code_named(const std::string& name);

// ImageDescription of each file as exiftool reads it (file name to text; "" when there is none).
std::map<std::string, std::string> image_descriptions(
    const std::vector<std::filesystem::path>& files);
// "credits.csv" read back by Python's csv module.
std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& p);
// The folder's manifest; a folder without a valid one fails the test.
download::Manifest manifest_of(const std::filesystem::path& folder);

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

  Answer run(const Json& req) {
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
               r.at("code").is_null() ? ErrorCode::kOther
                                      : code_named(r.at("code").get<std::string>())});
      }
      p.preparing = payload.at("preparing").get<bool>();
      p.prepared = payload.at("prepared").get<uint64_t>();
      out.push_back(p);
    }
    return out;
  }

  std::map<std::string, std::string> served() const { return served_media(sim); }
  std::string sim_sha(const std::string& media_path) const {
    return testing::sim_sha(sim, media_path);
  }
  size_t media_requests() const { return sim.log("role=media").size(); }
  size_t calls(const std::string& method) const {
    return sim.log("flickr_method=" + method).size();
  }

  // Every file a folder's manifest names is byte-identical to what the sim served for one of the
  // photos the manifest files under that name (two photos can share a name). Answers the ids.
  std::set<std::string> expect_manifest_matches_sim(const std::filesystem::path& folder,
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
  std::filesystem::path dest = root.path() / "backup";
  TestApp app{sim.base()};
  app::CommandTable table{app.app};
};

// The events of a run that reached its end: the first event, then per chunk of 25 one checking
// event per task (prepared counting up) before that chunk's outcome events (completed counting up
// one at a time), then the last event.
void expect_chunked_order(const std::vector<download::Progress>& events, uint64_t total);

}  // namespace tessary::testing
