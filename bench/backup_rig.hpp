/*
 * Rig wires an app to a sim's address, asks the sim's admin side for a session and puts it
 * straight into the app, so no sign-in flow runs. A benchmark finds a set in the sim's catalogue
 * with member_set, turns it into a request entry with album_of and passes the request to run,
 * which invokes the command table and returns the seconds taken. Events sent meanwhile go to
 * CountingEvents, whose last payload marked done tells the caller how the run ended. The sim has
 * to be up before a Rig is built on it.
 */
#pragma once
// What the backup benchmarks share: the application wired as the transports wire it (real HTTP
// client, real sleeper, an event sink that serialises every event as the headless bridge does)
// against a running tessary-sim, signed in, and the timing of one download_albums call.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/commands.hpp"
#include "platform/http_curl.hpp"
#include "platform/runtime.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"
#include "support/sim.hpp"

namespace tessary::bench {

// Serialises each event the way a transport must, and counts them.
class CountingEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const OrderedJson& payload) override {
    bytes += jsonu::dump_compact(payload).size();
    ++count;
    // Before the first payload with done set, last() gives a null Json; a later run's closing
    // event replaces the earlier one.
    if (payload.value("done", false)) {
      std::lock_guard lock(mutex_);
      last_ = payload;
    }
  }
  // Hands out a copy, so the caller can read it after the lock is released while emit overwrites
  // last_.
  OrderedJson last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};

 private:
  std::mutex mutex_;
  OrderedJson last_;
};

// The tag may also be a title, and the first match in catalogue order wins. With no match the
// result is null, which album_of and set_size cannot read, so name a set the sim serves.
inline Json member_set(const Json& catalogue, const std::string& role, const std::string& tag) {
  for (const auto& m : catalogue["members"]) {
    if (m["role"] != role) continue;
    for (const auto& s : m["sets"])
      if (s["tag"] == tag || s["title"] == tag) return s;
  }
  return nullptr;
}

inline Json album_of(const Json& set) {
  return {{"id", set["id"]}, {"title", set["title"]}, {"is_virtual", false}, {"kind", "set"}};
}

inline uint64_t set_size(const Json& set) {
  return set["photos"].get<uint64_t>() + set["videos"].get<uint64_t>();
}

struct Rig {
  Rig(std::string sim_base, const std::string& admin_token,
      std::chrono::milliseconds read_timeout = std::chrono::seconds(60),
      const std::string& user = "me")
      : base(std::move(sim_base)),
        app(app::build_app(
                {.config = platform::ConfigDir(dir.path() / "config"),
                 .service_url = base,
                 .site_url = "https://site.example",
                 .update_url = "https://updates.example",
                 .credentials = credentials,
                 .opener = opener,
                 .events = events,
                 .runtime = runtime,
                 .sleeper = sleeper,
                 .quit = [] {},
                 .executable_path = [] { return std::optional<std::filesystem::path>(); },
                 .http = {.connect_timeout = std::chrono::seconds(30),
                          .read_timeout = read_timeout}})
                .value()),
        http(app.service->shared_http()),
        table(app) {
    // Uses base, since sim_base has been moved from by now.
    Json s = testing::sim_admin(base, admin_token, "POST", "session", {{"user", user}});
    auto str = [&](const char* k) { return jsonu::member_str(s, k).value_or(""); };
    app.session->replace(keychain::Session{.token = str("token"),
                                        .token_secret = str("token_secret"),
                                        .user_nsid = str("user_nsid"),
                                        .username = str("username"),
                                        .fullname = str("fullname"),
                                        .access_token = str("access_token"),
                                        .refresh_token = str("refresh_token")});
  }

  keychain::Session session() { return *app.session->copy(); }

  // One download_albums call; its wall time in seconds.
  double run(const Json& request, testing::Answer* answer_out = nullptr) {
    auto start = std::chrono::steady_clock::now();
    auto answer = testing::invoke(table, "download_albums", {{"req", request}});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed run is only printed and its time still returned, so a caller who must know passes
    // answer_out or looks at events.last().
    if (!answer.ok)
      std::fprintf(stderr, "run failed: %s%s\n", answer.error.c_str(), answer.rejection.c_str());
    if (answer_out != nullptr) *answer_out = answer;
    return seconds;
  }

  // Members are built in this order: app is made from the ones above it, while http and table are
  // taken from app and must stay below.
  std::string base;
  testing::TempDir dir;
  testing::FakeCredentialStore credentials;
  testing::RecordingOpener opener;
  CountingEvents events;
  platform::RealSleeper sleeper;
  platform::Runtime runtime;
  app::App app;
  std::shared_ptr<platform::HttpClient> http;  // the service client's
  app::CommandTable table;
};

// Sorts its own copy. For {3, 1, 10, 2} the middle pair is 2 and 3, giving 2.5; an empty vector
// gives 0.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A library size (--items) whose "Camera roll" set holds exactly `target` items, found by asking
// short-lived sims.
inline int library_for_big_set(uint64_t target, int guess) {
  int items = guess;
  for (int tries = 0; tries < 40; ++tries) {
    testing::Sim probe({"--items", std::to_string(items)});
    Json c = probe.admin_get("catalogue");
    uint64_t got = set_size(member_set(c, "me", "big"));
    if (got == target) return items;
    // Signed, because got can exceed target and an unsigned difference would wrap.
    long diff = static_cast<long>(target) - static_cast<long>(got);
    items += static_cast<int>(diff > 0 ? std::max(diff, 1L) : std::min(diff, -1L));
  }
  // Reached after 40 probes without an exact hit; this last size has not been probed.
  return items;
}

}  // namespace tessary::bench
