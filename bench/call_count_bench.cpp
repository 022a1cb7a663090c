// Flickr calls of a backup by method, counted in tessary-sim's request log, for a listing that
// carries the size addresses and metadata ("extras", as the runs ask today) next to one that
// does not (a sim started with --no-extras: every item is resolved by getSizes, as before the
// listing asked for them), side by side in one process run:
//  - own albums: 10,000 photos and 100 videos in 20 albums, nothing on disk;
//  - a foreign run: another member's album of 1,000 photos, nothing on disk.
// Also prints each run's wall time and whether both runs saved the same files (names and sizes).
//
//   call_count_bench [--runs R] [--dest-root DIR]

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "backup_rig.hpp"
#include "support/sim.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

struct Counts {
  std::map<std::string, size_t> calls;  // by Flickr method
  size_t media = 0;
  double seconds = 0;
  std::map<std::string, uintmax_t> files;  // relative path to size, sidecars and reports left out
};

std::map<std::string, uintmax_t> saved_files(const fs::path& dest) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::end(it); it.increment(ec)) {
    if (ec || !it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), dest).string();
    const std::string ext = it->path().extension().string();
    if (ext == ".xmp" || ext == ".json" || ext == ".txt" || ext == ".csv") continue;
    out[rel] = it->file_size();
  }
  return out;
}

Counts run_once(tessary::testing::Sim& sim, bench::Rig& rig, const Json& request_without_dest,
                const fs::path& dest) {
  sim.admin_delete("log");
  Json request = request_without_dest;
  request["dest_dir"] = dest.string();
  Counts c;
  c.seconds = rig.run(request);
  for (const auto& e : sim.log("path=/api")) {
    if (e.contains("flickr_method")) ++c.calls[e["flickr_method"].get<std::string>()];
  }
  c.media = sim.log("role=media").size();
  c.files = saved_files(dest);
  return c;
}

size_t total(const Counts& c) {
  size_t n = 0;
  for (const auto& [m, k] : c.calls) n += k;
  return n;
}

void print_side_by_side(const char* title, const std::vector<Counts>& now,
                        const std::vector<Counts>& before) {
  std::printf("\n%s\n", title);
  std::printf("  %-34s %14s %16s\n", "", "with extras", "without extras");
  std::map<std::string, int> methods;
  for (const auto& [m, k] : now.front().calls) methods[m] = 1;
  for (const auto& [m, k] : before.front().calls) methods[m] = 1;
  auto get = [](const Counts& c, const std::string& m) {
    auto it = c.calls.find(m);
    return it == c.calls.end() ? size_t{0} : it->second;
  };
  for (const auto& [m, one] : methods) {
    std::printf("  %-34s %14zu %16zu\n", m.c_str(), get(now.front(), m), get(before.front(), m));
  }
  std::printf("  %-34s %14zu %16zu\n", "Flickr calls in all", total(now.front()),
              total(before.front()));
  std::printf("  %-34s %14zu %16zu\n", "media requests", now.front().media, before.front().media);
  std::vector<double> a, b;
  for (const auto& c : now) a.push_back(c.seconds);
  for (const auto& c : before) b.push_back(c.seconds);
  std::printf("  %-34s %12.3f s %14.3f s  (median of %zu)\n", "wall time", bench::median(a),
              bench::median(b), a.size());
  std::printf("  %-34s %14zu %16zu  same names and sizes: %s\n", "files saved",
              now.front().files.size(), before.front().files.size(),
              now.front().files == before.front().files ? "yes" : "NO");
}

struct Side {
  tessary::testing::Sim& sim;
  bench::Rig& rig;
};

// `runs` rounds, each a run with extras, then one without, into fresh folders under `root`.
void compare(const char* title, Side now_side, Side before_side, const Json& request,
             const fs::path& root, int runs) {
  std::vector<Counts> now, before;
  for (int r = 0; r < runs; ++r) {
    const fs::path a = root / ("now-" + std::to_string(r));
    const fs::path b = root / ("before-" + std::to_string(r));
    now.push_back(run_once(now_side.sim, now_side.rig, request, a));
    before.push_back(run_once(before_side.sim, before_side.rig, request, b));
    std::error_code ec;
    fs::remove_all(a, ec);
    fs::remove_all(b, ec);
  }
  print_side_by_side(title, now, before);
}

