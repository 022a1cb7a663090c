#include "download/stream.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "download/exif.hpp"
#include "util/files.hpp"

namespace tessary::download {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWaitSlice{100};

bool cancelled(const std::atomic<bool>& cancel) {
  return cancel.load(std::memory_order_seq_cst);
}

// The ".part" file of one attempt. Closed (without flushing) if the attempt is abandoned.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return err(files::describe_errno(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

  Status write(std::string_view piece) {
    if (auto st = files::write_fd(fd_, piece); !st) return st;
    written_ += piece.size();
#ifdef __linux__
    // Hands what has arrived to the disk as the download goes on, so that the flush before the
    // rename has little left to do and a large file does not stall at its end.
    if (written_ - flushed_ >= kWriteBehind) {
      (void)::sync_file_range(fd_, static_cast<off_t>(flushed_),
                              static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
#endif
    return {};
  }

  // Flushes to the disk before the rename, so that after a crash the final name holds either
  // nothing or the whole file; a delayed write error (a full disk) shows up here too.
  Status finish() {
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return err(files::describe_errno(e));
    }
    if (::close(fd) != 0) return err(files::describe_errno(errno));
    return {};
  }

 private:
  static constexpr uint64_t kWriteBehind = 8 << 20;
  int fd_ = -1;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;
};

// Sleeps `total` in slices of at most 100 ms, looking at the flag before each. False when the
// flag was set.
bool wait_unless_cancelled(milliseconds total, const std::atomic<bool>& cancel,
                           platform::Sleeper& sleeper) {
  while (total.count() > 0) {
    if (cancelled(cancel)) return false;
    milliseconds slice = std::min(total, kWaitSlice);
    sleeper.sleep_for(slice);
    total -= slice;
  }
  return true;
}

// The wait before attempt n (n >= 2): 500 ms, doubling, at most 5 s.
milliseconds backoff(int attempt) {
  return std::min(milliseconds(500 << (attempt - 2)), milliseconds(5000));
}

}  // namespace

Status stream_to_file(platform::HttpClient& http, const std::string& url,
                      const std::filesystem::path& temp_path, const std::atomic<bool>& cancel) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;

  PartFile file;
  // Why the receiver stopped the transfer, when it did.
  std::optional<std::string> stop_reason;

  platform::StreamSink sink;
  sink.on_status = [&](long status) {
    if (status >= 400 && status <= 599) {
      stop_reason = "HTTP status " + std::to_string(status);
      return false;
    }
    if (auto st = file.open(temp_path); !st) {
      stop_reason = st.error();
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    if (cancelled(cancel)) {
      stop_reason = kCancelledText;
      return false;
    }
    if (!file.is_open()) {
      // A client that hands over data without telling the status first.
      if (auto st = file.open(temp_path); !st) {
        stop_reason = st.error();
        return false;
      }
    }
    if (auto st = file.write(piece); !st) {
      stop_reason = st.error();
      return false;
    }
    return true;
  };

  auto status = http.stream(request, sink);
  if (stop_reason) return err(*stop_reason);
  if (!status) return err(status.error());
  if (*status >= 400 && *status <= 599) return err("HTTP status " + std::to_string(*status));
  if (!file.is_open()) {
    // An empty body: the file still has to exist.
    if (auto st = file.open(temp_path); !st) return st;
  }
  return file.finish();
}

DlResult stream_one(const Resolved& item, platform::HttpClient& http,
                    const std::atomic<bool>& cancel, platform::Sleeper& sleeper) {
  std::error_code ec;
  std::filesystem::create_directories(item.folder_path, ec);
  if (ec) return DlFailed{item.id, files::describe_errno(ec.value())};

  std::string last_failure;
  bool saved = false;
  for (int attempt = 1; attempt <= kAttempts && !saved; ++attempt) {
    if (cancelled(cancel)) return DlCancelled{item.id};
    if (attempt >= 2 && !wait_unless_cancelled(backoff(attempt), cancel, sleeper)) {
      return DlCancelled{item.id};
    }
    auto st = stream_to_file(http, item.source, item.temp_path, cancel);
    if (st) {
      saved = true;
    } else if (st.error() == kCancelledText) {
      return DlCancelled{item.id};
    } else {
      last_failure = "attempt " + std::to_string(attempt) + "/" + std::to_string(kAttempts) + ": " +
                     st.error();
    }
  }
  if (!saved) {
    (void)files::remove_file(item.temp_path);
    return DlFailed{item.id, last_failure};
  }

  if (::rename(item.temp_path.c_str(), item.final_path.c_str()) != 0) {
    return DlFailed{item.id, files::describe_errno(errno)};
  }

  if (item.credit && wants_attribution(item.extension)) {
    add_attribution_exif(item.final_path, attribution_text(*item.credit));
  }

  return DlDone{item.id, item.folder, item.final_path.filename().string(), item.version,
                item.credit};
}

}  // namespace tessary::download
