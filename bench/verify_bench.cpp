// Checking an archive: a library of many small files and some large ones, made in a temporary
// folder with a manifest per album of 1000 files, checked by the archive check and by
// `find … | xargs -P4 sha256sum` of the same files, alternating rounds in one process run. Prints
// files/s and MB/s of each per round, the medians and their ratio. Both read what the page cache
// holds of the files, as a check right after a backup does; drop the caches between rounds
// (as root: --drop-caches) to measure the disk.
//
//   verify_bench [--small N] [--small-kib MIN-MAX] [--large N] [--large-mib MIN-MAX]
//                [--rounds R] [--jobs J] [--root DIR] [--drop-caches]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backup_rig.hpp"
#include "download/fingerprint.hpp"
#include "download/manifest.hpp"
#include "download/verify.hpp"
#include "support/fixtures.hpp"
#include "util/files.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::pair<size_t, size_t> range_of(const char* text) {
  char* end = nullptr;
  const size_t low = std::strtoul(text, &end, 10);
  const size_t high = *end == '-' ? std::strtoul(end + 1, nullptr, 10) : low;
  return {low, std::max(low, high)};
}

struct Library {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Writes `count` files of sizes in [low, high] bytes into albums of 1000 under `root`, each
// album with its manifest and every row's fingerprint.
void make_album_files(const fs::path& root, const std::string& prefix, size_t count, size_t low,
                      size_t high, std::mt19937_64& rng, Library& lib) {
  std::string data;
  download::Sha256 sha;
  for (size_t begin = 0; begin < count; begin += 1000) {
    const fs::path album = root / (prefix + "-" + std::to_string(begin / 1000));
    fs::create_directories(album);
    download::Manifest m;
    for (size_t i = begin; i < std::min(count, begin + 1000); ++i) {
      const size_t size = low + static_cast<size_t>(rng() % (high - low + 1));
      data.resize(size);
      for (size_t at = 0; at < size; at += 8) {
        const uint64_t word = rng();
        std::memcpy(data.data() + at, &word, std::min<size_t>(8, size - at));
      }
      const std::string name = std::to_string(i + 1) + "_photo.jpg";
      if (!files::write_whole(album / name, data)) std::abort();
      sha.add(data);
      m.photos[std::to_string(50000000000 + i)] = {name, std::nullopt, "", sha.hex()};
      ++lib.files;
      lib.bytes += size;
    }
    if (!files::write_whole(album / download::kManifestFileName, download::serialize_manifest(m)))
      std::abort();
  }
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t small = 100000, large = 100;
  std::pair<size_t, size_t> small_kib{4, 16}, large_mib{8, 16};
  int rounds = 3;
  unsigned jobs = 0;
  bool drop = false;
  std::string root_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--drop-caches") {
      drop = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (flag == "--small") small = std::strtoul(value, nullptr, 10);
    if (flag == "--large") large = std::strtoul(value, nullptr, 10);
    if (flag == "--small-kib") small_kib = range_of(value);
    if (flag == "--large-mib") large_mib = range_of(value);
    if (flag == "--rounds") rounds = std::atoi(value);
    if (flag == "--jobs") jobs = static_cast<unsigned>(std::atoi(value));
    if (flag == "--root") root_dir = value;
  }

  std::optional<tessary::testing::TempDir> temp;
  fs::path root;
  if (root_dir.empty()) {
    temp.emplace();
    root = temp->path();
  } else {
    root = fs::path(root_dir) / ("verify-bench-" + std::to_string(::getpid()));
  }
  std::mt19937_64 rng(20261218);
  Library lib;
  const auto made = std::chrono::steady_clock::now();
  make_album_files(root, "small", small, small_kib.first << 10, small_kib.second << 10, rng, lib);
  make_album_files(root, "large", large, large_mib.first << 20, large_mib.second << 20, rng, lib);
  const double mb = static_cast<double>(lib.bytes) / 1e6;
  std::printf("library               %zu files, %.1f MB, made in %.1f s under %s\n", lib.files, mb,
              seconds_since(made), root.c_str());
  std::printf("jobs                  %u (%s)\n",
              jobs != 0 ? jobs : download::default_verify_jobs(root),
              jobs != 0 ? "given" : "from the disk");

  const std::string drop_caches = "sync && echo 3 > /proc/sys/vm/drop_caches";
  const std::string theirs_command = "find '" + root.string() +
                                     "' -type f -name '*.jpg' -print0 | xargs -0 -P4 -n 256 "
                                     "sha256sum > /dev/null";
  std::vector<double> ours_fps, ours_mbs, theirs_fps, theirs_mbs;
  for (int round = 1; round <= rounds; ++round) {
    if (drop && shell(drop_caches) != 0) std::fprintf(stderr, "could not drop the caches\n");
    auto t = std::chrono::steady_clock::now();
    auto r = download::verify_archive(root, {.jobs = jobs, .record = false});
    const double ours = seconds_since(t);
    if (r.count(download::FileState::kWhole) != lib.files || r.damaged()) {
      std::fprintf(stderr, "the check did not find every file whole\n");
      return 1;
    }
    if (drop && shell(drop_caches) != 0) std::fprintf(stderr, "could not drop the caches\n");
    t = std::chrono::steady_clock::now();
    if (shell(theirs_command) != 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    const double theirs = seconds_since(t);
    ours_fps.push_back(static_cast<double>(lib.files) / ours);
    ours_mbs.push_back(mb / ours);
    theirs_fps.push_back(static_cast<double>(lib.files) / theirs);
    theirs_mbs.push_back(mb / theirs);
    std::printf(
        "round %d               verify %.0f files/s %.1f MB/s   sha256sum %.0f files/s "
        "%.1f MB/s\n",
        round, ours_fps.back(), ours_mbs.back(), theirs_fps.back(), theirs_mbs.back());
    std::fflush(stdout);
  }
  const double a = bench::median(ours_fps), b = bench::median(theirs_fps);
  std::printf(
      "median                verify %.0f files/s %.1f MB/s   sha256sum %.0f files/s %.1f "
      "MB/s   ratio %.3f\n",
      a, bench::median(ours_mbs), b, bench::median(theirs_mbs), a / b);
  if (!root_dir.empty()) fs::remove_all(root);
  return 0;
}
