#include "download/stream.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>
#include <utility>

#include "download/exif.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessary::download {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWaitSlice{100};
// A busy media host's Retry-After is followed up to this long, and this many times per address.
constexpr milliseconds kMaxAskedWait{std::chrono::minutes(3)};
constexpr int kMaxAskedWaits = 5;

bool cancelled(const std::atomic<bool>& cancel) {
  return cancel.load(std::memory_order_seq_cst);
}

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

// Error statuses fail the attempt, and so does a redirect left unfollowed (one without a new
// address): its body is a notice, not the media.
bool media_status_ok(long status) {
  return !(status >= 300 && status <= 599);
}

// The wait before attempt n (n >= 2): 500 ms, doubling, at most 5 s.
milliseconds backoff(int attempt) {
  return std::min(milliseconds(500 << (attempt - 2)), milliseconds(5000));
}

}  // namespace

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      written_(other.written_),
      flushed_(other.flushed_),
      sha_(std::move(other.sha_)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    written_ = other.written_;
    flushed_ = other.flushed_;
    sha_ = std::move(other.sha_);
  }
  return *this;
}

PartFile::~PartFile() {
  drop();
}

void PartFile::drop() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
}

Status PartFile::open_in(const std::filesystem::path& folder) {
  drop();
  auto made = files::create_new_in(folder, ".part");
  if (!made) return made.failure();
  fd_ = made->fd;
  path_ = std::move(made->path);
  written_ = flushed_ = 0;
  sha_.reset();
  return {};
}

Status PartFile::write(std::string_view piece) {
  if (auto st = files::write_fd(fd_, piece); !st) return st;
  sha_.add(piece);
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

Status PartFile::finish(const std::filesystem::path& target) {
  return files::rename_into_place(std::exchange(fd_, -1), path_, target,
                                  files::Durability::kContents);
}

namespace {

// The error of an attempt the host answered with a status other than success: the status
// travels beside the text, for the caller that decides whether to ask again.
Error refused_by_host(long status) {
  Error e = err("HTTP status " + std::to_string(status));
  e.http_status = status;
  return e;
}

}  // namespace

Result<PartFile> stream_to_file(platform::HttpClient& http, const std::string& url,
                                const std::filesystem::path& folder,
                                const std::atomic<bool>& cancel,
                                std::optional<std::string>* retry_after) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // A video's address leads on to the host that serves it.
  request.follow_redirects = true;

  PartFile file;
  // Why the receiver stopped the transfer, when it did.
  std::optional<Error> stop_reason;

  platform::StreamSink sink;
  if (retry_after != nullptr) {
    sink.on_header = [retry_after](std::string_view name, std::string_view value) {
      if (platform::header_is(name, "retry-after")) *retry_after = std::string(value);
    };
  }
  sink.on_status = [&](long status) {
    if (!media_status_ok(status)) {
      stop_reason = refused_by_host(status);
      return false;
    }
    if (auto st = file.open_in(folder); !st) {
      stop_reason = st.failure();
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    if (cancelled(cancel)) {
      stop_reason = cancelled_error();
      return false;
    }
    if (!file.is_open()) {
      // A client that hands over data without telling the status first.
      if (auto st = file.open_in(folder); !st) {
        stop_reason = st.failure();
        return false;
      }
    }
    if (auto st = file.write(piece); !st) {
      stop_reason = st.failure();
      return false;
    }
    return true;
  };

  auto status = http.stream(request, sink);
  if (stop_reason) return *stop_reason;
  if (!status) return status.failure();
  if (!media_status_ok(*status)) return refused_by_host(*status);
  if (!file.is_open()) {
    // An empty body: the file still has to exist.
    if (auto st = file.open_in(folder); !st) return st.failure();
  }
  return file;
}

namespace {

// The reason an item whose media address is not a web address fails with; the scheme is named,
// the rest of the address (which may be long, or a path of this machine) is not.
std::string not_web_address(std::string_view url) {
  // A scheme is a letter followed by letters, digits, "+", "-" and "." up to the first ":".
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t end = 0;
  while (
      end < url.size() && end < 16 &&
      (is_alpha(url[end]) || (end > 0 && ((url[end] >= '0' && url[end] <= '9') || url[end] == '+' ||
                                          url[end] == '-' || url[end] == '.')))) {
    ++end;
  }
  if (end == 0 || end >= url.size() || url[end] != ':') {
    return "the media address is not a web address";
  }
  return "the media address is not a web address (" + std::string(url.substr(0, end)) + ":)";
}

// The kind of a failed attempt: a host's refusal by its status, anything else as it came.
ErrorCode kind_of_attempt(const Error& error) {
  if (error.http_status == 429) return ErrorCode::kRateLimited;
  if (error.http_status >= 400 && error.http_status <= 499) return ErrorCode::kMediaRefused;
  if (error.http_status >= 500) return ErrorCode::kMediaHost;
  return error.code;
}

// The status of a failed attempt that the host refused with a 4xx status. A 429 refuses
// nothing: the host is busy, and a smaller rendition would be no less busy.
std::optional<long> refused_status(const Error& error) {
  if (error.http_status == 429) return std::nullopt;
  if (error.http_status >= 400 && error.http_status <= 499) return error.http_status;
  return std::nullopt;
}

// The wait a busy host (429, 503) asked for with Retry-After, at most kMaxAskedWait.
std::optional<milliseconds> asked_wait(const Error& error,
                                       const std::optional<std::string>& retry_after) {
  if ((error.http_status != 429 && error.http_status != 503) || !retry_after) return std::nullopt;
  auto wait = platform::retry_after_wait(*retry_after, std::chrono::system_clock::now());
  if (!wait) return std::nullopt;
  return std::min<milliseconds>(*wait, kMaxAskedWait);
}

// The attempts at one address. `may_move_on`: a refusal ends them early (404, 410) or after the
// last attempt, and says so, so that the caller tries the next rendition.
struct Attempts {
  std::variant<DlResult, PartFile> outcome;
  bool refused = false;  // every attempt was answered with a 4xx status
};

Attempts attempt_source(const Resolved& item, const std::string& url, bool may_move_on,
                        platform::HttpClient& http, const std::atomic<bool>& cancel,
                        platform::Sleeper& sleeper) {
  std::string last_failure;
  ErrorCode last_code = ErrorCode::kOther;
  bool all_refused = true;
  int asked_waits = 0;
  bool waited_as_asked = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (cancelled(cancel)) return {DlCancelled{item.id}};
    if (attempt >= 2 && !waited_as_asked &&
        !wait_unless_cancelled(backoff(attempt), cancel, sleeper)) {
      return {DlCancelled{item.id}};
    }
    waited_as_asked = false;
    std::optional<std::string> retry_after;
    auto file = stream_to_file(http, url, item.folder_path, cancel, &retry_after);
    if (file) return {std::move(file).value()};
    if (file.code() == ErrorCode::kCancelled) return {DlCancelled{item.id}};
    // A busy host that says when to come back is asked again then, and that attempt is not
    // used up; a few times per address, so a host that always says "later" still ends.
    if (auto wait = asked_wait(file.failure(), retry_after); wait && asked_waits < kMaxAskedWaits) {
      ++asked_waits;
      if (!wait_unless_cancelled(*wait, cancel, sleeper)) return {DlCancelled{item.id}};
      waited_as_asked = true;
      --attempt;
      continue;
    }
    last_failure = "attempt " + std::to_string(attempt) + "/" + std::to_string(kAttempts) + ": " +
                   file.error();
    last_code = kind_of_attempt(file.failure());
    auto status = refused_status(file.failure());
    all_refused = all_refused && status.has_value();
    // A missing file does not come back by asking again.
    if (may_move_on && status && (*status == 404 || *status == 410)) break;
  }
  return {DlFailed{item.id, last_failure, last_code}, all_refused};
}

}  // namespace

