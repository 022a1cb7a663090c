/*
 * Turns command-line arguments into an Options object and supplies the help text. parse_options
 * first builds a table from option name to setter, each setter bound to one field of the caller's
 * object, then walks the arguments and runs the matching setter. Numbers go through parse_number,
 * which enforces the range given in the table. The first problem stops the walk and comes back as
 * a message.
 */
#include "options.hpp"

#include <charconv>
#include <functional>
#include <map>

#include "catalogue.hpp"

namespace tessary::sim {

namespace {

// Accepts the string only if all of it is a number within lo..hi, both included. from_chars skips
// no spaces and takes no plus sign, and for unsigned types no minus either, so "-1" fails instead
// of wrapping round. On failure out keeps its old value.
template <typename T>
bool parse_number(const std::string& s, T& out, T lo, T hi) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// Ranges and defaults in this text are typed by hand; a change to the table in parse_options or to
// a default has to be repeated here.
std::string help_text() {
  return R"(tessary-sim: the simulated outside world of Tessary (service, Flickr API, sign-in page,
media hosts, update endpoint) on 127.0.0.1. Prints its base address on one line when ready.

Usage: tessary-sim [options]

  --port N                listen port (0 or absent: any free port)
  --seed S                catalogue seed (default 1: the demo catalogue)
  --items N               items in the signed-in member's library (60..50000000, default 700)
  --sets N                ordinary albums of the signed-in member (default 0: one per 80 items)
  --big-video-mb N        size of the long video's "Video Original" in MiB (default 8)
  --video-kb N            size of an ordinary "Video Original" in KiB (default 512)
  --original-kb N         pad JPEG originals to at least N KiB (default 0: no padding)
  --bearer-ttl S          bearer token lifetime in seconds (default 3600)
  --rate-limit N          /api requests per bearer token per window before 429 (default 0: off)
  --rate-window S         rate-limit window in seconds (default 1)
  --no-retry-after        rate-limit 429 answers carry no "retry_after"
  --admin-token T         enables the admin API /_sim/* for requests with header "X-Sim-Admin: T"
                          (without it the admin API answers 403)
  --consumer-key K        the API key Flickr's OAuth and REST endpoints (/services/...) accept
  --consumer-secret S     its secret; without it those endpoints refuse every request
  --update-dir DIR        serve /app/... from DIR; "{{sim_base}}" in .json files becomes the base address
  --latency-service-ms N  delay before every service answer
  --latency-media-ms N    delay before every media answer
  --media-kbps N          throttle media bodies to N KiB/s (default 0: unthrottled)
  --media-5xx-first N     every media file answers 503 to its first N requests
  --decline               the authorisation page declines (no oauth_verifier)
  --no-extras             listings behind /api ignore "extras" (entries carry only their basic fields)
  --video-every N         every Nth ordinary item of the signed-in member is a video
                          (default 0: about one in 25, spread by the seed)
  --log-max N             request log capacity (default 100000)
  --threads N             HTTP worker threads (default 64)
  --help                  this text

Options take their value as the next argument or after "=". The admin API and the
catalogue are described in tools/sim/README.md.
)";
}

// Returns nothing on success, otherwise the error text. Fields set before the error keep their new
// values, so o should not be used after a failure. When an option is repeated, the last value
// wins.
std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& o) {
  using Setter = std::function<bool(const std::string&)>;
  auto u64 = [](uint64_t& dst, uint64_t lo, uint64_t hi) {
    // dst is captured by reference and lo and hi by copy, because the setter runs after this
    // helper has returned. The referenced field must outlive the table, which holds because o
    // belongs to the caller.
    return Setter([&dst, lo, hi](const std::string& v) { return parse_number(v, dst, lo, hi); });
  };
  auto i32 = [](int& dst, int lo, int hi) {
    return Setter([&dst, lo, hi](const std::string& v) { return parse_number(v, dst, lo, hi); });
  };
  const std::map<std::string, Setter> valued = {
      {"--port", i32(o.port, 0, 65535)},
      {"--seed", u64(o.seed, 0, UINT64_MAX)},
      {"--items", u64(o.items, Catalogue::kMinItems, Catalogue::kMaxItems)},
      {"--sets", u64(o.sets, 0, Catalogue::kMaxItems)},
      {"--big-video-mb", u64(o.big_video_mb, 0, 1u << 20)},
      {"--video-kb", u64(o.video_kb, 4, 1u << 24)},
      {"--original-kb", u64(o.original_kb, 0, 1u << 24)},
      {"--bearer-ttl",
       [&](const std::string& v) {
         // The type is spelled out because the bounds are of different integer types and could not
         // be deduced as one T.
         return parse_number<int64_t>(v, o.bearer_ttl_s, 0, 1LL << 40);
       }},
      {"--rate-limit", u64(o.rate_limit, 0, UINT64_MAX)},
      {"--rate-window", u64(o.rate_window_s, 1, 86400)},
      {"--admin-token",
       [&](const std::string& v) {
         // Stored before the test, but an empty value makes parsing fail, so a successful parse
         // never leaves an option given as empty.
         o.admin_token = v;
         return !v.empty();
       }},
      {"--consumer-key",
       [&](const std::string& v) {
         o.consumer_key = v;
         return !v.empty();
       }},
      {"--consumer-secret",
       [&](const std::string& v) {
         o.consumer_secret = v;
         return !v.empty();
       }},
      {"--update-dir",
       [&](const std::string& v) {
         o.update_dir = v;
         return !v.empty();
       }},
      {"--latency-service-ms", i32(o.latency_service_ms, 0, 600000)},
      {"--latency-media-ms", i32(o.latency_media_ms, 0, 600000)},
      {"--media-kbps", u64(o.media_kbps, 0, UINT64_MAX)},
      {"--media-5xx-first", i32(o.media_5xx_first, 0, 1000000)},
      {"--video-every", u64(o.video_every, 0, UINT64_MAX)},
      {"--log-max",
       [&](const std::string& v) { return parse_number<size_t>(v, o.log_max, 1, 100000000); }},
      {"--threads", i32(o.threads, 2, 1024)},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    // Splits at the first "=" only, so a value may contain more of them: "--consumer-secret=a=b"
    // yields "a=b".
    if (auto eq = name.find('='); eq != std::string::npos && name.rfind("--", 0) == 0) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Parsing goes on after this, so a bad option later in the line is still reported as an error
    // instead of the help being shown.
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--no-retry-after") {
      o.retry_after = false;
    } else if (name == "--decline") {
      o.decline = true;
    } else if (name == "--no-extras") {
      o.no_extras = true;
    } else if (auto it = valued.find(name); it != valued.end()) {
      // has_value tells "--port=" from "--port": the first is a bad empty value, the second takes
      // the next argument.
      if (!has_value) {
        if (i + 1 >= args.size()) return name + " needs a value";
        // The next argument is taken as it stands, even if it begins with "--", and the increment
        // keeps the loop from reading it as an option.
        value = args[++i];
      }
      if (!it->second(value)) return "bad value for " + name + ": " + value;
    } else {
      return "unknown option " + args[i] + " (see --help)";
    }
  }
  return std::nullopt;
}

}  // namespace tessary::sim
