/*
 * Makes and checks the service's tokens with OpenSSL. An access token is "tsa1.", a base64url JSON
 * payload, a dot and an HMAC-SHA256 covering all that precedes that dot; the check recomputes the
 * HMAC before it reads the payload. Refresh tokens start with "tsr1." and carry either random
 * bytes or an HMAC of their predecessor.
 */
#include "service/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/text.hpp"

namespace tessary::service {

namespace {

constexpr const char* kAccessPrefix = "tsa1.";

std::string base64url(const unsigned char* data, size_t n) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. 32 bytes encode to
  // 44 characters, 43 once the padding is dropped.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Refuses '=', '+' and '/' in the input, so the padding counted at the end is just what was added
// here.
std::optional<std::string> unbase64url(std::string s) {
  for (auto& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c)))
      return std::nullopt;
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  int len =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 43 characters plus one '=' decode to 33, and
  // taking off the pad gives the real 32.
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

}  // namespace

std::string TokenKey::mac(const std::string& data) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return base64url(out, len);
}

std::string TokenKey::sign_access(const AccessClaims& claims) const {
  const std::string payload =
      nlohmann::json{{"u", claims.user}, {"f", claims.family}, {"e", claims.expires}}.dump();
  const std::string body =
      kAccessPrefix +
      base64url(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  // The "access\n" label keeps these MACs apart from the "rotate\n" ones, so a successor's MAC
  // cannot pass as a signature. Equal claims give an identical token, which a repeated renewal
  // relies on.
  return body + "." + mac("access\n" + body);
}

std::variant<AccessClaims, AccessRefused> TokenKey::check_access(const std::string& token,
                                                                 int64_t now) const {
  const AccessRefused invalid{"invalid_token"};
  const std::string prefix = kAccessPrefix;
  auto dot = token.rfind('.');
  // The last dot must come after the prefix: in "tsa1.abc" it is the prefix's own, at index 4, so
  // there is no signature to check.
  if (token.rfind(prefix, 0) != 0 || dot == std::string::npos || dot < prefix.size())
    return invalid;
  const std::string body = token.substr(0, dot), given = token.substr(dot + 1);
  const std::string expected = mac("access\n" + body);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so lengths are compared first;
  // its time does not depend on where they differ.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0)
    return invalid;
  auto payload = unbase64url(body.substr(prefix.size()));
  if (!payload) return invalid;
  // With exceptions off, bad JSON yields a discarded value, which is_object() then refuses.
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  if (!j.is_object() || !j.contains("u") || !j["u"].is_string() || !j.contains("f") ||
      !j["f"].is_string() || !j.contains("e") || !j["e"].is_number_integer())
    return invalid;
  AccessClaims c{j["u"].get<std::string>(), j["f"].get<std::string>(), j["e"].get<int64_t>()};
  // The expiry second itself is already too late: a token with expires 1900 passes at 1899 and not
  // at 1900.
  if (now >= c.expires) return AccessRefused{"token_expired"};
  return c;
}

std::string TokenKey::successor(const std::string& refresh_token) const {
  return "tsr1." + mac("rotate\n" + refresh_token);
}

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
  return "tsr1." + base64url(bytes, sizeof bytes);
}

// Unsalted on purpose of lookup: the same token must hash the same for renew() to find its row.
std::string token_hash(const std::string& token) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), out, &len, EVP_sha256(), nullptr);
  return text::to_hex(out, len);
}

}  // namespace tessary::service
