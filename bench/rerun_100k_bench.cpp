// A second backup run over 100,000 items that are all on disk already: listing (200 pages of
// 500) and the skip test of every item, without any per-item service call. The first run, which
// puts the items on disk, is not timed. The sim adds no latency unless --service-ms asks for it.
//
//   rerun_100k_bench [--items N] [--reruns R] [--dest-root DIR] [--keep 1] [--service-ms MS]
//   rerun_100k_bench --library 1 [--albums A] [--reruns R] [--service-ms MS] [--dest-root DIR]
//                    [--keep 1] [--only "unchanged" | "one album touched" |
//                                    "photo added, plan replayed" | "every album listed"]
//
// --library 1 backs up a library of A albums (200) of about 500 items each instead, as the page
// sends them (from the album list, with their stamps and counts), then re-checks it unchanged,
// with one album touched on Flickr, with a photo added to one album on Flickr while the first
// run's request is replayed (as `tessary backup --last` does), and once with every album listed
// in full: the time and the Flickr calls by method of each (--only: that case alone). A run
// reads the album list itself, so each case's calls include its pages.
//
// With --keep 1 the backup under DIR stays for the next invocation, whose first run is then a
// re-check too: two builds can take turns on one library.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "backup_rig.hpp"
#include "support/sim.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// The Flickr calls and media requests the sim logged since its log was last cleared.
std::string calls_since_clear(const tessary::testing::Sim& sim, size_t* media_out = nullptr) {
  std::map<std::string, size_t> calls;
  size_t media = 0;
  for (const auto& e : sim.log()) {
    if (e.value("role", "") == "media") ++media;
    if (e.contains("flickr_method")) ++calls[e["flickr_method"].get<std::string>()];
  }
  if (media_out != nullptr) *media_out = media;
  std::string by_method;
  for (const auto& [m, n] : calls) by_method += " " + m + "=" + std::to_string(n);
  return by_method;
}

