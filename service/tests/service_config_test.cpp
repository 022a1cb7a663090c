// Configuration from a file and the environment.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "service/config.hpp"

namespace tessary::service {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("tessary-service-" + std::to_string(::getpid()) + ".conf");
  void write(const std::string& text) { std::ofstream(path_) << text; }
  void TearDown() override { std::filesystem::remove(path_); }
};

TEST_F(ConfigFile, TheEnvironmentWinsOverTheFile) {
  write("# a comment\n\nconsumer_key = from-file\nconsumer_secret=s3cret\ntoken_key = " + kKey +
        "\nlisten = 127.0.0.1:0\nbudget = 100\naccess_ttl = 60\n");
  auto c = load_config(path_.string(), {{"TESSARY_SERVICE_BUDGET", "7"},
                                        {"TESSARY_SERVICE_FLICKR_REST_URL", "http://x/rest/"},
                                        {"OTHER_VARIABLE", "ignored"}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->consumer_key, "from-file");
  EXPECT_EQ(c->consumer_secret, "s3cret");
  EXPECT_EQ(c->state.budget, 7);
  EXPECT_EQ(c->state.access_ttl_s, 60);
  EXPECT_EQ(c->flickr_rest_url, "http://x/rest/");
  EXPECT_EQ(c->port(), 0);
}

TEST_F(ConfigFile, MistakesAreNamedWithoutRepeatingTheValue) {
  const std::map<std::string, std::string> base{{"TESSARY_SERVICE_CONSUMER_KEY", "k"},
                                                {"TESSARY_SERVICE_CONSUMER_SECRET", "s"},
                                                {"TESSARY_SERVICE_TOKEN_KEY", kKey}};
  struct Case {
    const char* what;
    std::string file;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"unknown setting", "consumer_sekret = hunter2\n", {}, "unknown setting consumer_sekret"},
      {"no equals sign", "consumer_secret hunter2\n", {}, "expected name = value"},
      {"bad number", "budget = lots\n", {}, "bad value for budget"},
      {"number out of range", "", {{"TESSARY_SERVICE_THREADS", "0"}}, "bad value for threads"},
      {"short token key", "", {{"TESSARY_SERVICE_TOKEN_KEY", "hunter2"}}, "token_key is required"},
      {"no consumer secret", "", {{"TESSARY_SERVICE_CONSUMER_SECRET", ""}}, "consumer_secret"},
      {"listen without port", "listen = localhost\n", {}, "listen: expected HOST:PORT"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto env = base;
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = load_config(path_.string(), env);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << c.what;
  }
  EXPECT_FALSE(load_config((path_.string() + ".missing"), base));
}

}  // namespace
}  // namespace tessary::service
