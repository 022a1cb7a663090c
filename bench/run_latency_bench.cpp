// Wall time of a backup run against tessary-sim with a fixed added latency (20 ms per service
// call, 40 ms per media request) over 1,000 own items, with listing extras and without them (a
// sim started with --no-extras), alternating in one process run, next to the bound the
// concurrency model sets for per-item calls: the listing pages one after the other, then per chunk
// of 25 a checking stage and a download stage of at most 4 at a time each.
//
//   run_latency_bench [--items N] [--runs R] [--dest-root DIR] [--service-ms MS] [--media-ms MS]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup_rig.hpp"
#include "support/sim.hpp"

using namespace tessary;

namespace {

double kServiceMs = 20;
double kMediaMs = 40;

// The least time the run can take with these latencies and no other cost, with a service call
// per item in each chunk's checking stage (getSizes) or without one.
double bound_seconds(uint64_t items, bool per_item_calls) {
  double ms = static_cast<double>(items / 500 + 1) * kServiceMs;  // listing pages
  for (uint64_t begin = 0; begin < items; begin += 25) {
    uint64_t chunk = std::min<uint64_t>(25, items - begin);
    double rounds = std::ceil(static_cast<double>(chunk) / 4.0);
    ms += (per_item_calls ? rounds * kServiceMs : 0) + rounds * kMediaMs;
  }
  return ms / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t target = 1000;
  int runs = 3;
  std::string dest_root;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--items") target = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dest-root") dest_root = argv[i + 1];
    if (flag == "--service-ms") kServiceMs = std::atof(argv[i + 1]);
    if (flag == "--media-ms") kMediaMs = std::atof(argv[i + 1]);
  }

  int library = bench::library_for_big_set(target, static_cast<int>(target * 2));
  const std::vector<std::string> args = {"--items",
                                         std::to_string(library),
                                         "--latency-service-ms",
                                         std::to_string(static_cast<int>(kServiceMs)),
                                         "--latency-media-ms",
                                         std::to_string(static_cast<int>(kMediaMs)),
                                         "--video-kb",
                                         "16"};
  // Today's runs, whose listing carries the size addresses, next to runs against a sim that
  // ignores "extras": every item resolved by getSizes, as before the listing asked for them.
  std::vector<std::string> without = args;
  without.push_back("--no-extras");
  tessary::testing::Sim sim(args), sim_before(without);
  bench::Rig rig(sim.base(), sim.admin_token());
  bench::Rig rig_before(sim_before.base(), sim_before.admin_token());
  Json set = bench::member_set(sim.admin_get("catalogue"), "me", "big");
  const uint64_t items = bench::set_size(set);

  std::vector<double> times, times_before;
  auto one = [&](bench::Rig& r, const char* name, int round, std::vector<double>& out) {
    tessary::testing::TempDir scratch;
    auto dest =
        (dest_root.empty() ? scratch.path()
                           : std::filesystem::path(dest_root) / (name + std::to_string(round)));
    Json request{
        {"albums", {bench::album_of(set)}}, {"size", "Square"}, {"dest_dir", dest.string()}};
    double t = r.run(request);
    out.push_back(t);
    std::printf("run %d %-15s %.3f s  (completed %s, error %s)\n", round + 1, name, t,
                r.events.last().value("completed", OrderedJson()).dump().c_str(),
                r.events.last().value("error", OrderedJson()).dump().c_str());
    std::error_code ec;
    if (!dest_root.empty()) std::filesystem::remove_all(dest, ec);
  };
  for (int r = 0; r < runs; ++r) {
    one(rig, "extras", r, times);
    one(rig_before, "without-extras", r, times_before);
  }
  double m = bench::median(times), mb = bench::median(times_before);
  std::printf("items                 %llu (%llu chunks of up to 25)\n",
              static_cast<unsigned long long>(items),
              static_cast<unsigned long long>((items + 24) / 25));
  std::printf("latency               %.0f ms per service call, %.0f ms per media request\n",
              kServiceMs, kMediaMs);
  std::printf("bound of the model    %.3f s with a getSizes call per item, %.3f s without\n",
              bound_seconds(items, true), bound_seconds(items, false));
  std::printf("%-31s %14s %16s\n", "", "with extras", "without extras");
  std::printf("%-31s %12.3f s %14.3f s  (median of %d; ratio %.3f)\n", "wall time", m, mb, runs,
              m / mb);
  // Flickr calls per run, by method, as each sim logged them.
  for (const char* method : {"flickr.photosets.getPhotos", "flickr.photos.licenses.getInfo",
                             "flickr.photos.getSizes", "flickr.photos.getInfo"}) {
    const std::string filter = std::string("flickr_method=") + method;
    std::printf("%-31s %14.1f %16.1f  per run\n", method,
                static_cast<double>(sim.log(filter).size()) / runs,
                static_cast<double>(sim_before.log(filter).size()) / runs);
  }
  return 0;
}