// A library size at or near `guess` for which `measure` (asked of a short-lived sim
// started with `args` and --items) gives `target`; measure grows by about `slope` per item.
int library_for(uint64_t target, int guess, double slope, const std::vector<std::string>& args,
                const std::function<uint64_t(const Json&)>& measure) {
  int items = guess;
  for (int tries = 0; tries < 40; ++tries) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--items", std::to_string(items)});
    tessary::testing::Sim probe(a);
    const uint64_t got = measure(probe.admin_get("catalogue"));
    if (got == target) return items;
    const long diff = static_cast<long>(target) - static_cast<long>(got);
    const long step = static_cast<long>(static_cast<double>(diff) / slope);
    items += static_cast<int>(diff > 0 ? std::max(step, 1L) : std::min(step, -1L));
  }
  return items;
}

Json member(const Json& catalogue, const std::string& role) {
  for (const auto& m : catalogue["members"])
    if (m["role"] == role) return m;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  std::string dest_root;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dest-root") dest_root = argv[i + 1];
  }
  tessary::testing::TempDir scratch;
  const fs::path root = dest_root.empty() ? scratch.path() : fs::path(dest_root);

  // Own albums: 20 ordinary albums holding 10,100 items, every 101st a video.
  {
    const std::vector<std::string> args = {"--sets", "20",         "--video-every",
                                           "101",    "--video-kb", "8"};
    auto in_ordinary_sets = [](const Json& catalogue) {
      uint64_t n = 0;
      const Json me = member(catalogue, "me");
      for (const auto& s : me["sets"])
        if (s["tag"] == "ordinary") n += bench::set_size(s);
      return n;
    };
    const int library = library_for(10100, 11900, 0.85, args, in_ordinary_sets);
    std::vector<std::string> with = args, without = args;
    with.insert(with.end(), {"--items", std::to_string(library)});
    without.insert(without.end(), {"--items", std::to_string(library), "--no-extras"});
    tessary::testing::Sim sim_now(with), sim_before(without);
    bench::Rig rig_now(sim_now.base(), sim_now.admin_token());
    bench::Rig rig_before(sim_before.base(), sim_before.admin_token());
    Json albums = Json::array();
    uint64_t photos = 0, videos = 0;
    const Json me = member(sim_now.admin_get("catalogue"), "me");
    for (const auto& s : me["sets"]) {
      if (s["tag"] != "ordinary") continue;
      albums.push_back(bench::album_of(s));
      photos += s["photos"].get<uint64_t>();
      videos += s["videos"].get<uint64_t>();
    }
    std::printf("own albums            %zu albums, %llu photos, %llu videos\n", albums.size(),
                static_cast<unsigned long long>(photos), static_cast<unsigned long long>(videos));
    const Json request{{"albums", albums}, {"size", "Square"}};
    compare("own albums, nothing on disk", {sim_now, rig_now}, {sim_before, rig_before}, request,
            root / "own", runs);
  }

  // Foreign: another member ("rich") backs up an album of 1,000 photos of "me".
  {
    const std::vector<std::string> args = {"--video-every", "100000000", "--video-kb", "8"};
    auto big = [](const Json& catalogue) {
      return bench::set_size(bench::member_set(catalogue, "me", "big"));
    };
    const int library = library_for(1000, 2000, 0.51, args, big);
    std::vector<std::string> with = args, without = args;
    with.insert(with.end(), {"--items", std::to_string(library)});
    without.insert(without.end(), {"--items", std::to_string(library), "--no-extras"});
    tessary::testing::Sim sim_now(with), sim_before(without);
    bench::Rig rig_now(sim_now.base(), sim_now.admin_token(), std::chrono::seconds(60), "rich");
    bench::Rig rig_before(sim_before.base(), sim_before.admin_token(), std::chrono::seconds(60),
                          "rich");
    const Json catalogue = sim_now.admin_get("catalogue");
    const Json set = bench::member_set(catalogue, "me", "big");
    const Json me = member(catalogue, "me");
    std::printf("\nforeign album         %llu photos, %llu videos of %s, backed up by rich\n",
                static_cast<unsigned long long>(set["photos"].get<uint64_t>()),
                static_cast<unsigned long long>(set["videos"].get<uint64_t>()),
                me["username"].get<std::string>().c_str());
    const Json request{{"albums", {bench::album_of(set)}},
                       {"size", "Square"},
                       {"owner_nsid", me["nsid"]},
                       {"owner_name", me["username"]}};
    compare("foreign album, nothing on disk", {sim_now, rig_now}, {sim_before, rig_before}, request,
            root / "foreign", runs);
  }
  return 0;
}
