/*
 * Holds an exclusive flock through an open descriptor. Both ways of taking it wrap the descriptor
 * in a FileLock before locking, so every early return closes it; a descriptor of -1 means the
 * object holds nothing.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.hpp"

namespace tessary::platform {

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& path) {
  // O_CLOEXEC matters because a program started with an inherited descriptor would keep the lock
  // alive after this object is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(path.string() + ": " + files::describe_errno(errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return err(path.string() + ": " + files::describe_errno(errno));
  }
  return std::optional<FileLock>(std::move(lock));
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(path.string() + ": " + files::describe_errno(errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is no failure, so it starts again.
    if (errno == EINTR) continue;
    return err(path.string() + ": " + files::describe_errno(errno));
  }
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far before taking over the other, whose -1 then keeps its
    // destructor from closing the same descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessary::platform
