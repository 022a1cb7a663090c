#pragma once
// An advisory lock on a file (flock), held for as long as the object lives. Two holders in the
// same process conflict as two processes do: each take opens the file anew.

#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace tessary::platform {

class FileLock {
 public:
  // Opens (creating it, 0600) and locks `path` without waiting. Nothing when someone else holds
  // it; the error is the system's description when the file cannot be opened or locked.
  static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path);
  // The same, waiting for the holder to let go. For locks held only across short steps.
  static Result<FileLock> take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the file releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tessary::platform
