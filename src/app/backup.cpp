/*
 * Starts backups under a lock file in the configuration folder and keeps the last request for
 * repeating. The lock is taken first, then the plan is saved, then the engine runs. Failing to
 * save or remove the plan is only logged, while failing to load it is returned to the caller.
 */
#include "app/backup.hpp"

#include "app/automatic.hpp"

#include "download/run.hpp"
#include "platform/file_lock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/saved.hpp"

namespace tessary::app {

Status run_one_backup(App& a, const download::DownloadRequest& request,
                      const keychain::Session& session, bool as_plan) {
  auto path = a.config.file(kBackupLockFile);
  if (!path) return path.failure();
  auto lock = platform::FileLock::try_take(*path);
  if (!lock) return err("could not take the backup lock: " + lock.error());
  // The outer result says whether trying worked; an empty value inside it means another run holds
  // the lock.
  if (!lock->has_value()) return err(ErrorCode::kBusy, kBusyText);
  // Done only once the lock is held, so a refused start does not replace the plan of the run in
  // progress.
  if (as_plan) {
    save_last_plan(a.config, request);
    // A backup run is the answer to the last automatic run's outcome: the window shows it no
    // more.
    clear_automatic_outcome(a.config);
  }
  download::RunEnv env{.config = a.config,
                       .events = a.events,
                       .opener = a.opener,
                       .runtime = a.runtime,
                       .sleeper = a.sleeper,
                       .service = *a.service,
                       .cancel = *a.cancel};
  // `lock` is a local, so it is held until the run has returned.
  return download::run_backup(env, request, session);
}

void save_last_plan(const platform::ConfigDir& config, const download::DownloadRequest& request) {
  auto path = config.file(kLastPlanFile);
  if (!path) return;
  // Works on a copy, because the caller's request still needs its start stamp to name the report.
  download::DownloadRequest plan = request;
  plan.started_at.reset();
  logu::if_failed(saved::write(*path, download::write_request(plan), saved::Layout::kCompact,
                               files::Durability::kForReaders),
                  "last backup", "could not write " + path->string());
}

void clear_last_plan(const platform::ConfigDir& config) {
  auto path = config.file(kLastPlanFile);
  if (!path) return;
  logu::if_failed(files::remove_file(*path), "last backup", "could not remove " + path->string());
}

Result<download::DownloadRequest> load_last_plan(const platform::ConfigDir& config) {
  auto path = config.file(kLastPlanFile);
  if (!path) return path.failure();
  auto plan = saved::read<download::DownloadRequest>(*path, download::read_request);
  if (plan) return std::move(plan).value();
  // Only an absent file gets the advice on how to start; a damaged one is reported with its path
  // and the reason.
  if (plan.failure().step == saved::Failure::Step::kAbsent)
    return err("no backup has run yet: start one in the window, or give --request FILE");
  return err(path->string() + ": " + plan.failure().detail);
}

}  // namespace tessary::app
