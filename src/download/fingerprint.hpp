#pragma once
// SHA-256 fingerprints of saved files: computed piece by piece while a download streams to disk
// (no second read), and over a whole file when a saved file is checked again.

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tessary::download {

// A running SHA-256 through OpenSSL's EVP interface. Movable, not copyable; a moved-from one
// starts over when used again.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts over, forgetting what was added.
  void reset();
  void add(std::string_view piece);
  // The digest of everything added since the last reset, as 64 lower-case hex digits. Starts
  // over afterwards.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// The buffer a whole-file fingerprint reads in: large pieces keep the reading bounded by the
// disk, not by calls.
inline constexpr size_t kFingerprintBuffer = size_t{1} << 20;

// The fingerprint of a regular file, read without following a link at its name, in pieces of
// `buffer` (which is grown to kFingerprintBuffer when smaller). The error is the system's
// description, or says that the name is not a regular file.
Result<std::string> fingerprint_file(const std::filesystem::path& path, std::string& buffer);

// Whether a text is a fingerprint as the manifest keeps it: 64 lower-case hex digits.
bool is_fingerprint(std::string_view text);

}  // namespace tessary::download
