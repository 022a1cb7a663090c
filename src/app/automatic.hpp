#pragma once
// What an automatic backup (`tessary backup --automatic`, run by the timer) leaves for the
// person: its outcome in a small file beside the settings, which the window shows in its bar
// until the person dismisses it or runs a backup, and a notification when the run needs them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notifier.hpp"
#include "platform/paths.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::app {

inline constexpr const char* kAutomaticOutcomeFile = "automatic_backup.json";

struct AutomaticOutcome {
  std::string finished_at;  // local time with its offset, "2026-12-16T03:12:09+01:00"
  int exit = 0;             // the command's exit status
  uint64_t saved = 0;       // items saved, or found already on disk
  uint64_t failed = 0;      // items that could not be saved
  std::optional<std::string> report = std::nullopt;  // the run's report, when it wrote one
  bool operator==(const AutomaticOutcome&) const = default;
};

// {"finished_at", "exit", "saved", "failed", "report"}, in that order; a missing report is null.
OrderedJson write_automatic_outcome(const AutomaticOutcome& o);
// Every member required, of its type; unknown members ignored.
Result<AutomaticOutcome> read_automatic_outcome(const Json& j);

// Written whole to a temporary file and renamed into place, so the window never reads half of it.
Status save_automatic_outcome(const platform::ConfigDir& config, const AutomaticOutcome& o);
// Nothing when there is no file or it does not read as an outcome.
std::optional<AutomaticOutcome> load_automatic_outcome(const platform::ConfigDir& config);
// Removes the file; a missing file is no failure.
void clear_automatic_outcome(const platform::ConfigDir& config);

// The current local time in the form of `finished_at`.
std::string local_time_with_offset();

// The notification for an outcome in `lang` ("en", "de", "ja"; another counts as "en"): for a run
// with failures (exit 1) or one that needs a sign-in (exit 2), and for every other run only when
// `every_run` is set. Nothing means the run stays silent.
std::optional<platform::Notice> automatic_notice(const AutomaticOutcome& o, std::string_view lang,
                                                 bool every_run);

}  // namespace tessary::app
