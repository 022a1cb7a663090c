#include "app/backup_command.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "app/automatic.hpp"
#include "app/backup.hpp"
#include "download/pending_job.hpp"
#include "download/report.hpp"
#include "download/run.hpp"
#include "settings/settings.hpp"
#include "util/saved.hpp"

namespace tessary::app {
namespace {

namespace fs = std::filesystem;

// The start stamp the reports are named by, in local time as the page writes it.
std::string local_stamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

Result<download::DownloadRequest> read_request_file(const std::string& file) {
  auto request = saved::read<download::DownloadRequest>(file, download::read_request);
  if (request) return std::move(request).value();
  const saved::Failure& failure = request.failure();
  return err(file + (failure.step == saved::Failure::Step::kNotJson ? ": not JSON: " : ": ") +
             failure.detail);
}

// One line on the command's error stream.
void tell(std::FILE* err, const std::string& text) {
  std::fprintf(err, "tessary backup: %s\n", text.c_str());
  std::fflush(err);
}

// Ends the command with `code`, saying why.
BackupExit exit_with(std::FILE* err, BackupExit code, const std::string& text) {
  tell(err, text);
  return code;
}

}  // namespace

void ProgressPrinter::begin(const download::DownloadRequest& request) {
  std::lock_guard lock(mutex_);
  request_ = request;
  if (style_ == ProgressStyle::kBar) {
    std::fputs("Listing the albums…", out_);
    std::fflush(out_);
  }
}

void ProgressPrinter::line(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressPrinter::emit(const std::string& name, const OrderedJson& payload) {
  if (name != download::kProgressEvent) return;
  std::lock_guard lock(mutex_);
  if (style_ == ProgressStyle::kJson) line(jsonu::dump_compact(payload));
  // The run writes every event; one it cannot read is none of its own, and a run whose last
  // event never came ends as not saved.
  auto progress = download::read_progress(payload);
  if (!progress) return;
  if (progress->done) last_ = *progress;
  switch (style_) {
    case ProgressStyle::kJson:
      break;
    case ProgressStyle::kBar:
      bar(*progress);
      break;
    case ProgressStyle::kLines:
      album_lines(*progress);
      break;
  }
}

void ProgressPrinter::bar(const download::Progress& p) {
  const uint64_t total = p.total;
  const uint64_t completed = p.completed;
  std::string text;
  if (p.preparing) {
    text = "Checking " + std::to_string(p.prepared) + " of " + std::to_string(total) +
           " items against the folder";
  } else {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = now;
      started_at_count_ = completed;
    }
    const double seconds = std::chrono::duration<double>(now - *started_).count();
    text = bar_frame(completed, total, seconds, completed - started_at_count_, "items");
  }
  draw_bar(out_, text, p.done);
}

std::string bar_frame(uint64_t done, uint64_t total, double seconds, uint64_t done_in_seconds,
                      const char* unit) {
  constexpr uint64_t kWidth = 30;
  const uint64_t filled = total == 0 ? kWidth : std::min(done, total) * kWidth / total;
  std::string text = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] " +
                     std::to_string(done) + "/" + std::to_string(total);
  if (seconds >= 1.0) {
    // Read by the person on their terminal, never by a program: the decimal mark of the
    // process's locale is welcome here (the command sets none, so it is the C locale's).
    char rate[48];
    std::snprintf(rate, sizeof rate, "  %.1f %s/s", static_cast<double>(done_in_seconds) / seconds,
                  unit);
    text += rate;
  }
  return text;
}

void draw_bar(std::FILE* out, const std::string& text, bool last) {
  // Back to the start of the line and clear it: the bar redraws itself in place.
  std::fputs(("\r\x1b[K" + text).c_str(), out);
  if (last) std::fputc('\n', out);
  std::fflush(out);
}

