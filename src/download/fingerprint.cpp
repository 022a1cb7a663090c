/*
 * Hashes bytes with SHA-256, given in pieces to a Sha256 or read from an open file, and checks the
 * spelling of a finished hash. fingerprint_file feeds what it reads to add() and returns hex(),
 * which also readies the context for new input. A Sha256 owns its OpenSSL context alone: a move
 * leaves null behind, and add() and hex() replace that null with a new context.
 */
#include "download/fingerprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "util/files.hpp"
#include "util/text.hpp"

namespace tessary::download {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  reset();
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // The context held so far is freed first, or it would leak; the self check keeps an object
    // from freeing the one it is to keep.
    if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::reset() {
  // A moved-from object gets a context of its own again.
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr) throw std::bad_alloc();
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

void Sha256::add(std::string_view piece) {
  if (ctx_ == nullptr) reset();
  if (!piece.empty()) EVP_DigestUpdate(ctx_, piece.data(), piece.size());
}

std::string Sha256::hex() {
  if (ctx_ == nullptr) reset();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest, &size);
  std::string out = text::to_hex(digest, size);
  reset();
  return out;
}

Result<std::string> fingerprint_file(const std::filesystem::path& path, std::string& buffer) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe, which the fstat
  // below then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return files::errno_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  // Read once, front to back: the kernel may read ahead as far as it likes.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (buffer.size() < kFingerprintBuffer) buffer.resize(kFingerprintBuffer);
  Sha256 sha;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is read before close, which may overwrite it.
      Error e = files::errno_error(errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    sha.add(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return sha.hex();
}

bool is_fingerprint(std::string_view text) {
  // 32 digest bytes at two hex digits each make 64.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tessary::download
