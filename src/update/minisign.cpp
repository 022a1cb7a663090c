/*
 * Turns minisign text into fixed-size keys and signatures, then checks a file on disk against
 * them. The parsers split text into lines, decode the base64 ones and test length and algorithm
 * bytes before copying any field. Parsing proves nothing about origin: a parsed signature, its
 * trusted comment included, is only a claim until verify_file succeeds. The update service parses
 * the signature before downloading, verifies the finished temporary file, and only then relies on
 * the comment's version.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace tessary::update::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Algorithm letters, key id, then the Ed25519 key: 42 bytes, which is 56 base64 characters.
constexpr size_t kKeyBlob = 2 + 8 + 32;
constexpr size_t kSigBlob = 2 + 8 + 64;
// A signature file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxSignatureText = 8192;

bool sodium_ready() {
  // The static initializer runs once even with concurrent callers. sodium_init returns 1 when the
  // library was already started, so only a negative result is failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Room for every full group of four characters plus one spare group: 56 characters give 45
  // bytes, enough for the 42 of a key. The vector is cut to the decoded length afterwards.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a foreign character, so
  // the end must also be the end of the text. No characters are ignored, hence callers strip line
  // endings first.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The returned views point into the caller's text, which must outlive them. Blank lines at the end
// are dropped, but inner ones stay and count towards the line totals the parsers demand.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(strip_cr(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  // The id is stored little-endian; minisign prints it as one 64-bit number, without leading
  // zeros.
  std::uint64_t value = 0;
  // Walks from the last byte to the first, so the last becomes the most significant: bytes 01 02
  // followed by six zeros give 0x0201, printed as "201".
  for (size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  // Sixteen hexadecimal digits for 64 bits, plus the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return err("invalid public key: expected one key line");
  auto blob = base64_decode(lines.front());
  if (!blob || blob->size() != kKeyBlob) return err("invalid public key: not a minisign key");
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd') return err("invalid public key: unknown algorithm");
  PublicKey key;
  std::memcpy(key.id.data(), blob->data() + 2, key.id.size());
  std::memcpy(key.key.data(), blob->data() + 10, key.key.size());
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_of_file) {
  // The decoder rejects trailing whitespace, so it is removed here. A setting that was only
  // whitespace then gets the "no key configured" error.
  while (!base64_of_file.empty() && (base64_of_file.back() == '\n' || base64_of_file.back() == ' '))
    base64_of_file.remove_suffix(1);
  if (base64_of_file.empty()) return err("no release-signing key is configured");
  auto file = base64_decode(base64_of_file);
  if (!file) return err("invalid public key: the setting is not base64");
  return parse_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > kMaxSignatureText) return err("invalid signature: too long");
  // Declared outside the branch because text, and later the line views, may point into it until
  // the function returns.
  std::string decoded;
  if (!text.starts_with(kUntrusted)) {
    // Release manifests commonly carry the signature file base64-encoded on one line.
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
      trimmed.remove_suffix(1);
    auto bytes = base64_decode(trimmed);
    if (!bytes) return err("invalid signature: neither a signature file nor its base64 form");
    decoded.assign(bytes->begin(), bytes->end());
    text = decoded;
  }
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return err("invalid signature: expected four lines with an untrusted and a trusted comment");

  auto blob = base64_decode(lines[1]);
  if (!blob || blob->size() != kSigBlob) return err("invalid signature: malformed signature line");
  Signature sig;
  if ((*blob)[0] == 'E' && (*blob)[1] == 'D')
    sig.prehashed = true;
  else if ((*blob)[0] == 'E' && (*blob)[1] == 'd')
    sig.prehashed = false;
  else
    return err("invalid signature: unknown algorithm");
  std::memcpy(sig.key_id.data(), blob->data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), blob->data() + 10, sig.signature.size());

  // Without its prefix and without a trailing carriage return; verify_file checks the global
  // signature over exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != sig.global_signature.size())
    return err("invalid signature: malformed global signature line");
  std::memcpy(sig.global_signature.data(), global->data(), global->size());
  return sig;
}

Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (!sodium_ready()) return err("signature check failed: the crypto library did not start");
  // The id only selects a clearer error for a wrong key. It is not proof, so the signature checks
  // below still decide.
  if (sig.key_id != key.id)
    return err("signature check failed: signed by another key (" + key_id_hex(sig.key_id) +
               ", expected " + key_id_hex(key.id) + ")");

  std::ifstream in(file, std::ios::binary);
  if (!in) return err("signature check failed: cannot read the package");
  std::vector<char> buf(1 << 16);
  bool good = false;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // The last, short read fails but still delivers bytes, which gcount() reveals. A 70000-byte
    // file yields 65536, then 4464, then zero, which ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(in.gcount()));
    // Reaching the end of the file also sets the fail bit, so only bad() tells a read error from a
    // normal finish.
    if (in.bad()) return err("signature check failed: cannot read the package");
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    good =
        crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) == 0;
  } else {
    std::string whole;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      whole.append(buf.data(), static_cast<size_t>(in.gcount()));
    if (in.bad()) return err("signature check failed: cannot read the package");
    good = crypto_sign_verify_detached(sig.signature.data(),
                                       reinterpret_cast<const unsigned char*>(whole.data()),
                                       whole.size(), key.key.data()) == 0;
  }
  if (!good) return err("signature check failed: the package does not match its signature");

  // The trusted comment is covered by a second signature over the file's signature and the
  // comment, so it cannot be swapped without the secret key.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  // The signed message is the 64 raw signature bytes followed directly by the comment text, which
  // ties the comment to this one signature.
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return err("signature check failed: the trusted comment does not match its signature");
  return {};
}

}  // namespace tessary::update::minisign
