#pragma once
// `tessary verify`: reads every file the manifests under a destination name, compares it with its
// fingerprint, records the fingerprints rows lack and, with --repair, fetches damaged and missing
// files again through the backup engine. Progress as `tessary backup` prints it: a bar on a
// terminal, a line per folder otherwise, or JSON lines.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/backup_command.hpp"
#include "app/options.hpp"
#include "download/verify.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::app {

// The exit statuses of `tessary verify`; 2 and 4 only when a repair is asked for.
enum class VerifyExit : int {
  kWhole = 0,         // every file a manifest names is whole (or has its fingerprint recorded now)
  kDamaged = 1,       // a file changed, missing or unreadable, a manifest that does not read, or
                      // a check cut short
  kSignIn = 2,        // a repair needs a sign-in
  kBadArguments = 3,  // bad arguments, or no folder to check
  kBusy = 4,          // a backup (or another check) is running
};

// The check's results as the page and the JSON lines carry them: {"done": true, "cancelled",
// "totals": {"whole", "changed", "missing", "unreadable", "unverifiable", "unnamed"}, "bytes",
// "recorded", "folders": [{"folder", "record", counts...}], "findings": [{"folder", "file",
// "photo_id", "state", "detail"?}], "report": path or null, "repaired": {...} or absent}.
OrderedJson verify_summary(const download::VerifyResult& r);

// The report of a check, "Tessary-verify-<stamp>.txt" beside the run reports (stamp as the run
// reports have it, "YYYY-MM-DD-HH-MM-SS").
std::filesystem::path verify_report_path(const std::filesystem::path& dest,
                                         const std::string& stamp);
std::string verify_report_text(const download::VerifyResult& r, const std::filesystem::path& dest);

// Keeps a changed file beside its name as "NAME.changed-YYYYMMDD" (a later copy of the same day
// gets "-2", "-3", ...), never overwriting anything. The error is the system's description.
Result<std::filesystem::path> keep_changed_copy(const std::filesystem::path& file,
                                                const std::string& yyyymmdd);

// What a check (and repair) of a destination ended with.
struct VerifyOutcome {
  VerifyExit exit = VerifyExit::kWhole;
  download::VerifyResult result;
  std::optional<std::filesystem::path> report;
  std::string error;                        // why it could not run, or what the repair could not do
  bool repaired = false;                    // a repair ran; `result` is then of the check after it
  std::vector<std::filesystem::path> kept;  // the changed files a repair kept aside
};

// Runs a check of `dest` under the backup lock, writes its report and, with `repair`, keeps the
// changed files aside and runs the last plan's albums that hold damaged folders again (without
// making it the last plan), then checks those folders once more. `progress` gets the check's
// progress; the backup's progress goes to the App's events as a run's does.
VerifyOutcome check_archive(App& a, const std::filesystem::path& dest, bool repair,
                            const std::function<void(const download::VerifyProgress&)>& progress);

// verify_summary of the outcome's check with its "report", "repaired", "kept" (paths) and "error"
// (what a repair could not do, or null).
OrderedJson verify_outcome_json(const VerifyOutcome& out);

// The command: finds the destination (--dest, else the last plan's), runs check_archive, prints
// progress in `style` on `out` and the summary; errors are one line on `err`.
VerifyExit run_verify_command(App& a, const VerifyCommandOptions& options, ProgressStyle style,
                              std::FILE* out, std::FILE* err);

}  // namespace tessary::app
