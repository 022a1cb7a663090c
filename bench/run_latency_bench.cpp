// Wall time of a backup run against tessary-sim with a fixed added latency (20 ms per service
// call, 40 ms per media request) over 1,000 own items, next to the bound the concurrency model
// sets: the listing pages one after the other, then per chunk of 25 a checking stage and a
// download stage of at most 4 at a time each.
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

// The least time the run can take with these latencies and no other cost.
double bound_seconds(uint64_t items) {
  double ms = static_cast<double>(items / 500 + 1) * kServiceMs;  // listing pages
  for (uint64_t begin = 0; begin < items; begin += 25) {
    uint64_t chunk = std::min<uint64_t>(25, items - begin);
    double rounds = std::ceil(static_cast<double>(chunk) / 4.0);
    ms += rounds * kServiceMs + rounds * kMediaMs;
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
  tessary::testing::Sim sim({"--items", std::to_string(library), "--latency-service-ms",
                             std::to_string(static_cast<int>(kServiceMs)), "--latency-media-ms",
                             std::to_string(static_cast<int>(kMediaMs)), "--video-kb", "16"});
  bench::Rig rig(sim.base(), sim.admin_token());
  Json set = bench::member_set(sim.admin_get("catalogue"), "me", "big");
  const uint64_t items = bench::set_size(set);
  const double bound = bound_seconds(items);

  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    tessary::testing::TempDir scratch;
    auto dest =
        (dest_root.empty() ? scratch.path()
                           : std::filesystem::path(dest_root) / ("run" + std::to_string(r)));
    Json request{
        {"albums", {bench::album_of(set)}}, {"size", "Square"}, {"dest_dir", dest.string()}};
    double t = rig.run(request);
    times.push_back(t);
    std::printf("run %d: %.3f s  (completed %s, error %s)\n", r + 1, t,
                rig.events.last().value("completed", OrderedJson()).dump().c_str(),
                rig.events.last().value("error", OrderedJson()).dump().c_str());
    std::error_code ec;
    if (!dest_root.empty()) std::filesystem::remove_all(dest, ec);
  }
  double m = bench::median(times);
  std::printf("items                 %llu (%llu chunks of up to 25)\n",
              static_cast<unsigned long long>(items),
              static_cast<unsigned long long>((items + 24) / 25));
  std::printf("latency               %.0f ms per service call, %.0f ms per media request\n",
              kServiceMs, kMediaMs);
  std::printf("bound of the model    %.3f s\n", bound);
  std::printf("measured (median/%d)   %.3f s\n", runs, m);
  std::printf("measured / bound      %.4f  (%+.2f %%)\n", m / bound, (m / bound - 1) * 100);
  // Flickr calls per run, by method, as the sim logged them.
  for (const char* method : {"flickr.photosets.getPhotos", "flickr.photos.licenses.getInfo",
                             "flickr.photos.getSizes", "flickr.photos.getInfo"}) {
    const size_t n = sim.log(std::string("flickr_method=") + method).size();
    std::printf("%-31s %.1f per run\n", method, static_cast<double>(n) / runs);
  }
  return 0;
}
