// OAuth 1.0a request signing with HMAC-SHA1, the only method Flickr accepts: the signature base
// string, the signature, and the form encoding the protocol's endpoints speak. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::oauth1 {

using Params = std::vector<std::pair<std::string, std::string>>;

// RFC 3986 percent-encoding: everything but ALPHA, DIGIT, '-', '.', '_', '~'.
std::string encode(std::string_view s);
// Decodes %XX escapes and, with `plus_is_space`, '+' (form bodies); bad escapes stay as they are.
std::string decode(std::string_view s, bool plus_is_space = true);

// "a=1&b=2" with both sides encoded, in the given order.
std::string form_encode(const Params& params);
// Splits a query string or form body; a pair without '=' has an empty value.
Params form_decode(std::string_view text);
// The value of the first pair named `name`, or empty.
std::string find(const Params& params, std::string_view name);

// The signature base string: method, the normalised address (lower-case scheme and host, no
// default port, no query) and the sorted, encoded parameters except "oauth_signature".
std::string base_string(std::string_view method, std::string_view url, const Params& params);

// base64 of HMAC-SHA1 over `base` with the key consumer_secret&token_secret.
std::string signature(std::string_view base, std::string_view consumer_secret,
                      std::string_view token_secret);

struct Credentials {
  std::string consumer_key;
  std::string consumer_secret;
  std::string token;         // empty for the request-token call
  std::string token_secret;  // empty for the request-token call
};

// Adds the oauth_* parameters (with the given nonce and timestamp) and the signature to `params`
// and answers the whole list, ready to be sent as a query or a form body.
Params sign(std::string_view method, std::string_view url, Params params, const Credentials& creds,
            const std::string& nonce, const std::string& timestamp);
// As above with a fresh random nonce and the current time.
Params sign(std::string_view method, std::string_view url, Params params, const Credentials& creds);

// Whether `params` (everything the request carried, "oauth_signature" among them) bear a valid
// signature for these secrets. Compares in constant time.
bool verify(std::string_view method, std::string_view url, const Params& params,
            std::string_view consumer_secret, std::string_view token_secret);

}  // namespace tessary::oauth1