void ProgressPrinter::album_lines(const download::Progress& p) {
  const uint64_t total = p.total;
  const uint64_t completed = p.completed;
  const bool done = p.done;
  if (!listed_) {
    listed_ = true;
    // Album lines need each album's size from the album list, and sizes that add up to what the
    // run found; without them (a photo selection, an older plan) a line every chunk instead.
    uint64_t sum = 0;
    bool known = request_.photos.empty() && !request_.albums.empty();
    for (const auto& album : request_.albums) {
      if (!album.photos || !album.videos) {
        known = false;
        break;
      }
      const uint64_t items = uint64_t{*album.photos} + *album.videos;
      sum += items;
      marks_.push_back({album.title, items, sum});
    }
    if (!known || sum != total) marks_.clear();
    const size_t albums = request_.photos.empty() ? request_.albums.size() : 0;
    line("Found " + std::to_string(total) + " items" +
         (albums > 0 ? " in " + std::to_string(albums) + " albums" : std::string()));
  }
  if (p.preparing) return;
  // A cancelled run stops inside an album: that one and those after it are not behind it.
  const bool whole = done && !p.cancelled && !p.error;
  if (!marks_.empty()) {
    while (next_mark_ < marks_.size() &&
           (completed >= marks_[next_mark_].end || (whole && completed == total))) {
      const AlbumMark& m = marks_[next_mark_++];
      line(m.title + ": " + std::to_string(m.items) + " items");
    }
    return;
  }
  while (next_count_line_ + download::kChunkSize <= completed) {
    next_count_line_ += download::kChunkSize;
    line(std::to_string(next_count_line_) + " of " + std::to_string(total) + " items");
  }
}

std::optional<download::Progress> ProgressPrinter::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void ProgressPrinter::summary() {
  std::lock_guard lock(mutex_);
  if (style_ == ProgressStyle::kJson || !last_) return;
  const download::Progress& p = *last_;
  const uint64_t total = p.total;
  const uint64_t completed = p.completed;
  const uint64_t blocked = p.blocked;
  std::string text;
  const auto& error = p.error;
  if (p.error && p.error_code == ErrorCode::kReauth) {
    return;  // the caller says what to do about the sign-in
  } else if (p.cancelled) {
    text = "Backup cancelled after " + std::to_string(completed) + " of " + std::to_string(total) +
           " items; `tessary backup --last` resumes it.";
  } else if (error) {
    text = "Backup ended with failures: " + *error + ".";
  } else {
    text = "Backup done: " + std::to_string(total) + " items in " + request_.dest_dir;
    if (blocked > 0)
      text += " (" + std::to_string(blocked) +
              " kept back by their owner, who does not allow downloads)";
    text += ".";
  }
  if (completed > 0) text += " Report: " + run_report_path(request_).string();
  line(text);
}

fs::path run_report_path(const download::DownloadRequest& request) {
  return fs::path(request.dest_dir) /
         ("Tessary-backup-" + download::report_stamp(request.started_at) + ".txt");
}

