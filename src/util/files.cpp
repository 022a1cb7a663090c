#include "util/files.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#include <clocale>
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

namespace {

// Creates a new file ".tessary-XXXXXXXXXXXX.tmp" (twelve random letters and digits) in the folder
// of `path`, with the same permissions write_whole gives (0666 less the umask); answers its
// descriptor and name. The name has a fixed length, so any name the file system accepts for
// `path` can be written, however close to the limit it is.
Result<std::pair<int, std::string>> create_temporary_beside(const std::filesystem::path& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return errno_error(errno);
    std::string leaf = ".tessary-";
    for (unsigned char r : random) leaf += kLetters[r % (sizeof kLetters - 1)];
    leaf += ".tmp";
    std::string name = (path.parent_path() / leaf).string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return errno_error(errno);
  }
  return errno_error(EEXIST);
}

}  // namespace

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
  auto tmp = create_temporary_beside(path);
  if (!tmp) return tmp.failure();
  auto [fd, name] = std::move(tmp).value();
  if (auto st = write_fd(fd, data); !st) {
    ::close(fd);
    ::unlink(name.c_str());
    return st;
  }
  return rename_into_place(fd, name, path, durability);
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  std::string out;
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
