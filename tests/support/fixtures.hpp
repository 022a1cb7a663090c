#pragma once
// Shared test fixtures: a temporary directory, fakes of the platform interfaces, wait_for, and a
// child process that prints its address on its first line.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "platform/credentials.hpp"
#include "platform/events.hpp"
#include "platform/opener.hpp"
#include "platform/sleeper.hpp"

namespace tessary::testing {

// A fresh directory under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sends standard error to a file while it lives, so a test can read what the code under test
// (or another thread) wrote there instead of guessing how long that takes.
class StderrToFile {
 public:
  StderrToFile();
  ~StderrToFile() { restore(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  std::string text() const;
  void restore();

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// The permission bits of `p` (07777), or 0 when it cannot be read.
unsigned mode_of(const std::filesystem::path& p);
// `n` random lower-case hexadecimal digits: the form of Flickr's keys and secrets.
std::string random_hex(size_t n);

// While alive, a write that would make any file of this process larger than `bytes` fails with
// EFBIG ("File too large"), as a full disk makes it fail: the way to test what a writer leaves
// behind after a partial write. Only for tests where no other thread writes files meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long previous_;
};

// Polls `condition` until it holds or `timeout` passes.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;

  std::optional<std::string> failure;  // when set, every operation fails with it
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::atomic<int> reads{0};
  std::mutex mutex;
};

class RecordingOpener final : public platform::Opener {
 public:
  Status open(const std::string& target) override;
  std::vector<std::string> opened();
  std::optional<std::string> failure;

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

class RecordingEvents final : public platform::EventSink {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override;
  std::vector<std::pair<std::string, OrderedJson>> events();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
};

// Records the waits instead of sleeping.
class FakeSleeper final : public platform::Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) override;
  std::vector<std::chrono::milliseconds> waits();

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

// An App wired with fakes and a configuration directory in a temporary folder.
struct TestApp {
  explicit TestApp(std::string service_url = "http://127.0.0.1:9");
  TempDir dir;
  FakeCredentialStore credentials;
  RecordingOpener opener;
  RecordingEvents events;
  FakeSleeper sleeper;
  platform::Runtime runtime;
  std::atomic<int> quits{0};
  std::optional<std::filesystem::path> executable;
  app::App app;
  // The service client's HTTP client.
  std::shared_ptr<platform::HttpClient> http;
  std::filesystem::path config_dir() const { return dir.path() / "config"; }
};

// A child process whose first line on standard output is its address (tessary-headless,
// tessary-sim). Killed at the end. With `output`, the child's standard output and error go to
// that file instead and nothing is waited for (first_line() stays empty): for programs that
// print no address, such as the desktop application.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {},
                        const std::optional<std::filesystem::path>& output = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& first_line() const { return first_line_; }
  int pid() const { return pid_; }
  // Waits for the process to end and answers its exit status (-1 when it did not end in time).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void terminate();

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string first_line_;
};

// Runs exiftool (an independent reader of metadata) with `args` on `file` and answers its
// standard output and error without the final line feed.
std::string exiftool(const std::string& args, const std::filesystem::path& file);

}  // namespace tessary::testing
