// Start-up of the desktop window: from the exec of `tessary` to its first screen painted with the
// answer of its first commands in it. On a fresh configuration the first screen is the consent
// card, which the page shows only once get_consent has answered, so the first frame of the display
// that looks like the settled window marks both. Needs an X display (scripts/with-desktop).
//
//   window_start_bench [--tessary PATH]... [--runs R]
//
// With several --tessary builds (say, before and after a change) the runs take turns, so that
// each build meets the same machine.
// A reference run first waits 6 s and keeps what the settled window looks like; every timed run
// then reads the whole display (XGetImage) as fast as it can and stops at the first frame in
// which at most 0.5 % of the pixels differ visibly from the reference. The frame reads take a few
// milliseconds each, which is the resolution of the figures.

// The test fixtures (with GoogleTest) come before Xlib, whose macros (None, ...) would clash.
#include "support/fixtures.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct DisplayGrabber {
  Display* display;
  Window root;
  int width;
  int height;

  // The display's pixels, 4 bytes each.
  std::vector<uint32_t> grab() const {
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<uint32_t> out(static_cast<size_t>(width) * static_cast<size_t>(height));
    if (image != nullptr && image->bits_per_pixel == 32) {
      for (int y = 0; y < height; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * static_cast<size_t>(width)],
                    image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line,
                    static_cast<size_t>(width) * 4);
    }
    if (image != nullptr) XDestroyImage(image);
    return out;
  }
};

// Pixels whose colour differs by more than a few levels in a channel. The web engine paints
// the window in tiles and does not always give a tile's shadows and edges the same last bits,
// so exact equality would count a settled window as different.
size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  constexpr int kLevels = 12;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int x = static_cast<int>((a[i] >> shift) & 0xff);
      const int y = static_cast<int>((b[i] >> shift) & 0xff);
      if (x - y > kLevels || y - x > kLevels) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The application on a fresh configuration in its own process group, so that ending it also
// ends its web processes.
pid_t start(const std::string& tessary, const std::string& config) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    char* argv[] = {const_cast<char*>(tessary.c_str()), nullptr};
    execv(tessary.c_str(), argv);
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 49) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  kill(-pid, SIGKILL);  // whatever of the group is left
}

// The processor time the process group `group` has used so far (its processes still running,
// the web processes included), in milliseconds. Less swayed by a busy machine than the wait.
double group_cpu_ms(pid_t group) {
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!in || !std::getline(in, text)) continue;
    // The command name can hold spaces and parentheses: the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::string skip;
    for (int i = 0; i < 8; ++i) fields >> skip;  // session .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    total += (utime + stime) * tick;
  }
  return total;
}

// One build's reference frame and figures.
struct Subject {
  std::string tessary;
  std::vector<uint32_t> reference;
  std::vector<double> firsts;
  std::vector<double> settled;
  std::vector<double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Subject> subjects;
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--tessary") subjects.push_back({argv[i + 1], {}, {}, {}, {}});
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (subjects.empty()) subjects.push_back({TESSARY_BIN, {}, {}, {}, {}});
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window_start_bench: no X display (run under scripts/with-desktop)\n");
    return 2;
  }
  DisplayGrabber screen{display, DefaultRootWindow(display),
                        DisplayWidth(display, DefaultScreen(display)),
                        DisplayHeight(display, DefaultScreen(display))};
  const auto empty = screen.grab();

  for (Subject& s : subjects) {
    tessary::testing::TempDir home;
    pid_t pid = start(s.tessary, (home.path() / "config").string());
    std::this_thread::sleep_for(std::chrono::seconds(6));
    s.reference = screen.grab();
    stop(pid);
    const size_t shown = differing(empty, s.reference);
    if (shown < s.reference.size() / 20) {
      std::fprintf(stderr, "window_start_bench: %s did not show (%zu pixels changed)\n",
                   s.tessary.c_str(), shown);
      return 1;
    }
  }
  const size_t tolerance = empty.size() / 200;

  for (int r = 0; r < runs; ++r) {
    for (Subject& s : subjects) {
      tessary::testing::TempDir home;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto t0 = Clock::now();
      pid_t pid = start(s.tessary, (home.path() / "config").string());
      std::optional<double> first;
      std::optional<double> done;
      int frames = 0;
      size_t closest = empty.size();
      while (!done && Clock::now() - t0 < std::chrono::seconds(20)) {
        auto frame = screen.grab();
        double at = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ++frames;
        if (!first && differing(empty, frame) > frame.size() / 20) first = at;
        const size_t off = differing(s.reference, frame);
        closest = std::min(closest, off);
        if (off <= tolerance) done = at;
      }
      const double cpu = group_cpu_ms(pid);
      stop(pid);
      if (!done) {
        std::fprintf(stderr,
                     "run %d of %s: the first screen did not show within 20 s (closest frame: "
                     "%zu of %zu pixels differ, %zu allowed)\n",
                     r + 1, s.tessary.c_str(), closest, empty.size(), tolerance);
        return 1;
      }
      std::printf(
          "run %d  window on screen %6.0f ms   first screen with its answers %6.0f ms  "
          "processor time %6.0f ms  (%d frames read)  %s\n",
          r + 1, first.value_or(*done), *done, cpu, frames, s.tessary.c_str());
      s.cpu.push_back(cpu);
      s.firsts.push_back(first.value_or(*done));
      s.settled.push_back(*done);
    }
  }
  for (const Subject& s : subjects) {
    std::printf("start of %s, %d runs\n", s.tessary.c_str(), runs);
    std::printf("  window on screen               median %6.0f ms\n", median(s.firsts));
    std::printf("  first screen painted, answered median %6.0f ms  (goal < 1000 ms)\n",
                median(s.settled));
    std::printf("  processor time until then      median %6.0f ms  (every process of the window)\n",
                median(s.cpu));
  }
  XCloseDisplay(display);
  return 0;
}
