#pragma once
// tessary-headless as a child process driven over loopback HTTP, with an "opener" that follows
// the sign-in address the way a browser would, and the progress events collected as they come.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/fixtures.hpp"
#include "util/json.hpp"

namespace tessary::testing {

// How to start tessary-headless beyond its configuration folder and opener.
struct HeadlessStart {
  std::vector<std::string> args = {};
  std::map<std::string, std::string> env = {};
  // Where its standard error goes (appended); none: discarded.
  std::optional<std::filesystem::path> log = {};
  // Its configuration folder; none: `dir`/config.
  std::optional<std::filesystem::path> config_dir = {};
};

class HeadlessClient {
 public:
  // Configuration in `dir`/config; the core speaks to the service at `service_url`.
  HeadlessClient(const TempDir& dir, const std::string& service_url);
  HeadlessClient(const TempDir& dir, const HeadlessStart& start);
  ~HeadlessClient();

  int pid() const { return process_.pid(); }
  // What the opener (the application's child) saw of its own process: its environment and
  // command line, one record per address it opened, NUL-separated as /proc gives them.
  static std::filesystem::path opener_record(const TempDir& dir) {
    return dir.path() / "opener.proc";
  }

  // {"ok": ...} or {"err": "..."}.
  Json invoke(const std::string& name, const Json& args = Json::object());

  // Collects every progress event from the event stream from now on.
  void listen();
  std::vector<Json> events();

 private:
  static std::filesystem::path write_opener(const TempDir& dir);
  static std::vector<std::string> command(const TempDir& dir, const std::filesystem::path& opener,
                                          const HeadlessStart& start);

  std::filesystem::path opener_;
  ChildProcess process_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> events_client_;
  std::thread events_thread_;
  std::mutex mutex_;
  std::vector<Json> events_;
};

}  // namespace tessary::testing
