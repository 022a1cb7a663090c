// Peak resident memory of a backup run that saves one very large video (4 GiB by default): the
// run happens in a child process of its own (this program started again with --child), which
// reports its own peak from getrusage once the run has ended. The sim runs in the parent.
//
//   big_video_rss_bench [--mb SIZE] [--dest-root DIR]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup_rig.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// The child: one run of the "Long takes" album into dest; prints "<seconds> <peak KiB>".
int child(const std::string& base, const std::string& admin_token, const std::string& dest) {
  bench::Rig rig(base, admin_token);
  Json set = bench::member_set(tessary::testing::sim_admin(base, admin_token, "GET", "catalogue"),
                               "me", "big_video");
  double seconds =
      rig.run({{"albums", {bench::album_of(set)}}, {"size", "Original"}, {"dest_dir", dest}});
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
  std::fflush(stdout);
  return rig.events.last().value("completed", 0) == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4]);
  int mb = 4096;
  std::string dest_root;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mb") mb = std::atoi(argv[i + 1]);
    if (flag == "--dest-root") dest_root = argv[i + 1];
  }

  tessary::testing::Sim sim({"--items", "60", "--big-video-mb", std::to_string(mb)});
  tessary::testing::TempDir scratch;
  fs::path dest = (dest_root.empty() ? scratch.path() : fs::path(dest_root)) / "backup";
  std::string out =
      tessary::testing::capture({fs::read_symlink("/proc/self/exe").string(), "--child", sim.base(),
                                 sim.admin_token(), dest.string()});
  double seconds = 0;
  long peak_kib = 0;
  if (std::sscanf(out.c_str(), "%lf %ld", &seconds, &peak_kib) != 2) {
    std::fprintf(stderr, "the child printed: %s\n", out.c_str());
    return 1;
  }
  auto files = tessary::testing::files_under(dest);
  uint64_t saved = 0;
  std::string video;
  for (const auto& f : files) {
    if (f.extension() == ".mp4") {
      saved = fs::file_size(f);
      video = f.string();
    }
  }
  auto served = tessary::testing::served_media(sim);
  bool identical = false;
  if (!video.empty() && !served.empty()) {
    identical = tessary::testing::sha256_of(video) ==
                tessary::testing::sim_sha(sim, served.begin()->second);
  }
  std::printf("video                 %.1f MiB saved in %.1f s (%.1f MB/s), byte-identical: %s\n",
              saved / 1048576.0, seconds, saved / 1e6 / seconds, identical ? "yes" : "NO");
  std::printf("peak resident memory  %.1f MiB of the process that ran the backup\n",
              peak_kib / 1024.0);
  std::error_code ec;
  fs::remove_all(dest, ec);
  return 0;
}
