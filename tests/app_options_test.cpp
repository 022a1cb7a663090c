// The command lines of the three programs, read against the one table of options.

#include <gtest/gtest.h>

#include "app/options.hpp"

using namespace tessary;

namespace {

// A program passes the names it takes, and options from the table outside that list are refused.
// The missing value is reported first: --service-url alone lacks a value, while with a value it is
// unknown.
TEST(Options, ReadOnlyTheRowsTheProgramNames) {
  const std::string_view names[] = {"--config-dir", "--port", "--automation", "--relay-setting"};
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // Port 65535 is the last one accepted and 65536 is refused. An empty string counts as a value,
  // so it gets the range message and not the one for a missing value. --automation takes no value,
  // which leaves "now" as a stray argument.
  const Case cases[] = {
      {{"--config-dir", "/c", "--port", "0", "--automation"}, ""},
      {{"--port", "65535"}, ""},
      {{"--port"}, "missing value for --port"},
      {{"--port", "65536"}, "--port takes a number from 0 to 65535"},
      {{"--port", "-1"}, "--port takes a number from 0 to 65535"},
      {{"--port", "80x"}, "--port takes a number from 0 to 65535"},
      {{"--port", ""}, "--port takes a number from 0 to 65535"},
      // In the table, but not one of this program's rows.
      {{"--service-url", "http://127.0.0.1:1"}, "unknown option --service-url"},
      {{"--service-url"}, "missing value for --service-url"},
      {{"--automation", "now"}, "unexpected argument now"},
  };
  for (const auto& c : cases) {
    // A fresh line for each case keeps values from one case out of the next.
    app::CommandLine line;
    auto read = app::read_options(c.args, names, line);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << ::testing::PrintToString(c.args) << ": " << read.error();
    } else {
      ASSERT_FALSE(read.ok()) << ::testing::PrintToString(c.args);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(Options, EachValueLandsInItsPlaceAndRepeatsAddUp) {
  const std::string_view names[] = {"--config-dir",    "--port",          "--automation",
                                    "--relay-setting", "--update-pubkey", "--site-url"};
  app::CommandLine line;
  // Copied before reading, so the last check compares with whatever the build set and needs no
  // fixed address here. --site-url is among the names but absent from the arguments.
  const std::string build_site = line.site_url;
  ASSERT_TRUE(app::read_options(
      {"--relay-setting", "budget=5", "--config-dir", "/c", "--port", "8080", "--automation",
       "--relay-setting", "log_requests=true", "--update-pubkey", ""},
      names, line));
  EXPECT_EQ(line.config_dir, "/c");
  EXPECT_EQ(line.port, 8080);
  EXPECT_TRUE(line.automated);
  // Repeats are kept in the order given, and each NAME=VALUE stays one unsplit string.
  EXPECT_EQ(line.relay_settings, (std::vector<std::string>{"budget=5", "log_requests=true"}));
  // An empty value that was given is distinct from an option that was left out: the optional is
  // set and holds "".
  EXPECT_EQ(line.update_pubkey, std::optional<std::string>(""));
  // What the line does not name keeps the build's own.
  EXPECT_EQ(line.site_url, build_site);
}

TEST(Options, TheUsageShowsTheNamedRowsWithinTheWidth) {
  const std::string_view names[] = {"--config-dir",    "--service-url",      "--site-url",
                                    "--update-url",    "--media-url",        "--open-with",
                                    "--port",          "--flickr-oauth-url", "--flickr-rest-url",
                                    "--relay-setting", "--no-such-option"};
  const std::string text = app::synopsis(names, 24, 24);
  EXPECT_EQ(text.find("[--config-dir DIR] [--service-url URL]"), 0u) << text;
  EXPECT_NE(text.find("[--relay-setting NAME=VALUE]"), std::string::npos) << text;
  // A name the table does not have is passed over without a trace in the text.
  EXPECT_EQ(text.find("no-such-option"), std::string::npos) << text;
  size_t start = 0;
  // The first row starts at column 24, so 24 is added to its length and 76 characters remain of
  // the 100. Later rows contain their own 24 spaces, so nothing is added.
  for (size_t first = 24;; first = 0) {
    const size_t end = text.find('\n', start);
    const std::string row = text.substr(start, end - start);
    EXPECT_LE(first + row.size(), 100u) << row;
    if (end == std::string::npos) break;
    EXPECT_EQ(text.compare(end + 1, 24, std::string(24, ' ')), 0) << text;
    start = end + 1;
  }
  // Without a line break the loop would end after one row and the indent check would never run.
  EXPECT_NE(text.find('\n'), std::string::npos) << "eleven rows fit no one line";
  EXPECT_NE(app::option_help(names).find("--port N\n      the loopback port"), std::string::npos);
}

}  // namespace
