#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tessary::files {

std::string describe_errno(int code) {
  // Worded like the system describes it, with the code for support requests.
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Status write_whole(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(describe_errno(errno));
  if (auto st = write_fd(fd, data); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return err(describe_errno(errno));
  return {};
}

Status write_fd(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(describe_errno(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status write_replace(const std::filesystem::path& path, std::string_view data,
                     std::string_view tmp_suffix) {
  std::filesystem::path tmp = path;
  tmp += std::string(tmp_suffix);
  if (auto st = write_whole(tmp, data); !st) {
    // A partial temporary file (a full disk) is of no use to anyone.
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(describe_errno(e));
  }
  return {};
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(describe_errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(describe_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(describe_errno(errno));
  return {};
}

}  // namespace tessary::files
