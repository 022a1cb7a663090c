// The desktop's open service through GIO, with a handler application of the test's own: what the
// opened application receives for a path and for an address, and how a failure is described.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/opener_linux.hpp"
#include "platform/programs.hpp"
#include "support/fixtures.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  std::string text = read_file(p), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// Every folder and every "weird:" address opens in a recorder that writes each argument it was
// given on a line of its own. The environment is set before the first GIO call of this process.
class GioOpenerTest : public ::testing::Test {
 protected:
  GioOpenerTest() {
    fs::create_directories(dir / "share" / "applications");
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "work");
    write_file(dir / "record", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                   (dir / "opened").string() + "\"\n");
    ::chmod((dir / "record").c_str(), 0755);
    write_file(
        dir / "share" / "applications" / "recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (dir / "record").string() +
            " %u\nMimeType=inode/directory;x-scheme-handler/weird;\nNoDisplay=true\n");
    // A second handler writes two variables of its environment instead.
    write_file(dir / "envrec",
               "#!/bin/sh\nprintf '%s|%s\\n' \"${TESSARY_OWN_ONLY-unset}\" "
               "\"${TESSARY_PERSON_SET-unset}\" >> \"" +
                   (dir / "env-seen").string() + "\"\n");
    ::chmod((dir / "envrec").c_str(), 0755);
    write_file(dir / "share" / "applications" / "envrec.desktop",
               "[Desktop Entry]\nType=Application\nName=Env\nExec=" + (dir / "envrec").string() +
                   " %u\nMimeType=x-scheme-handler/envcheck;\nNoDisplay=true\n");
    write_file(
        dir / "config" / "mimeapps.list",
        "[Default Applications]\ninode/directory=recorder.desktop\n"
        "x-scheme-handler/weird=recorder.desktop\nx-scheme-handler/envcheck=envrec.desktop\n");
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "config").c_str(), 1);
  }

  std::vector<std::string> opened_after(size_t n) {
    wait_for([&] { return lines_of(dir / "opened").size() >= n; });
    return lines_of(dir / "opened");
  }

  TempDir dir;
  platform::GioOpener opener;
};

TEST_F(GioOpenerTest, APathIsNeverTakenForAnAddressAndAnAddressIsOpenedAsItIs) {
  // A folder whose relative name looks like an address of the recorder's scheme.
  fs::create_directories(dir / "work" / "weird:holiday 2024");
  ASSERT_EQ(::chdir((dir / "work").c_str()), 0);

  ASSERT_TRUE(opener.open_path("weird:holiday 2024").ok());
  auto seen = opened_after(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (dir / "work" / "weird:holiday 2024").string());

  ASSERT_TRUE(opener.open("weird:holiday 2024").ok());
  seen = opened_after(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "weird:holiday 2024");

  // A folder with a shell's special characters reaches the application as one argument.
  fs::create_directories(dir / "work" / "a; touch pwned $(id)");
  ASSERT_TRUE(opener.open_path((dir / "work" / "a; touch pwned $(id)").string()).ok());
  seen = opened_after(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (dir / "work" / "a; touch pwned $(id)").string());
  EXPECT_FALSE(fs::exists(dir / "work" / "pwned"));
}

TEST_F(GioOpenerTest, AFolderThatIsGoneIsDescribedByTheService) {
  auto gone = opener.open_path((dir / "work" / "deleted after the backup").string());
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("deleted after the backup"), std::string::npos) << gone.error();
  EXPECT_TRUE(lines_of(dir / "opened").empty());
}

// An address GIO has no handler for goes to the fallback program; what it does decides the answer.
TEST_F(GioOpenerTest, AnAddressWithoutAHandlerGoesToTheFallback) {
  ASSERT_EQ(::chdir((dir / "work").c_str()), 0);
  struct Case {
    const char* name;
    const char* script;  // the fallback's body after recording its argument; "" for no program
    bool opened;
    const char* said;  // part of the error when not opened
  } cases[] = {
      {"opens", "exit 0", true, ""},
      {"still running when the wait ends", "sleep 3", true, ""},
      {"finds nothing to open with", "exit 3", false, "ended with status 3"},
      {"is not installed", "", false, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path program = dir / (std::string("fallback-") + std::to_string(&c - cases));
    fs::remove(dir / "fallback-opened");
    if (c.script[0] != '\0') {
      write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                              (dir / "fallback-opened").string() + "\"\n" + c.script + "\n");
      ::chmod(program.c_str(), 0755);
    }
    platform::GioOpener with_fallback(program.string(), std::chrono::milliseconds(1000));
    auto opened = with_fallback.open("nohandler:sign-in?x=1");
    EXPECT_EQ(opened.ok(), c.opened) << (opened ? "" : opened.error());
    if (!opened) {
      EXPECT_NE(opened.error().find(c.said), std::string::npos) << opened.error();
    }
    if (c.script[0] != '\0') {
      wait_for([&] { return lines_of(dir / "fallback-opened").size() == 1; });
      EXPECT_EQ(lines_of(dir / "fallback-opened"),
                std::vector<std::string>{"nohandler:sign-in?x=1"});
    }
  }
}

// A variable the application sets for its own libraries (the web engine's) stays with it: the
// browser or file manager it starts, and any program it runs, get the person's environment.
TEST_F(GioOpenerTest, WhatTheApplicationSetsForItselfIsNotPassedOn) {
  ::setenv("TESSARY_PERSON_SET", "person", 1);
  platform::set_own_environment("TESSARY_PERSON_SET", "own");
  platform::set_own_environment("TESSARY_OWN_ONLY", "1");
  EXPECT_STREQ(std::getenv("TESSARY_PERSON_SET"), "person");
  EXPECT_STREQ(std::getenv("TESSARY_OWN_ONLY"), "1");
  const std::string expected = "unset|person";

  auto ran = platform::run_program(
      {"sh", "-c", "printf '%s|%s' \"${TESSARY_OWN_ONLY-unset}\" \"${TESSARY_PERSON_SET-unset}\""});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, expected) << "a program run and waited for";

  ASSERT_TRUE(platform::start_program({(dir / "envrec").string()}).ok());
  wait_for([&] { return lines_of(dir / "env-seen").size() == 1; });
  EXPECT_EQ(lines_of(dir / "env-seen").at(0), expected) << "a program started";

  ASSERT_TRUE(opener.open("envcheck:x").ok());
  wait_for([&] { return lines_of(dir / "env-seen").size() == 2; });
  EXPECT_EQ(lines_of(dir / "env-seen").at(1), expected) << "the desktop's handler";

  platform::GioOpener with_fallback((dir / "envrec").string(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(with_fallback.open("nohandler:x").ok());
  wait_for([&] { return lines_of(dir / "env-seen").size() == 3; });
  EXPECT_EQ(lines_of(dir / "env-seen").at(2), expected) << "the fallback opener";
}

}  // namespace
}  // namespace tessary
