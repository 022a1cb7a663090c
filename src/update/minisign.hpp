#pragma once
// Verification of minisign signatures with libsodium: public keys, detached signatures in both
// algorithms minisign writes ("ED": Ed25519 over the BLAKE2b-512 hash of the file; "Ed": Ed25519
// over the file itself), the key id, and the global signature over the trusted comment.
// Plain C++; safe to call from any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tessary::update::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key file ("untrusted comment: ..." and the base64 key line), or only its key line.
Result<PublicKey> parse_public_key(std::string_view text);

// The form a build setting carries: the base64 encoding of the whole public key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_of_file);

// A signature file of four lines, given as its text or as the base64 encoding of that text.
Result<Signature> parse_signature(std::string_view text);

// Upper-case hexadecimal without leading zeros, as minisign prints key ids.
std::string key_id_hex(const KeyId& id);

// Checks that `file` was signed by `key` and that the trusted comment is the signer's. The file
// is read piece by piece for prehashed signatures; legacy ones need it whole in memory.
Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace tessary::update::minisign
