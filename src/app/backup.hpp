#pragma once
// What every backup run goes through, whoever starts it (the window's download_albums or
// `tessary backup`): one run at a time across processes, and the plan of the last run saved so
// that `tessary backup --last` can repeat it.

#include "app/app.hpp"
#include "download/records.hpp"
#include "keychain/session.hpp"
#include "util/result.hpp"

namespace tessary::app {

// In the configuration folder, beside the settings.
inline constexpr const char* kLastPlanFile = "last_backup.json";
inline constexpr const char* kBackupLockFile = "backup.lock";
inline constexpr const char* kBusyText = "another backup is running";

// Takes the backup lock (kBusy with kBusyText when another run, in this process or another,
// holds it), saves the request as the last plan and runs the backup with the App's engine,
// events and cancellation flag, which the caller has cleared or set. Runs on the caller's thread
// until the run ends; the result is download::run_backup's. A run that only fetches again what a
// check found damaged (`as_plan` false) is neither kept as the last plan nor the answer to an
// automatic run's outcome.
Status run_one_backup(App& a, const download::DownloadRequest& request,
                      const keychain::Session& session, bool as_plan = true);

// The plan of the last run: its request without the start stamp, written compactly. A failure
// leaves a line on standard error: it only means `--last` repeats an older plan.
void save_last_plan(const platform::ConfigDir& config, const download::DownloadRequest& request);
// Removes the plan (at logout: it names the albums of the person who signed out).
void clear_last_plan(const platform::ConfigDir& config);
// The saved plan; the error says there is none yet or why it cannot be read.
Result<download::DownloadRequest> load_last_plan(const platform::ConfigDir& config);

}  // namespace tessary::app
