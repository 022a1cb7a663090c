/*
 * Drives a whole backup from catalogue to disk and then checks the result. The tags given to
 * back_up_own_sets are looked up with own_set and become the albums of one download request, and
 * the end of the run is read from the client's event list, not from the answer.
 * expect_byte_identical works afterwards from the folder's manifest, joining its photo ids with
 * those in the sim's media log to compare digests.
 */
#include "support/backup_flow.hpp"

#include <gtest/gtest.h>

#include "download/manifest.hpp"
#include "support/fixtures.hpp"
#include "support/media_checks.hpp"

namespace tessary::testing {

Json own_set(const Sim& sim, const std::string& tag) {
  const Json catalogue = sim.admin_get("catalogue");
  for (const auto& m : catalogue["members"])
    if (m["role"] == "me")
      for (const auto& s : m["sets"])
        if (s["tag"] == tag) return s;
  return nullptr;
}

Json sized_album(const Json& set) {
  return {{"id", set["id"]}, {"title", set["title"]},   {"is_virtual", false},
          {"kind", "set"},   {"photos", set["photos"]}, {"videos", set["videos"]}};
}

Json back_up_own_sets(HeadlessClient& h, const Sim& sim, const std::vector<std::string>& tags,
                      const std::filesystem::path& dest) {
  Json albums = Json::array();
  for (const auto& tag : tags) {
    Json s = own_set(sim, tag);
    albums.push_back(
        {{"id", s["id"]}, {"title", s["title"]}, {"is_virtual", false}, {"kind", "set"}});
  }
  // Events of earlier runs stay in the client's list. With 7 there already, the wait below looks
  // at the last one only once an eighth has come, so an old "done" can't end it.
  const size_t before = h.events().size();
  Json answer = h.invoke("download_albums", {{"req",
                                              {{"albums", albums},
                                               {"size", "Original"},
                                               {"dest_dir", dest.string()},
                                               {"started_at", "2026-05-01 09:30:12"},
                                               {"lang", "en"}}}});
  EXPECT_EQ(answer, Json({{"ok", nullptr}}));
  bool done = wait_for(
      [&] {
        auto e = h.events();
        return e.size() > before && e.back()["done"] == true;
      },
      std::chrono::seconds(180));
  EXPECT_TRUE(done);
  // After a timeout this is still the latest event, done or not: EXPECT_TRUE records the failure
  // but lets the function go on.
  auto e = h.events();
  return e.empty() ? Json() : e.back();
}

void expect_byte_identical(const Sim& sim, const std::filesystem::path& folder) {
  auto m = download::parse_manifest(read_file(folder / download::kManifestFileName));
  ASSERT_TRUE(m.has_value()) << folder;
  // With no photos the loop below would compare nothing and pass.
  EXPECT_FALSE(m->photos.empty());
  auto served = served_media(sim);
  for (const auto& [id, entry] : m->photos)
    EXPECT_EQ(sha256_of(folder / entry.file), sim_sha(sim, served[id])) << entry.file;
}

}  // namespace tessary::testing
