// Request signing: Flickr's own worked examples, verification, and random requests signed the
// same way by python3-oauthlib.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oauth1/oauth1.hpp"

namespace tessary::oauth1 {
namespace {

const Credentials kFlickrExample{"653e7a6ecc1d528c516cc8f92cf98611", "a9567d986a7539fe", "", ""};

TEST(OAuth1, FlickrsWorkedExamples) {
  const std::string request_url = "http://www.flickr.com/services/oauth/request_token";
  Params request = sign("GET", request_url, {{"oauth_callback", "http://www.example.com"}},
                        kFlickrExample, "95613465", "1305586162");
  EXPECT_EQ(find(request, "oauth_signature"), "7w18YS2bONDPL/zgyzP5XTr5af4=");
  EXPECT_TRUE(verify("GET", request_url, request, kFlickrExample.consumer_secret, ""));

  Credentials with_token = kFlickrExample;
  with_token.token = "72157626737672178-022bbd2f4c2f3432";
  with_token.token_secret = "fccb68c4e6103197";
  const std::string access_url = "http://www.flickr.com/services/oauth/access_token";
  Params access = sign("GET", access_url, {{"oauth_verifier", "5d1b96a26b494074"}}, with_token,
                       "37026218", "1305586309");
  EXPECT_EQ(find(access, "oauth_signature"), "UD9TGXzrvLIb0Ar5ynqvzatM58U=");
  EXPECT_TRUE(verify("GET", access_url, access, with_token.consumer_secret, "fccb68c4e6103197"));
}

TEST(OAuth1, VerifyRefusesAnyChange) {
  const std::string url = "https://api.flickr.com/services/rest/";
  const Credentials creds{"key", "consumer secret", "tok", "token secret"};
  const Params good =
      sign("POST", url, {{"method", "flickr.test.login"}, {"text", "a b+c"}}, creds);
  ASSERT_TRUE(verify("POST", url, good, "consumer secret", "token secret"));

  auto with = [&](const std::string& name, const std::string& value) {
    Params p = good;
    for (auto& [k, v] : p)
      if (k == name) v = value;
    return p;
  };
  Params extra = good;
  extra.emplace_back("extra", "1");
  Params twice = good;
  twice.emplace_back("oauth_signature", find(good, "oauth_signature"));
  struct Case {
    const char* what;
    std::string method, url;
    Params params;
    std::string consumer_secret, token_secret;
  } cases[] = {
      {"other method", "GET", url, good, "consumer secret", "token secret"},
      {"other address", "POST", "https://api.flickr.com/services/upload/", good, "consumer secret",
       "token secret"},
      {"changed parameter", "POST", url, with("text", "a b c"), "consumer secret", "token secret"},
      {"added parameter", "POST", url, extra, "consumer secret", "token secret"},
      {"wrong consumer secret", "POST", url, good, "consumer secrex", "token secret"},
      {"wrong token secret", "POST", url, good, "consumer secret", ""},
      {"other signature method", "POST", url, with("oauth_signature_method", "PLAINTEXT"),
       "consumer secret", "token secret"},
      {"two signatures", "POST", url, twice, "consumer secret", "token secret"},
      {"empty signature", "POST", url, with("oauth_signature", ""), "consumer secret",
       "token secret"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(verify(c.method, c.url, c.params, c.consumer_secret, c.token_secret)) << c.what;
  // The address is compared in its normal form: case of scheme and host, default port.
  EXPECT_TRUE(verify("post", "HTTPS://API.Flickr.com:443/services/rest/?ignored=1", good,
                     "consumer secret", "token secret"));
}

TEST(OAuth1, FormEncodingRoundTrips) {
  const Params p{{"a b", "c&d=e"}, {"empty", ""}, {"utf8", "\xc3\xa9\xe6\x97\xa5"}, {"t", "~-._"}};
  EXPECT_EQ(form_encode(p), "a%20b=c%26d%3De&empty=&utf8=%C3%A9%E6%97%A5&t=~-._");
  EXPECT_EQ(form_decode(form_encode(p)), p);
  EXPECT_EQ(form_decode("x=1+2&flag&&y=%zz"), (Params{{"x", "1 2"}, {"flag", ""}, {"y", "%zz"}}));
}

// The same random requests signed here and by an independent implementation.
TEST(OAuth1, AgreesWithOauthlibOnRandomRequests) {
  if (!std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "python3 is not installed (scripts/setup installs it)";
  std::mt19937 rng(20260515);
  const std::vector<std::string> alphabet{"a",
                                          "Z",
                                          "0",
                                          " ",
                                          "+",
                                          "&",
                                          "=",
                                          "%",
                                          "~",
                                          "-",
                                          ".",
                                          "_",
                                          "/",
                                          "?",
                                          "*",
                                          "\xc3\xa9",
                                          "\xe6\x97\xa5",
                                          "!"};
  auto text = [&](size_t max) {
    std::string s;
    for (size_t n = rng() % (max + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  const std::vector<std::string> urls{"https://api.flickr.com/services/rest/",
                                      "HTTP://WWW.Flickr.COM:80/services/oauth/request_token",
                                      "https://example.org:8443/a/b%20c"};
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::string> ours;
  for (int i = 0; i < 200; ++i) {
    Params params;
    for (size_t n = rng() % 6; n > 0; --n) params.emplace_back("p" + text(4), text(12));
    if (rng() % 3 == 0 && !params.empty()) params.push_back(params.front());  // a repeated name
    Credentials creds{"key" + text(6), text(16), rng() % 4 ? "tok" + std::to_string(i) : "", ""};
    if (!creds.token.empty()) creds.token_secret = text(16);
    const std::string url = urls[rng() % urls.size()];
    const std::string method = rng() % 2 ? "GET" : "POST";
    const std::string nonce = "n" + std::to_string(rng()), ts = std::to_string(1700000000 + i);
    ours.push_back(find(sign(method, url, params, creds, nonce, ts), "oauth_signature"));
    cases.push_back({{"method", method},
                     {"url", url},
                     {"params", params},
                     {"consumer_key", creds.consumer_key},
                     {"consumer_secret", creds.consumer_secret},
                     {"token", creds.token},
                     {"token_secret", creds.token_secret},
                     {"nonce", nonce},
                     {"timestamp", ts}});
  }
  const auto file = std::filesystem::temp_directory_path() /
                    ("oauth1-cases-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << cases.dump();
  const std::string cmd =
      std::string("/usr/bin/python3 ") + TESSARY_OAUTH1_REFERENCE + " " + file.string();
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> theirs;
  char line[256];
  while (fgets(line, sizeof line, pipe)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    theirs.push_back(s);
  }
  const int status = pclose(pipe);
  std::filesystem::remove(file);
  ASSERT_EQ(status, 0) << "the reference signer failed (is python3-oauthlib installed?)";
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << cases[i].dump();
}

}  // namespace
}  // namespace tessary::oauth1
