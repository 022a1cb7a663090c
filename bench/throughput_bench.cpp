// Raw download throughput: ten 200 MiB videos from tessary-sim over loopback, fetched by the
// backup's download stage (four at a time through stream_one, as a run does) and by four curl
// processes side by side, alternating rounds in one process run. Prints MB/s per round and medians.
//
//   throughput_bench [--files N] [--mb MIB] [--rounds R] [--dest-root DIR]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backup_rig.hpp"
#include "download/bounded.hpp"
#include "download/resolve.hpp"
#include "download/run.hpp"
#include "download/stream.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// Times the same set of video files over two download paths and reports decimal megabytes per
// second. Setup runs once: it pages through an album listing, resolves the videos to source URLs
// and keeps up to the requested number in two lists that share an index. Each round then runs the
// in-process stage and the curl processes one after the other, counts the bytes found on disk, and
// deletes each side's folder before the next download starts. The round speeds gather in two
// vectors, whose medians give the final ratio.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Starts every command at once and waits for all; the first non-zero exit status, or 0.
int run_programs(const std::vector<std::vector<std::string>>& commands) {
  std::vector<pid_t> pids;
  for (const auto& argv : commands) {
    if (argv.empty()) continue;
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execvp finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit ends the child without running exit handlers or
      // flushing stdio buffers copied from the parent, which could print pending output twice.
      _exit(127);
    }
    pids.push_back(pid);
  }
  int rc = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so it counts as -1, which is also non-zero.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // First means first in start order, not in finishing order: statuses 0, 22, 7 give 22.
    if (rc == 0) rc = code;
  }
  return rc;
}

uint64_t bytes_in(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  // With the error code overload, a folder that cannot be opened yields no entries and so 0 bytes
  // instead of an exception. Subfolders are not entered.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 10;
  int mb = 200;
  int rounds = 3;
  std::string dest_root;
  // Flags are read in pairs with their values, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") files = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--mb") mb = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--dest-root") dest_root = argv[i + 1];
  }

  tessary::testing::Sim sim({"--items", "3000", "--video-kb", std::to_string(mb * 1024)});
  bench::Rig rig(sim.base(), sim.admin_token());
  auto session = rig.session();
  auto call = [&](const std::string& method, const Json& params) {
    return rig.app.service->call(session, method, params);
  };

  // Ordinary videos of the library, each resolved the way the checking stage does.
  Json set = bench::member_set(sim.admin_get("catalogue"), "me", "big");
  std::vector<download::Task> videos;
  for (int page = 1; page <= 20; ++page) {
    auto listing = call("flickr.photosets.getPhotos", {{"photoset_id", set["id"]},
                                                       {"per_page", "500"},
                                                       {"page", std::to_string(page)},
                                                       {"extras", "media"}});
    if (!listing) {
      std::fprintf(stderr, "listing failed: %s\n", listing.error().c_str());
      return 1;
    }
    const Json& photos = (*listing)["photoset"]["photo"];
    for (const auto& p : photos) {
      // The last field numbers the videos from 1 in listing order, skipping photos: video, photo,
      // video gives 1 and 2.
      if (p.value("media", "") == "video")
        videos.push_back({p["id"], p.value("title", ""), "videos", videos.size() + 1});
    }
    if (photos.size() < 500) break;
  }
  fs::path root = dest_root.empty() ? rig.dir.path() : fs::path(dest_root);
  flickr::LicenseMap no_licences;
  download::Manifests no_manifests;
  // The context points at the two empty maps above, so they must outlive every resolve call.
  download::ResolveContext ctx{.dest_dir = root / "ours",
                               .size = "Original",
                               .licenses = &no_licences,
                               .manifests = &no_manifests,
                               .call = call};
  std::vector<download::Resolved> items;
  std::vector<std::string> urls;
  uint64_t total_bytes = 0;
  for (const auto& t : videos) {
    auto r = download::resolve(t, ctx);
    if (!r || !std::holds_alternative<download::Resolved>(*r)) {
      std::fprintf(stderr, "cannot resolve %s\n", t.id.c_str());
      return 1;
    }
    // Only videos with a "Video Original", which is --video-kb in size.
    auto& resolved = std::get<download::Resolved>(*r);
    if (resolved.source.find("_orig.mp4") == std::string::npos || items.size() == files) continue;
    items.push_back(resolved);
    urls.push_back(items.back().source);
    const std::string& url = urls.back();
    // The slash search starts just past the double slash, so it finds the slash that ends the
    // host, and the substring is the path from there on.
    total_bytes += tessary::testing::sim_media(sim, url.substr(url.find('/', url.find("//") + 2)))
                       .value("size", uint64_t{0});
  }
  std::printf("files                 %zu videos, %.1f MB in all, each %.1f MiB\n", items.size(),
              total_bytes / 1e6, total_bytes / 1048576.0 / static_cast<double>(items.size()));

  std::atomic<bool> cancel{false};
  download::Post post = [&](std::function<void()> job) {
    (void)rig.runtime.blocking(std::move(job));
  };
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    // The backup's download stage.
    auto start = std::chrono::steady_clock::now();
    size_t done = 0;
    download::drive_bounded<download::DlResult>(
        items.size(), download::kStageLimit, post,
        [&](size_t i) { return download::stream_one(items[i], *rig.http, cancel, rig.sleeper); },
        [&](size_t, download::DlResult result) {
          // Adds 1 for a finished download and 0 for any other result, so a failure shows as 9/10
          // in the round's line and does not stop the run.
          done += std::holds_alternative<download::DlDone>(result);
        });
    double t_ours = seconds_since(start);
    // Counted after the clock has stopped, so the directory scan is not part of the time.
    uint64_t got = bytes_in(root / "ours" / "videos");
    std::error_code ec;
    fs::remove_all(root / "ours", ec);

    // Four curl processes side by side, each fetching every fourth file.
    fs::create_directories(root / "curl");
    std::vector<std::vector<std::string>> commands(4);
    for (size_t i = 0; i < urls.size(); ++i) {
      auto& command = commands[i % commands.size()];
      // Started only when a file falls to this process: with two files, two commands stay empty
      // and run_programs skips them. With ten files the processes get 3, 3, 2 and 2.
      if (command.empty()) command = {"curl", "-s", "-S", "--no-progress-meter", "--fail"};
      // curl pairs each -o with a URL in order, so every URL needs its own.
      command.push_back("-o");
      command.push_back((root / "curl" / std::to_string(i)).string());
      command.push_back(urls[i]);
    }
    // This time includes starting the four processes and lasts until the slowest one ends.
    start = std::chrono::steady_clock::now();
    int rc = run_programs(commands);
    double t_curl = seconds_since(start);
    uint64_t got_curl = bytes_in(root / "curl");
    fs::remove_all(root / "curl", ec);

    ours.push_back(static_cast<double>(got) / 1e6 / t_ours);
    theirs.push_back(static_cast<double>(got_curl) / 1e6 / t_curl);
    std::printf(
        "round %d: stream_one %zu/%zu files %.1f MB in %.2f s = %.1f MB/s | curl rc %d %.1f MB in "
        "%.2f s = %.1f MB/s\n",
        r + 1, done, items.size(), got / 1e6, t_ours, ours.back(), rc, got_curl / 1e6, t_curl,
        theirs.back());
  }
  // The ratio is taken between the medians, not per round; above 1 means stream_one was faster, as
  // 1200 against 1000 MB/s gives 1.200.
  double a = bench::median(ours), b = bench::median(theirs);
  std::printf("median                stream_one %.1f MB/s   curl %.1f MB/s   ratio %.3f\n", a, b,
              a / b);
  return 0;
}
