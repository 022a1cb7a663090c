// Where the running executable is, as a window started from it or a timer should run it.

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/fixtures.hpp"

namespace tessary {
namespace {

using testing::TempDir;
using testing::write_file;

// After a package upgrade the system's link names the replaced file with " (deleted)"; what is
// started then is the file installed in its place.
TEST(ExecutablePath, AReplacedExecutableIsStartedFromWhereItIsInstalled) {
  TempDir dir;
  write_file(dir / "tessary", "new version");
  write_file(dir / "odd (deleted)", "a name of its own");
  const std::string installed = (dir / "tessary").string();
  struct Case {
    std::string link, expected;
  };
  const Case cases[] = {
      {installed, installed},
      {installed + " (deleted)", installed},
      // A file that really has that name is what runs.
      {(dir / "odd (deleted)").string(), (dir / "odd (deleted)").string()},
      {" (deleted)", " (deleted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(platform::installed_path(c.link), std::filesystem::path(c.expected));
  }
  auto running = platform::executable_path();
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(std::filesystem::exists(*running)) << *running;
}

}  // namespace
}  // namespace tessary
