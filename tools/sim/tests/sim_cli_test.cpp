// The tessary-sim executable: options, the one line it prints when ready, and a clean stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

// The parent's side of one spawned process: the pid for kill and wait_exit, and the read ends of
// the pipes that carry its standard output and standard error.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Takes the arguments by value because the child puts the program path in front of them and passes
// execv writable pointers into the strings.
Child spawn(std::vector<std::string> args) {
  int o[2], e[2];
  EXPECT_EQ(pipe(o), 0);
  EXPECT_EQ(pipe(e), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    args.insert(args.begin(), TESSARY_SIM_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 matches neither the 0 nor the 2 that the tests expect.
    _exit(127);
  }
  // The parent has to give up its write ends, or read_until_eof would see no end of file after the
  // child exits and would run to its deadline.
  close(o[1]);
  close(e[1]);
  c.out = o[0];
  c.err = e[0];
  return c;
}

// Everything the descriptor yields until end of file or the deadline.
std::string read_until_eof(int fd, int timeout_ms = 20000) {
  std::string s;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // A quiet 100 ms or a poll error just goes round again, so the deadline is checked at least
    // about ten times a second.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Reads one byte at a time so that nothing after the newline is consumed; a later read_until_eof
// can then show whether more was printed. On end of file or timeout the partial line comes back
// without its newline.
std::string read_line(int fd, int timeout_ms = 20000) {
  std::string s;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until && (s.empty() || s.back() != '\n')) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char ch;
    if (read(fd, &ch, 1) != 1) break;
    s += ch;
  }
  return s;
}

// Blocks until the child ends. Death by signal becomes 128 plus its number, so a child killed by
// SIGTERM (15) gives 143 and cannot pass for a clean 0.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Binds to port 0, which the zeroed address holds, so the kernel picks a number and getsockname
// reads it back. The socket is closed so that the child can bind that number itself.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST(SimCli, HelpExplainsTheOptions) {
  Child c = spawn({"--help"});
  const std::string out = read_until_eof(c.out);
  EXPECT_EQ(wait_exit(c.pid), 0);
  for (const char* opt :
       {"--port", "--seed", "--items", "--big-video-mb", "--bearer-ttl", "--rate-limit",
        "--admin-token", "--update-dir", "--latency-media-ms", "--media-5xx-first"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
}

TEST(SimCli, BadOptionsAreRefused) {
  // Covers an unknown option, a value out of range, a missing value, a word where a number
  // belongs, a port above 65535 and a negative lifetime. Each must exit with 2 and write to
  // standard error alone.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"},
                                             {"--items", "5"},
                                             {"--port"},
                                             {"--port", "abc"},
                                             {"--port=70000"},
                                             {"--bearer-ttl", "-1"}}) {
    Child c = spawn(args);
    const std::string out = read_until_eof(c.out);
    const std::string err = read_until_eof(c.err);
    EXPECT_EQ(wait_exit(c.pid), 2) << args[0];
    EXPECT_TRUE(out.empty()) << args[0];
    EXPECT_FALSE(err.empty()) << args[0];
  }
}

TEST(SimCli, PrintsOneAddressLineServesAndStopsOnSigterm) {
  const int port = free_port();
  Child c = spawn(
      {"--port", std::to_string(port), "--seed", "7", "--items=100", "--admin-token", "let-me-in"});
  const std::string line = read_line(c.out);
  ASSERT_EQ(line, "http://127.0.0.1:" + std::to_string(port) + "\n");

  httplib::Client client("127.0.0.1", port);
  // An empty token, one a character short and one a character long would expose a comparison that
  // stops at the shorter length.
  for (const char* wrong : {"", "let-me-i", "let-me-inn"}) {
    auto refused = client.Get("/_sim/health", {{"X-Sim-Admin", wrong}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << wrong;
  }
  auto cat = client.Get("/_sim/catalogue", {{"X-Sim-Admin", "let-me-in"}});
  ASSERT_TRUE(cat);
  EXPECT_NE(cat->body.find("\"seed\":7"), std::string::npos);

  kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  // The child has exited, so its end of the pipe is closed and this returns as soon as any
  // leftover bytes are read.
  EXPECT_EQ(read_until_eof(c.out, 2000), "") << "nothing but the address goes to standard output";
}

TEST(SimCli, AnyFreePortByDefault) {
  Child c = spawn({});
  const std::string line = read_line(c.out);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(http://127\.0\.0\.1:[0-9]{2,5}\n)"))) << line;
  // Without --admin-token the admin API is off, whatever a request shows.
  httplib::Client client(line.substr(0, line.size() - 1));
  auto refused = client.Get("/_sim/health", {{"X-Sim-Admin", ""}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // SIGINT here and SIGTERM in the test above must both end in exit status 0.
  kill(c.pid, SIGINT);
  EXPECT_EQ(wait_exit(c.pid), 0);
}

}  // namespace
