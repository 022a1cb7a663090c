// A second backup run over 100,000 items that are all on disk already: listing (200 pages of
// 500) and the skip test of every item, without any per-item service call. The first run, which
// puts the items on disk, is not timed. The sim adds no latency unless --service-ms asks for it.
//
//   rerun_100k_bench [--items N] [--reruns R] [--dest-root DIR] [--keep 1] [--service-ms MS]
//
// With --keep 1 the backup under DIR stays for the next invocation, whose first run is then a
// re-check too: two builds can take turns on one library.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "backup_rig.hpp"
#include "support/sim.hpp"

using namespace tessary;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  uint64_t target = 100000;
  int reruns = 3;
  std::string dest_root;
  bool keep = false;
  std::string service_ms = "0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--items") target = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--reruns") reruns = std::atoi(argv[i + 1]);
    if (flag == "--dest-root") dest_root = argv[i + 1];
    if (flag == "--service-ms") service_ms = argv[i + 1];
    if (flag == "--keep") keep = std::string(argv[i + 1]) == "1";
  }

  int library = bench::library_for_big_set(target, static_cast<int>(target * 2));
  tessary::testing::Sim sim({"--items", std::to_string(library), "--video-kb", "8",
                             "--latency-service-ms", service_ms});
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
    std::map<std::string, size_t> calls;
    size_t media = 0;
    for (const auto& e : sim.log()) {
      if (e.value("role", "") == "media") ++media;
      if (e.contains("flickr_method")) ++calls[e["flickr_method"].get<std::string>()];
    }
    std::string by_method;
    for (const auto& [m, n] : calls) by_method += " " + m + "=" + std::to_string(n);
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
