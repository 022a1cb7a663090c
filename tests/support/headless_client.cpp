/*
 * Starts tessary-headless, learns its port and token from the first line it prints, and talks to
 * it over HTTP on loopback. Commands are posted one by one with invoke(), while listen() starts a
 * thread that splits the event stream into frames and stores the progress events. The mutex covers
 * that list, which events() copies. The destructor stops the stream before the members the thread
 * uses go away.
 */
#include "support/headless_client.hpp"

#include <chrono>
#include <fstream>

namespace tessary::testing {

namespace fs = std::filesystem;

HeadlessClient::HeadlessClient(const TempDir& dir, const std::string& service_url)
    : HeadlessClient(dir, HeadlessStart{.args = {"--service-url", service_url}}) {}

// opener_ is declared before process_, so the script is on disk before the child that is told of
// it starts.
HeadlessClient::HeadlessClient(const TempDir& dir, const HeadlessStart& start)
    : opener_(write_opener(dir)), process_(command(dir, opener_, start), start.env) {
  const std::string& line = process_.first_line();
  auto q = line.find("/?token=");
  // Without an address in the line the token stays empty and the port 0.
  if (q == std::string::npos) return;
  token_ = line.substr(q + 8);
  port_ = std::stoi(line.substr(line.rfind(':', q) + 1));
}

std::vector<std::string> HeadlessClient::command(const TempDir& dir, const fs::path& opener,
                                                 const HeadlessStart& start) {
  std::vector<std::string> argv;
  if (start.log) {
    // The shell becomes tessary-headless (exec), so the process id stays the same.
    argv = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"", "sh", start.log->string()};
  }
  for (const std::string& a : {std::string(TESSARY_HEADLESS_BIN), std::string("--config-dir"),
                               start.config_dir.value_or(dir.path() / "config").string(),
                               std::string("--open-with"), opener.string()})
    argv.push_back(a);
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  return argv;
}

HeadlessClient::~HeadlessClient() {
  // The thread may be blocked reading the stream; stop() ends that read, without which join()
  // could wait for minutes.
  if (events_client_) events_client_->stop();
  if (events_thread_.joinable()) events_thread_.join();
}

Json HeadlessClient::invoke(const std::string& name, const Json& args) {
  // Each call has a client of its own, as events_client_ is busy with the open stream.
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(600, 0);
  auto r = c.Post(("/invoke/" + name).c_str(), {{"Authorization", "Bearer " + token_}}, args.dump(),
                  "application/json");
  if (!r) return Json{{"err", "no answer"}};
  // With exceptions off, a body that isn't JSON gives a discarded value instead of throwing.
  return Json::parse(r->body, nullptr, false);
}

void HeadlessClient::listen() {
  // To be called once per object: assigning to events_thread_ while it is still joinable ends the
  // program.
  events_client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // The stream is quiet while a run waits (for Flickr's budget, say) and the server says it is
  // alive every 15 s: a read that gives up sooner would end the stream and lose every later event.
  events_client_->set_read_timeout(std::chrono::minutes(5));
  events_thread_ = std::thread([this] {
    std::string buffer;
    events_client_->Get(("/events?token=" + token_).c_str(), [&](const char* data, size_t n) {
      // A chunk may hold part of a frame or several; what follows the last blank line stays in the
      // buffer for the next chunk.
      buffer.append(data, n);
      size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        auto at = frame.find("data: ");
        if (frame.rfind("event: download://progress", 0) != 0 || at == std::string::npos) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(Json::parse(frame.substr(at + 6)));
      }
      // Returning false would make httplib drop the stream.
      return true;
    });
  });
}

std::vector<Json> HeadlessClient::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

fs::path HeadlessClient::write_opener(const TempDir& dir) {
  auto path = dir.path() / "browser.sh";
  // The script reads its own /proc entries before exec turns it into curl, whose command line
  // would replace them. The temporary stream closes at the end of the statement, so the file is
  // complete before it can be run.
  std::ofstream(path) << "#!/bin/sh\ncat /proc/$$/environ /proc/$$/cmdline >>\""
                      << opener_record(dir).string() << "\"\nexec curl -s -L -o /dev/null \"$1\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace tessary::testing