int library(int albums, int reruns, const std::string& service_ms, const std::string& dest_root,
            bool keep, const std::string& only) {
  // Ordinary sets partition the items in sets, which are 85 % of the ordinary items.
  const uint64_t in_sets = static_cast<uint64_t>(albums) * 500;
  tessary::testing::Sim sim({"--items", std::to_string(in_sets * 100 / 85 + 400), "--sets",
                             std::to_string(albums), "--video-kb", "8", "--latency-service-ms",
                             service_ms});
  bench::Rig rig(sim.base(), sim.admin_token());
  std::set<std::string> ordinary;
  // Held in a variable: a loop over a member of the call's temporary would read freed memory.
  const Json catalogue = sim.admin_get("catalogue");
  for (const auto& m : catalogue["members"])
    if (m["role"] == "me")
      for (const auto& set : m["sets"])
        if (set["tag"] == "ordinary") ordinary.insert(set["id"].get<std::string>());
  auto listed = [&] {
    Json out = Json::array();
    auto rows = tessary::testing::invoke(rig.table, "list_albums");
    for (const auto& row : rows.value)
      if (ordinary.count(row["id"].get<std::string>())) out.push_back(Json::parse(row.dump()));
    return out;
  };
  tessary::testing::TempDir scratch;
  const fs::path dest = (dest_root.empty() ? scratch.path() : fs::path(dest_root)) / "backup";
  auto request = [&] {
    return Json{{"albums", listed()}, {"size", "Square"}, {"dest_dir", dest.string()}};
  };
  Json req = request();
  uint64_t items = 0;
  for (const auto& a : req["albums"])
    items += a["photos"].get<uint64_t>() + a["videos"].get<uint64_t>();
  double first = rig.run(req);
  std::printf("first run             %zu albums, %llu items saved in %.1f s (completed %s)\n",
              req["albums"].size(), static_cast<unsigned long long>(items), first,
              rig.events.last().value("completed", OrderedJson()).dump().c_str());

  enum class Change { kNone, kTouch, kAddPhoto };
  struct Mode {
    const char* name;
    Change change;
    bool check_all;
  };
  for (const Mode& mode :
       {Mode{"unchanged", Change::kNone, false}, Mode{"one album touched", Change::kTouch, false},
        Mode{"photo added, plan replayed", Change::kAddPhoto, false},
        Mode{"every album listed", Change::kNone, true}}) {
    if (!only.empty() && only != mode.name) continue;
    std::vector<double> times;
    std::string calls;
    size_t media = 0;
    for (int r = 0; r < reruns; ++r) {
      const Json& album = req["albums"][static_cast<size_t>(r) % req["albums"].size()];
      if (mode.change == Change::kTouch) sim.admin_post("touch-set", {{"id", album["id"]}});
      if (mode.change == Change::kAddPhoto) sim.admin_post("add-to-set", {{"id", album["id"]}});
      // The album list is asked before the timer, as the page does; a replayed plan is the first
      // run's request.
      Json again = mode.change == Change::kAddPhoto ? req : request();
      if (mode.check_all) again["check_all"] = true;
      sim.admin_delete("log");
      times.push_back(rig.run(again));
      calls = calls_since_clear(sim, &media);
    }
    std::printf("%-26s median/%d %.3f s, media requests %zu, service calls:%s\n", mode.name, reruns,
                bench::median(times), media, calls.c_str());
  }
  std::error_code ec;
  if (!dest_root.empty() && !keep) fs::remove_all(dest, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t target = 100000;
  int reruns = 3;
  std::string dest_root;
  bool keep = false;
  bool library_mode = false;
  int albums = 200;
  std::string service_ms = "0";
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--items") target = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--reruns") reruns = std::atoi(argv[i + 1]);
    if (flag == "--dest-root") dest_root = argv[i + 1];
    if (flag == "--service-ms") service_ms = argv[i + 1];
    if (flag == "--keep") keep = std::string(argv[i + 1]) == "1";
    if (flag == "--library") library_mode = std::string(argv[i + 1]) == "1";
    if (flag == "--albums") albums = std::atoi(argv[i + 1]);
    if (flag == "--only") only = argv[i + 1];
  }
  if (library_mode) return library(albums, reruns, service_ms, dest_root, keep, only);

  int library = bench::library_for_big_set(target, static_cast<int>(target * 2));
  tessary::testing::Sim sim(
      {"--items", std::to_string(library), "--video-kb", "8", "--latency-service-ms", service_ms});
  bench::Rig rig(sim.base(), sim.admin_token());
  Json set = bench::member_set(sim.admin_get("catalogue"), "me", "big");
  const uint64_t items = bench::set_size(set);
  tessary::testing::TempDir scratch;
  fs::path dest = (dest_root.empty() ? scratch.path() : fs::path(dest_root)) / "backup";
  Json request{{"albums", {bench::album_of(set)}}, {"size", "Square"}, {"dest_dir", dest.string()}};

  double first = rig.run(request);
  auto last = rig.events.last();
  std::printf("first run             %llu items saved in %.1f s (completed %s, error %s)\n",
              static_cast<unsigned long long>(items), first,
              last.value("completed", OrderedJson()).dump().c_str(),
              last.value("error", OrderedJson()).dump().c_str());

  std::vector<double> times;
  for (int r = 0; r < reruns; ++r) {
    sim.admin_delete("log");
    uint64_t events_before = rig.events.count;
    double t = rig.run(request);
    times.push_back(t);
    size_t media = 0;
    const std::string by_method = calls_since_clear(sim, &media);
    std::printf(
        "second run %d          %.3f s, %llu events, media requests %zu, service calls:%s\n", r + 1,
        t, static_cast<unsigned long long>(rig.events.count - events_before), media,
        by_method.c_str());
  }
  std::printf("items                 %llu in one album (%llu listing pages)\n",
              static_cast<unsigned long long>(items),
              static_cast<unsigned long long>(items / 500 + 1));
  std::printf("second run (median/%d) %.3f s\n", reruns, bench::median(times));
  std::error_code ec;
  if (!dest_root.empty() && !keep) fs::remove_all(dest, ec);
  return 0;
}
