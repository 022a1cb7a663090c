#include "support/fixtures.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tessary::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs this writable buffer; `made` points
  // into it and is copied to path_ before it goes.
  std::string templ = (std::filesystem::temp_directory_path() / "tessary-test-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

StderrToFile::StderrToFile() : path_(dir_ / "stderr.txt") {
  // Text still buffered belongs to the earlier stream, so it is flushed before descriptor 2
  // changes.
  std::fflush(stderr);
  // This duplicate keeps the original standard error open, so that restore() can put it back.
  saved_ = dup(2);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
}

std::string StderrToFile::text() const {
  std::fflush(stderr);
  return read_file(path_);
}

void StderrToFile::restore() {
  // The destructor calls this as well; saved_ is -1 after the first call, which makes a second one
  // do nothing.
  if (saved_ < 0) return;
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, and its entries can't be removed without
  // them. Only the top directory is changed. Errors go to `ec`, so the destructor doesn't throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // The mask drops the file type: a regular file's 0100644 becomes 0644.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string random_hex(size_t n) {
  std::random_device r;
  std::string out;
  while (out.size() < n) out += "0123456789abcdef"[r() % 16];
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

FileSizeLimit::FileSizeLimit(size_t bytes) {
  // Without this the kernel ends the process with SIGXFSZ instead of failing the write.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  previous_ = limit.rlim_cur;
  // Only the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
  // process raise the soft one again in the destructor.
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = previous_;
  setrlimit(RLIMIT_FSIZE, &limit);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep; it also means that a
  // timeout of zero still checks once.
  return condition();
}

Result<std::optional<std::string>> FakeCredentialStore::read(const std::string& service,
                                                             const std::string& account) {
  // Counted before `failure` is looked at, so failed reads count too.
  ++reads;
  std::lock_guard lock(mutex);
  if (failure) return err(*failure);
  auto it = items.find({service, account});
  // A missing item is a success holding no value, which callers can tell from a store that fails.
  if (it == items.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status FakeCredentialStore::write(const std::string& service, const std::string& account,
                                  const std::string& secret) {
  std::lock_guard lock(mutex);
  if (failure) return err(*failure);
  items[{service, account}] = secret;
  return {};
}

Status FakeCredentialStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex);
  if (failure) return err(*failure);
  items.erase({service, account});
  return {};
}

Status RecordingOpener::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  // A target whose opening fails is not recorded.
  if (failure) return err(*failure);
  opened_.push_back(target);
  return {};
}

std::vector<std::string> RecordingOpener::opened() {
  // The answer is a copy made under the lock, so a test can go through it while another thread
  // adds more.
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingEvents::emit(const std::string& name, const OrderedJson& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(name, payload);
}

std::vector<std::pair<std::string, OrderedJson>> RecordingEvents::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeSleeper::sleep_for(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  waits_.push_back(d);
}

std::vector<std::chrono::milliseconds> FakeSleeper::waits() {
  std::lock_guard lock(mutex_);
  return waits_;
}

// `app` is declared after the fakes, `dir` and `runtime`, so they exist before build_app gets them
// and outlive the application. `executable` is read at each call, so a test can set it after
// construction.
TestApp::TestApp(std::string service_url)
    : app(app::build_app({.config = platform::ConfigDir(dir.path() / "config"),
                          .service_url = std::move(service_url),
                          .site_url = "https://site.example",
                          .update_url = "https://updates.example",
                          .credentials = credentials,
                          .opener = opener,
                          .events = events,
                          .runtime = runtime,
                          .sleeper = sleeper,
                          .quit = [this] { ++quits; },
                          .executable_path = [this] { return executable; }})
              .value()),
      http(app.service->shared_http()) {
  // A sign-out removes the schedule's units: never the ones of the account running the tests.
  app.unit_dir = dir.path() / "units";
}

// Without `output` the constructor blocks until the child has printed a line feed or closed its
// standard output.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::optional<std::filesystem::path>& output) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (output) {
      int fd = open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // _exit, unlike exit, neither flushes the stdio buffers copied from the parent nor runs its
      // exit handlers.
      if (fd < 0) _exit(127);
      // This replaces the child's last copy of the pipe's write end, so the parent's draining
      // thread soon meets the end of the pipe.
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held its own write end, reading would never reach the end of the pipe.
  close(out[1]);
  // Read the first line; the rest of the output is left in the pipe and discarded.
  char c;
  while (!output && read(out[0], &c, 1) == 1 && c != '\n') first_line_ += c;
  // Keep draining in the background so the child never blocks on a full pipe.
  std::thread([fd = out[0]] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    // The thread owns the read end and captured only its number, not the object, so it may outlive
    // the ChildProcess.
    close(fd);
  }).detach();
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A process can be reaped once only, so later calls answer the stored status.
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A death by signal is told as a shell does it: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is left running and unreaped, so a later wait() can still collect its status.
  return -1;
}

void ChildProcess::terminate() {
  // Once reaped, the process id may belong to another process, hence the check. The signal is only
  // sent here; wait() collects the status.
  if (!reaped_ && pid_ > 0) kill(pid_, SIGTERM);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    // SIGKILL can't be caught or ignored, so the waitpid below can block without a timeout.
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

std::string exiftool(const std::string& args, const std::filesystem::path& file) {
  std::string quoted = "'";
  // A quote inside the name closes the quoted text, adds an escaped quote and opens it again:
  // it's.jpg becomes 'it'\''s.jpg'. `args` goes to the shell unquoted, so that it can hold several
  // options.
  for (char ch : file.string()) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  const std::string cmd = "exiftool " + args + " " + quoted + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<cannot run exiftool>";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tessary::testing
