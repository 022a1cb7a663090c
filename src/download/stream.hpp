#pragma once
// Writing one item of a backup to disk: the media streams piece by piece into a new file of its
// own in the album folder (".tessary-XXXXXXXXXXXX.part", a name nobody can predict, created
// without following anything already there) and is renamed to its final name only once the whole
// body has arrived and is on disk, so a file under its final name is never partial. Runs on a
// blocking-pool thread of the run's download stage (at most four items at once, each on its own
// files).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "download/credits.hpp"
#include "download/fingerprint.hpp"
#include "download/resolve.hpp"
#include "platform/http.hpp"
#include "platform/sleeper.hpp"
#include "util/result.hpp"

namespace tessary::download {

struct DlDone {
  std::string id;
  std::string folder;  // album folder name, relative to the destination
  std::string file;    // saved file name
  std::optional<std::string> version;
  std::optional<CreditRow> credit;
  // The SHA-256 of the saved file as it is on disk, for its manifest row.
  std::optional<std::string> sha256 = std::nullopt;
};
struct DlFailed {
  std::string id;
  std::string reason;                  // the words of the failure, for the details
  ErrorCode code = ErrorCode::kOther;  // its kind, which the person is told in their language
};
struct DlCancelled {
  std::string id;
};
using DlResult = std::variant<DlDone, DlFailed, DlCancelled>;

// The error of an attempt that stopped because the cancellation flag was set.
inline Error cancelled_error() {
  return err(ErrorCode::kCancelled, "cancelled");
}

inline constexpr int kAttempts = 3;

// The temporary file of one attempt, open for writing. Closed without flushing and removed when
// it is dropped (an abandoned or cancelled attempt): there is nothing to resume from it.
class PartFile {
 public:
  PartFile() = default;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Creates the file in `folder` (files::create_new_in).
  Status open_in(const std::filesystem::path& folder);
  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // Writes a piece and adds it to the file's fingerprint on the way, so that a saved file is
  // never read a second time to learn it.
  Status write(std::string_view piece);
  // The SHA-256 of everything written, as 64 hex digits; call once, before finish.
  std::string fingerprint() { return sha_.hex(); }
  // Flushes to the disk, closes and renames the file to `target`, so that after a crash
  // `target` holds either nothing or the whole file; a delayed write error (a full disk) shows
  // up here too. On failure the file is removed.
  Status finish(const std::filesystem::path& target);

 private:
  static constexpr uint64_t kWriteBehind = 8 << 20;
  void drop();  // closes and removes the file, when one is open
  int fd_ = -1;
  std::filesystem::path path_;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;
  Sha256 sha_;
};

// One attempt: GET `url` and stream the body into a new file in `folder` (PartFile::open_in, mode
// 0666 before the umask), looking at `cancel` before every piece. A status from 300 to 599 is the
// error "HTTP status N" carrying N as its http_status; a body cut short, a read time-out or a
// failed write is an error with the client's or the file system's description; a set flag is
// cancelled_error(). On success the whole body is in the file, which is handed back still open.
// With `retry_after`, the answer's Retry-After header (when it has one) is put there.
Result<PartFile> stream_to_file(platform::HttpClient& http, const std::string& url,
                                const std::filesystem::path& folder,
                                const std::atomic<bool>& cancel,
                                std::optional<std::string>* retry_after = nullptr);

// The complete temporary file of an item and the address it came from.
struct FetchedFile {
  PartFile file;
  std::string source;
};

// The network half of an item's download: folder, up to three attempts with waits of 500 and
// 1000 ms between them (slept in slices of at most 100 ms, each after a look at `cancel`).
// A 429 or 503 with Retry-After (seconds or a date) waits as asked, at most 3 minutes, before
// the same attempt again, up to 5 times per address. A video whose host refuses the chosen
// rendition (a 4xx status other than 429 on every attempt, or 404 or 410 at once) goes on with
// the next of its fallbacks, each with its own attempts; network errors, 429 and 5xx answers
// never move on. An item whose address (or a fallback's) is not a web address
// fails before any request. Hands back how the item ended (failed or cancelled), or the
// complete temporary file.
using Fetched = std::variant<DlResult, FetchedFile>;
Fetched fetch_one(const Resolved& item, platform::HttpClient& http, const std::atomic<bool>& cancel,
                  platform::Sleeper& sleeper);

// The disk half: flush, the rename into place and, for other people's JPEG and PNG files, the
// attribution in the file's EXIF. Needs no network, so a run does it outside its four places.
DlResult finish_one(const Resolved& item, FetchedFile fetched);

// Both halves, one after the other.
DlResult stream_one(const Resolved& item, platform::HttpClient& http,
                    const std::atomic<bool>& cancel, platform::Sleeper& sleeper);

}  // namespace tessary::download
