#include "util/files.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>

namespace tessary::files {

std::string describe_errno(int code) {
  // Worded like the system describes it in the C locale, with the code for support requests:
  // the same words whatever language the desktop speaks (the window takes its locale), since
  // what the person reads comes from the error's code and these words are only its detail.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const char* words = c_locale != locale_t{} ? strerror_l(code, c_locale) : std::strerror(code);
  return std::string(words) + " (os error " + std::to_string(code) + ")";
}

Error errno_error(int code) {
  ErrorCode kind = ErrorCode::kOther;
  if (code == ENOSPC || code == EDQUOT) kind = ErrorCode::kDiskFull;
  if (code == EACCES || code == EPERM || code == EROFS) kind = ErrorCode::kNotWritable;
  return err(kind, describe_errno(code));
}

Status write_whole(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error(errno);
  if (auto st = write_fd(fd, data); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return errno_error(errno);
  return {};
}

Status write_fd(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<NewFile> create_new_in(const std::filesystem::path& folder, std::string_view suffix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
  const int dir = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno_error(errno);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const int e = errno;
      ::close(dir);
      return errno_error(e);
    }
    std::string leaf = ".tessary-";
    for (unsigned char r : random) leaf += kLetters[r % (sizeof kLetters - 1)];
    leaf += suffix;
    int fd =
        ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(dir);
      return NewFile{fd, folder / leaf};
    }
    if (errno != EEXIST) {
      const int e = errno;
      ::close(dir);
      return errno_error(e);
    }
  }
  ::close(dir);
  return errno_error(EEXIST);
}

Status rename_into_place(int fd, const std::filesystem::path& temp,
                         const std::filesystem::path& target, Durability durability) {
  // A temporary file that is not renamed (a full disk, a folder gone) is of no use to anyone.
  auto give_up = [&temp](int code) -> Status {
    ::unlink(temp.c_str());
    return errno_error(code);
  };
  if (durability != Durability::kForReaders && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return give_up(e);
  }
  if (::close(fd) != 0) return give_up(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);
  if (durability == Durability::kContentsAndName) {
    // The rename is an entry of the folder: it reaches the disk with the folder.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

Status write_replace(const std::filesystem::path& path, std::string_view data,
                     Durability durability) {
  // The temporary file sits beside the target, so the rename stays on one file system, and has a
  // name of its own, so two writers of the same record never write into each other's file.
  auto tmp = create_new_in(path.parent_path(), ".tmp");
  if (!tmp) return tmp.failure();
  auto [fd, name] = std::move(tmp).value();
  if (auto st = write_fd(fd, data); !st) {
    ::close(fd);
    ::unlink(name.c_str());
    return st;
  }
  return rename_into_place(fd, name, path, durability);
}

Result<std::string> read_whole(const std::filesystem::path& path, Links links, size_t limit) {
  // Non-blocking, so a FIFO opens at once instead of waiting for a writer; a regular file reads
  // the same either way.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && links == Links::kRefuse) return err("not a regular file (a link)");
    return errno_error(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return errno_error(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  const std::string too_large = "larger than " + std::to_string(limit >> 20) + " MiB";
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return err(too_large);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errno_error(e);
    }
    if (n == 0) break;
    // A file still growing past the limit is read no further.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return err(too_large);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
  return {};
}

}  // namespace tessary::files
