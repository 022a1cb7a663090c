// The service's own credentials. Access tokens are self-contained and signed with the
// configured key, so any instance checks them without a lookup. Refresh tokens are random; the
// database keeps only their SHA-256. A rotated refresh token's successor is derived from it with
// the key, so a renewal repeated within the grace period answers the very same pair without the
// new token ever being stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessary::service {

struct AccessClaims {
  std::string user;     // Flickr nsid of the signed-in member
  std::string family;   // the refresh-token family the token was issued from
  int64_t expires = 0;  // seconds since 1970
};

// "invalid_token" or "token_expired".
struct AccessRefused {
  std::string error;
};

class TokenKey {
 public:
  explicit TokenKey(std::string key) : key_(std::move(key)) {}

  std::string sign_access(const AccessClaims& claims) const;
  std::variant<AccessClaims, AccessRefused> check_access(const std::string& token,
                                                         int64_t now) const;
  // The successor of a refresh token: the same for the same token, unguessable without the key.
  std::string successor(const std::string& refresh_token) const;

 private:
  std::string mac(const std::string& data) const;
  std::string key_;
};

// 32 random bytes, base64url; also used for family ids.
std::string random_token();
// Hex SHA-256: how refresh tokens are stored.
std::string token_hash(const std::string& token);

}  // namespace tessary::service