Fetched fetch_one(const Resolved& item, platform::HttpClient& http, const std::atomic<bool>& cancel,
                  platform::Sleeper& sleeper) {
  // Media comes from web hosts only: an address of another scheme in an answer (a local file, a
  // file server) is never asked for, and leaves nothing on disk.
  if (!text::is_web_address(item.source)) return DlFailed{item.id, not_web_address(item.source)};
  for (const auto& fallback : item.fallbacks) {
    if (!text::is_web_address(fallback.url))
      return DlFailed{item.id, not_web_address(fallback.url)};
  }
  std::error_code ec;
  std::filesystem::create_directories(item.folder_path, ec);
  if (ec) {
    Error e = files::errno_error(ec.value());
    return DlFailed{item.id, std::move(e.message), e.code};
  }

  std::string url = item.source;
  std::string label = item.label;
  for (size_t next = 0;; ++next) {
    const bool may_move_on = next < item.fallbacks.size();
    Attempts a = attempt_source(item, url, may_move_on, http, cancel, sleeper);
    if (auto* file = std::get_if<PartFile>(&a.outcome)) {
      if (url != item.source) {
        logu::line("video", item.id + ": " + item.label + " refused by the host, saved " + label +
                                " instead");
      }
      return FetchedFile{std::move(*file), url};
    }
    if (!may_move_on || !a.refused) return std::get<DlResult>(std::move(a.outcome));
    if (cancelled(cancel)) return DlCancelled{item.id};
    url = item.fallbacks[next].url;
    label = item.fallbacks[next].label;
  }
}

DlResult finish_one(const Resolved& item, FetchedFile fetched) {
  std::optional<std::string> sha256 = fetched.file.fingerprint();
  // The body arrived but may not be made durable (a full disk shows up here): nothing is saved.
  if (auto st = fetched.file.finish(item.final_path); !st)
    return DlFailed{item.id, st.error(), st.code()};

  if (item.credit && wants_attribution(item.extension) &&
      add_attribution_exif(item.final_path, attribution_text(*item.credit))) {
    // The attribution rewrote the file: its fingerprint is that of what is on disk now, read
    // once more (other people's photos only). One that cannot be read is left to a later check.
    std::string buffer;
    auto again = fingerprint_file(item.final_path, buffer);
    sha256 = again ? std::optional<std::string>(std::move(again).value()) : std::nullopt;
  }

  // The sidecar is extra: a saved file whose sidecar cannot be written still counts as saved,
  // and still gets its date.
  logu::if_failed(write_sidecar(item.final_path, item.sidecar), "sidecar",
                  "could not write the sidecar of " + item.final_path.string());
  logu::if_failed(set_taken_time(item.final_path, item.sidecar.date_taken), "sidecar",
                  "could not set the date of " + item.final_path.string());

  // A video saved from a fallback rendition carries that rendition's version.
  std::optional<std::string> version =
      fetched.source == item.source ? item.version : version_from_url(fetched.source);
  return DlDone{
      item.id,     item.folder,      item.final_path.filename().string(), std::move(version),
      item.credit, std::move(sha256)};
}

DlResult stream_one(const Resolved& item, platform::HttpClient& http,
                    const std::atomic<bool>& cancel, platform::Sleeper& sleeper) {
  Fetched fetched = fetch_one(item, http, cancel, sleeper);
  if (auto* file = std::get_if<FetchedFile>(&fetched)) return finish_one(item, std::move(*file));
  return std::get<DlResult>(std::move(fetched));
}

}  // namespace tessary::download
