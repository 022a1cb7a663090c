#pragma once
// Writing one item of a backup to disk: the media streams into "<file>.part" piece by piece and
// is renamed to its final name only once the whole body has arrived and is on disk, so a file
// under its final name is never partial. Runs on a blocking-pool thread of the run's download
// stage (at most four items at once, each on its own files).

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "download/credits.hpp"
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
};
struct DlFailed {
  std::string id;
  std::string reason;
};
struct DlCancelled {
  std::string id;
};
using DlResult = std::variant<DlDone, DlFailed, DlCancelled>;

// The error text of an attempt that stopped because the cancellation flag was set.
inline constexpr const char* kCancelledText = "cancelled";

inline constexpr int kAttempts = 3;

// One attempt: GET `url` and stream the body into `temp_path` (created or truncated, mode 0666
// before the umask), looking at `cancel` before every piece. A status from 400 to 599, a body
// cut short, a read time-out or a failed write is an error with the client's or the file
// system's description; a set flag is the error kCancelledText. On success the data is flushed
// to the disk and the file closed.
Status stream_to_file(platform::HttpClient& http, const std::string& url,
                      const std::filesystem::path& temp_path, const std::atomic<bool>& cancel);

// The whole download of one item: folder, up to three attempts with waits of 500 and 1000 ms
// between them (slept in slices of at most 100 ms, each after a look at `cancel`), the rename
// into place and, for other people's JPEG and PNG files, the attribution in the file's EXIF.
DlResult stream_one(const Resolved& item, platform::HttpClient& http,
                    const std::atomic<bool>& cancel, platform::Sleeper& sleeper);

}  // namespace tessary::download
