// The estimate shown before a run, as the window's main thread computes it: 20 album folders that
// already hold 5,000 saved files each, every one with its XMP sidecar beside it, plus the folder's
// manifest and credits. The folders are made once (not timed); the disk cache is warm after the
// first run, as it is when a person opens the review twice.
//
//   estimate_backup_bench [--albums N] [--files N] [--runs R] [--dest-root DIR]

#include <time.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "download/estimate.hpp"
#include "download/naming.hpp"
#include "support/fixtures.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void touch(const fs::path& p) {
  std::ofstream(p, std::ios::binary).put('x');
}

// The same walk through std::filesystem, a path and two strings per entry (how the estimate
// counted before), for a figure side by side with the estimate's own.
uint64_t count_with_directory_iterator(const fs::path& folder) {
  uint64_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* m : {"jpg", "jpeg", "png", "gif", "webp", "tiff", "mp4", "mov"})
      if (ext == m) {
        ++count;
        break;
      }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int albums = 20;
  int files = 5000;
  int runs = 9;
  std::string dest_root;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--albums") albums = std::atoi(argv[i + 1]);
    if (flag == "--files") files = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dest-root") dest_root = argv[i + 1];
  }

  tessary::testing::TempDir scratch;
  fs::path dest = (dest_root.empty() ? scratch.path() : fs::path(dest_root)) / "estimate";
  const std::string owner = "fjordlight";
  std::vector<download::EstimateAlbum> request;
  for (int a = 0; a < albums; ++a) {
    download::EstimateAlbum album{"72157" + std::to_string(100000 + a),
                                  "Album " + std::to_string(a + 1), static_cast<uint64_t>(files)};
    fs::path dir = download::folder_path(dest, download::album_folder(owner, album.title));
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) {
      std::string name = "Photo " + std::to_string(f + 1) + "_" + std::to_string(50000000000 + f);
      touch(dir / (name + ".jpg"));
      touch(dir / (name + ".jpg.xmp"));
    }
    touch(dir / "manifest.json");
    touch(dir / "credits.csv");
    request.push_back(std::move(album));
  }

  // CPU time of the calling thread besides the wall clock: on a shared machine the wall clock
  // also counts the time other processes held the CPU.
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  std::vector<double> ms;
  std::vector<double> cpu;
  uint64_t saved = 0;
  for (int r = 0; r < runs; ++r) {
    double cpu_start = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    auto rows = download::estimate_backup(dest, owner, request);
    auto answer = download::write_album_estimates(rows);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    cpu.push_back(cpu_ms() - cpu_start);
    saved = 0;
    for (const auto& row : rows) saved += row.already_saved;
  }
  std::vector<double> former;
  uint64_t former_saved = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    former_saved = 0;
    for (const auto& album : request)
      former_saved += count_with_directory_iterator(
          download::folder_path(dest, download::album_folder(owner, album.title)));
    former.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::printf("estimate_backup  %d albums x %d saved files (+ sidecars)  already saved %llu\n",
              albums, files, static_cast<unsigned long long>(saved));
  std::printf("  median %.1f ms  min %.1f ms  max %.1f ms  (%d runs; first run %.1f ms)\n",
              median(ms), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()), runs, ms.front());
  std::printf("  CPU time of the thread: median %.1f ms\n", median(cpu));
  std::printf("  std::filesystem listing of the same folders: median %.1f ms (counted %llu)\n",
              median(former), static_cast<unsigned long long>(former_saved));
  return saved == static_cast<uint64_t>(albums) * static_cast<uint64_t>(files) ? 0 : 1;
}
