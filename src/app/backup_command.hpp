#pragma once
// `tessary backup`: a backup run without the window, from the last plan or a request file, with
// the same session, key, engine, records, reports and pending job as the window. Progress goes
// to standard output as a bar on a terminal, a line per album otherwise, or the core's progress
// events as JSON lines.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/options.hpp"
#include "download/records.hpp"
#include "platform/events.hpp"
#include "platform/notifier.hpp"
#include "platform/programs.hpp"
#include "util/result.hpp"

namespace tessary::app {

// The exit statuses of `tessary backup`.
enum class BackupExit : int {
  kSaved = 0,       // every item saved, already there, or kept back by its owner
  kNotSaved = 1,    // the run ended with failed items, a failed listing, or was cancelled
  kSignIn = 2,      // no session, or Flickr wants a new sign-in
  kBadRequest = 3,  // bad arguments, no plan, or a request file that does not read
  kBusy = 4,        // another backup (window or command) holds the lock
};

// How long an automatic run's notification waits for a click before the command ends: a run in
// the night is seen in the morning. The backup lock is free meanwhile.
inline constexpr std::chrono::milliseconds kNoticeWait = std::chrono::hours(12);

enum class ProgressStyle { kBar, kLines, kJson };

// One frame of a terminal progress bar: "[####------] done/total" and, once a second has passed,
// the rate ("  12.5 items/s") of the `done_in_seconds` done in the last `seconds`.
std::string bar_frame(uint64_t done, uint64_t total, double seconds, uint64_t done_in_seconds,
                      const char* unit);
// Redraws the bar's line in place; the last frame ends the line.
void draw_bar(std::FILE* out, const std::string& text, bool last);

// The event sink of a command-line run: renders each progress event as it comes, on the run's
// thread, and keeps the last one.
class ProgressPrinter final : public platform::EventSink {
 public:
  ProgressPrinter(std::FILE* out, ProgressStyle style) : out_(out), style_(style) {}

  // Tells the printer the run's request, for the album lines and the summary.
  void begin(const download::DownloadRequest& request);
  void emit(const std::string& name, const OrderedJson& payload) override;
  // The run's last event (done true), once it came.
  std::optional<download::Progress> last() const;
  // The closing line for a run that ended with its last event; nothing in the JSON style.
  void summary();

 private:
  struct AlbumMark {
    std::string title;
    uint64_t items = 0;
    uint64_t end = 0;  // the album is behind the run once this many items have an outcome
  };
  void line(const std::string& text);
  void bar(const download::Progress& p);
  void album_lines(const download::Progress& p);

  std::FILE* out_;
  ProgressStyle style_;
  mutable std::mutex mutex_;
  download::DownloadRequest request_;
  std::vector<AlbumMark> marks_;
  size_t next_mark_ = 0;
  uint64_t next_count_line_ = 0;
  bool listed_ = false;
  std::optional<download::Progress> last_;
  // When the first outcome came, for the rate shown in the bar.
  std::optional<std::chrono::steady_clock::time_point> started_;
  uint64_t started_at_count_ = 0;
};

// The run report of a request's run: "Tessary-backup-<stamp>.txt" in its folder.
std::filesystem::path run_report_path(const download::DownloadRequest& request);

// What an automatic run announces itself with: the desktop's notifications, and how the window
// is started when the person clicks one.
struct Announcer {
  platform::Notifier& notifier;
  platform::ProgramStarter start = platform::start_program;
  std::chrono::milliseconds wait = kNoticeWait;
  // Called with the exit status before the notice waits for a click: the backup is over, so a
  // stop signal may end the process at once from then on.
  std::function<void(BackupExit)> waiting = {};
};

// Runs the command with an App whose events go to `printer`. Errors are one line on `err`. An
// automatic run then saves its outcome and, through `announcer` when given, notifies; the
// notification waits on this thread (up to the announcer's wait) for the person's click, which
// starts the window (the running executable, with no arguments).
BackupExit run_backup_command(App& a, const BackupOptions& options, ProgressPrinter& printer,
                              std::FILE* err, const Announcer* announcer = nullptr);

}  // namespace tessary::app
