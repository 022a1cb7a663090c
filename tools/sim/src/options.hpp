// Command-line options of tessary-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary::sim {

struct Options {
  int port = 0;
  uint64_t seed = 1;
  uint64_t items = 700;
  uint64_t sets = 0;  // ordinary photosets of the signed-in member; 0: about one per 80 items
  uint64_t big_video_mb = 8;
  uint64_t video_kb = 512;
  uint64_t original_kb = 0;
  int64_t bearer_ttl_s = 3600;
  uint64_t rate_limit = 0;
  uint64_t rate_window_s = 1;
  bool retry_after = true;
  std::string admin_token;
  std::string consumer_key;
  std::string consumer_secret;
  std::string update_dir;
  int latency_service_ms = 0;
  int latency_media_ms = 0;
  uint64_t media_kbps = 0;
  int media_5xx_first = 0;
  bool decline = false;
  bool no_extras = false;    // listings ignore "extras", as an older service would
  uint64_t video_every = 0;  // every Nth ordinary item of `me` is a video; 0: about 1 in 25
  size_t log_max = 100000;
  int threads = 64;
  bool help = false;
};

// Parses argv[1..]; the error text when an option is unknown or its value is bad.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& out);
std::string help_text();

}  // namespace tessary::sim