namespace {

// The command up to its exit status; `read` receives the request once it has been read.
BackupExit run_command(App& a, const BackupOptions& options, ProgressPrinter& printer,
                       std::FILE* err, std::optional<download::DownloadRequest>& read) {
  auto request = options.last ? load_last_plan(a.config) : read_request_file(*options.request_file);
  if (!request) return exit_with(err, BackupExit::kBadRequest, request.error());
  download::DownloadRequest& req = read.emplace(std::move(request).value());
  if (options.dest) {
    std::error_code ec;
    fs::path dest = fs::absolute(*options.dest, ec);
    if (ec) return exit_with(err, BackupExit::kBadRequest, *options.dest + ": " + ec.message());
    req.dest_dir = dest.lexically_normal().string();
  }
  if (req.dest_dir.empty() || !fs::path(req.dest_dir).is_absolute())
    return exit_with(err, BackupExit::kBadRequest,
                     "the backup folder must be an absolute path (give --dest DIR)");
  // A run without a person at the screen opens no file manager at its end.
  req.open_when_done = false;
  req.started_at = local_stamp_now();

  auto session = a.session->fill_if_empty([&a] { return keychain::load(a.credentials); });
  if (!session)
    return exit_with(err, BackupExit::kSignIn, "not signed in: open Tessary and sign in to Flickr");

  printer.begin(req);
  Status ran = run_one_backup(a, req, *session);
  if (!ran) {
    switch (ran.code()) {
      case ErrorCode::kBusy:
        return exit_with(err, BackupExit::kBusy, ran.error());
      case ErrorCode::kReauth:
        return exit_with(err, BackupExit::kSignIn,
                         "Flickr asks you to sign in again: open Tessary and sign in");
      default:
        return exit_with(err, BackupExit::kNotSaved, ran.error());
    }
  }
  printer.summary();
  auto last = printer.last();
  if (!last) return exit_with(err, BackupExit::kNotSaved, "the run ended without its last event");
  if (last->cancelled || last->error) return BackupExit::kNotSaved;
  return BackupExit::kSaved;
}

// The outcome of an automatic run, from its last progress event (none when it never started).
AutomaticOutcome outcome_of(BackupExit code, const std::optional<download::Progress>& last,
                            const std::optional<download::DownloadRequest>& request) {
  AutomaticOutcome o{.finished_at = local_time_with_offset(), .exit = static_cast<int>(code)};
  if (!last) return o;
  for (const auto& r : last->fail_reasons) o.failed += r.count;
  const uint64_t not_saved = o.failed + last->blocked;
  const uint64_t completed = last->completed;
  o.saved = completed > not_saved ? completed - not_saved : 0;
  std::error_code ec;
  if (request && fs::exists(run_report_path(*request), ec))
    o.report = run_report_path(*request).string();
  return o;
}

// Runs on the command's thread after the backup: keeps the outcome for the window and notifies.
void announce(App& a, BackupExit code, const ProgressPrinter& printer,
              const std::optional<download::DownloadRequest>& request, std::FILE* err,
              const Announcer* announcer) {
  const AutomaticOutcome outcome = outcome_of(code, printer.last(), request);
  if (auto saved = save_automatic_outcome(a.config, outcome); !saved)
    tell(err, "could not keep the outcome for the window: " + saved.error());
  if (announcer == nullptr) return;
  const std::string lang = request && request->lang ? *request->lang : "en";
  auto notice =
      automatic_notice(outcome, lang, settings::load(a.config).notify_every_automatic_run);
  if (!notice) return;
  if (announcer->waiting) announcer->waiting(code);
  auto shown = announcer->notifier.show(*notice, announcer->wait);
  if (!shown) {
    tell(err, "could not show a notification: " + shown.error());
    return;
  }
  if (*shown != platform::NoticeEnd::kClicked) return;
  auto executable = a.executable_path();
  if (!executable) {
    tell(err, "cannot open the window: the application's own path is not known");
    return;
  }
  if (auto started = announcer->start({executable->string()}); !started)
    tell(err, "cannot open the window: " + started.error());
}

}  // namespace

BackupExit run_backup_command(App& a, const BackupOptions& options, ProgressPrinter& printer,
                              std::FILE* err, const Announcer* announcer) {
  std::optional<download::DownloadRequest> request;
  const BackupExit code = run_command(a, options, printer, err, request);
  // A person who signed out while the run went on has left: nothing is kept or shown in their
  // name, and the pending job and plan this run wrote (the sign-out may have come after) go too.
  if (a.sign_out_watch && a.sign_out_watch->ended()) {
    download::clear_job(a.config);
    clear_last_plan(a.config);
    tell(err, "signed out while the backup ran: nothing more is done");
    return code;
  }
  if (options.automatic) announce(a, code, printer, request, err, announcer);
  return code;
}

}  // namespace tessary::app
