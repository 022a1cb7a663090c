// The files of the relay inside the application: the key that signs its tokens and its database.
// A window and a timer's `tessary backup` each start a relay on the same data folder, and either
// may be the first; they must end with one key, and a key that cannot be read must never be
// replaced by a new one, which would end every session it signed.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "relay/in_process.hpp"
#include "support/fixtures.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

constexpr const char* kChildDir = "TESSARY_TEST_RELAY_FILES_DIR";

// The child's part, run before main when the test starts itself as a child: it waits until its
// standard input ends (the parent lets both children go at once), then starts on the folder as
// a relay does (the key, then the key and the database together) and prints what it got.
[[maybe_unused]] const bool kChild = [] {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) return false;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  auto key = relay::token_key(dir);
  relay::InProcessRelay relay({.data_dir = dir});
  auto served = relay.serve({"0123456789abcdef0123456789abcdef", "0123456789abcdef"});
  std::cout << (key ? "key " + *key : "error " + key.error()) << "\n"
            << (served ? std::string("served") : "error " + served.error()) << std::endl;
  std::_Exit(0);
}();

struct Child {
  pid_t pid = -1;
  int go = -1;      // its standard input: closing it lets the child go
  int output = -1;  // its standard output
};

Child start_child(const fs::path& dir) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv(kChildDir, dir.c_str(), 1);
    ::execl("/proc/self/exe", "relay_files_test", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.go = in[1];
  c.output = out[0];
  return c;
}

std::string finish_child(Child& c) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(c.output, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(c.output);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return text;
}

TEST(RelayFiles, TwoFirstStartsAtOnceEndWithOneKeyAndBothServe) {
  // Rounds, since a race shows only now and then; each in a folder of its own.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const fs::path data = dir / "data";
    ASSERT_TRUE(fs::create_directory(data));
    Child children[2] = {start_child(data), start_child(data)};
    for (auto& c : children) ::close(c.go);
    std::string said[2];
    for (int i = 0; i < 2; ++i) said[i] = finish_child(children[i]);

    const std::string key = read_file(data / "relay-token-key");
    ASSERT_GE(key.size(), 32u);
    for (const auto& s : said) EXPECT_EQ(s, "key " + key + "\nserved\n");
    EXPECT_EQ(mode_of(data / "relay-token-key"), 0600u);
    // No temporary key is left beside it.
    for (const auto& e : fs::directory_iterator(data))
      EXPECT_EQ(e.path().filename().string().find("relay-token-key."), std::string::npos)
          << e.path();
  }
}

TEST(RelayFiles, AKeyThatCannotBeReadIsAnErrorAndStaysAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& key)> make;
  };
  std::vector<Case> cases = {
      {"a folder in its place", [](const fs::path& key) { fs::create_directory(key); }},
  };
  // The owner's permissions do not bind root.
  if (::geteuid() != 0)
    cases.push_back({"a file its owner may not read", [](const fs::path& key) {
                       testing::write_file(key, std::string(43, 'k'));
                       ::chmod(key.c_str(), 0);
                     }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path key = dir / "relay-token-key";
    c.make(key);
    const auto before = fs::status(key);
    auto read = relay::token_key(dir.path());
    EXPECT_FALSE(read.ok());
    relay::InProcessRelay relay({.data_dir = dir.path()});
    EXPECT_FALSE(relay.serve({"0123456789abcdef0123456789abcdef", "0123456789abcdef"}).ok());
    EXPECT_EQ(fs::status(key).type(), before.type());
    EXPECT_EQ(fs::status(key).permissions(), before.permissions());
  }
}

TEST(RelayFiles, AKeptKeyIsReadAgainAndAMissingOneIsMadeOnce) {
  TempDir dir;
  auto made = relay::token_key(dir.path());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(relay::token_key(dir.path()).value(), *made);
  EXPECT_EQ(read_file(dir / "relay-token-key"), *made);
  EXPECT_EQ(mode_of(dir / "relay-token-key"), 0600u);
}

}  // namespace
}  // namespace tessary
