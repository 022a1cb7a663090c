/*
 * Turns a request into one canonical text, keys an HMAC with the two secrets and compares or
 * attaches the result. Both sign() and verify() go through base_string() and signature(), so a
 * change to either alters what is sent and what is accepted alike. The address loses its query on
 * the way, so query parameters count only if the caller also passes them in the parameter list. No
 * state is shared between calls, apart from a per-thread counter for fallback nonces.
 */
#include "oauth1/oauth1.hpp"
#include "util/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace tessary::oauth1 {

namespace {

using text::lower;

// Scheme and authority in lower case, the default port dropped, query and fragment cut off.
std::string normalise_url(std::string_view url) {
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_at = rest.find('/');
  std::string authority = lower(rest.substr(0, path_at));
  std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  // The colon belongs to the suffix, so "host:8080" does not match ":80". Each scheme drops just
  // its own default: http with port 443 keeps it.
  auto drop = [&](const char* port) {
    const std::string suffix = std::string(":") + port;
    if (authority.size() > suffix.size() &&
        authority.compare(authority.size() - suffix.size(), suffix.size(), suffix) == 0)
      authority.resize(authority.size() - suffix.size());
  };
  if (scheme == "http") drop("80");
  if (scheme == "https") drop("443");
  return scheme + "://" + authority + path;
}

std::string random_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // RAND_bytes fails only when the system has no entropy source; a nonce only has to be unique.
    static thread_local unsigned long long counter = 0;
    return std::to_string(std::time(nullptr)) + "x" + std::to_string(++counter);
  }
  return text::to_hex(bytes, sizeof bytes);
}

}  // namespace

std::string encode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // outside kHex. '/' is 0x2F, so it becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decode(std::string_view s, bool plus_is_space) {
  return text::percent_decode(s, plus_is_space);
}

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += encode(k);
    out += '=';
    out += encode(v);
  }
  return out;
}

Params form_decode(std::string_view text) {
  Params out;
  while (!text.empty()) {
    // Splitting comes before decoding, so an escaped '&' or '=' stays inside its name or value.
    // "a=b=c" splits at the first '=' into "a" and "b=c", and the empty pair in "a=1&&b=2" is
    // skipped.
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return out;
}

std::string find(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::string base_string(std::string_view method, std::string_view url, const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [k, v] : params)
    if (k != "oauth_signature") encoded.emplace_back(encode(k), encode(v));
  // Sorted in encoded form, by name and then by value: z=1, a=2, a=1 joins as "a=1&a=2&z=1". The
  // order in which the caller lists parameters therefore has no effect.
  std::sort(encoded.begin(), encoded.end());
  std::string joined;
  for (const auto& [k, v] : encoded) {
    if (!joined.empty()) joined += '&';
    joined += k + "=" + v;
  }
  std::string m(method);
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The joined list is encoded a second time, so a space in a value, already "%20", appears here
  // as "%2520".
  return m + "&" + encode(normalise_url(url)) + "&" + encode(joined);
}

std::string signature(std::string_view base, std::string_view consumer_secret,
                      std::string_view token_secret) {
  // The '&' stays even when the token secret is empty, and encoding keeps an '&' within a secret
  // from passing for the separator.
  const std::string key = encode(consumer_secret) + "&" + encode(token_secret);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(base.data()), base.size(), mac, &mac_len);
  // The 20 bytes of SHA-1 give 4 * 7 + 1 = 29: 28 base64 characters and the NUL that
  // EVP_EncodeBlock appends, which the resize to n removes.
  std::string out(4 * ((mac_len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<size_t>(n));
  return out;
}

Params sign(std::string_view method, std::string_view url, Params params, const Credentials& creds,
            const std::string& nonce, const std::string& timestamp) {
  params.emplace_back("oauth_consumer_key", creds.consumer_key);
  params.emplace_back("oauth_nonce", nonce);
  params.emplace_back("oauth_signature_method", "HMAC-SHA1");
  params.emplace_back("oauth_timestamp", timestamp);
  params.emplace_back("oauth_version", "1.0");
  if (!creds.token.empty()) params.emplace_back("oauth_token", creds.token);
  // Computed once every other oauth_* parameter is in the list, because the signature covers them
  // too; one added later would make verification fail.
  const std::string sig =
      signature(base_string(method, url, params), creds.consumer_secret, creds.token_secret);
  params.emplace_back("oauth_signature", sig);
  return params;
}

Params sign(std::string_view method, std::string_view url, Params params,
            const Credentials& creds) {
  return sign(method, url, std::move(params), creds, random_nonce(),
              std::to_string(static_cast<long long>(std::time(nullptr))));
}

bool verify(std::string_view method, std::string_view url, const Params& params,
            std::string_view consumer_secret, std::string_view token_secret) {
  int signatures = 0;
  std::string given;
  for (const auto& [k, v] : params)
    if (k == "oauth_signature") {
      // base_string() leaves out every "oauth_signature" pair, so duplicates would go unnoticed
      // there; the count demands exactly one.
      ++signatures;
      given = v;
    }
  if (signatures != 1 || find(params, "oauth_signature_method") != "HMAC-SHA1") return false;
  const std::string expected =
      signature(base_string(method, url, params), consumer_secret, token_secret);
  // CRYPTO_memcmp reads the same length from both sides, so the sizes have to match before it
  // runs.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tessary::oauth1
