#include "download/run.hpp"

#include <algorithm>
#include <variant>

#include "download/album_memory.hpp"
#include "download/check_stage.hpp"
#include "download/download_stage.hpp"
#include "download/naming.hpp"
#include "download/pending_job.hpp"
#include "download/run_folders.hpp"
#include "download/run_records.hpp"
#include "flickr/catalogue.hpp"
#include "flickr/licenses.hpp"

namespace tessary::download {
namespace {

// One run: the stages and what they share, wired together. Only the run's thread touches it.
class Run {
 public:
  Run(const RunEnv& env, const DownloadRequest& request, const keychain::Session& session)
      : env_(env),
        req_(request),
        session_(session),
        post_([&runtime = env.runtime](std::function<void()> job) {
          (void)runtime.blocking(std::move(job));
        }),
        folders_(request.dest_dir, post_),
        memory_(request),
        records_(request, session.user_nsid),
        progress_(env.events) {}

  Status go();

 private:
  // Lists the request into the plan, taking unchanged albums as an earlier run left them.
  Status make_plan(const std::string& owner);
  // One chunk; false when the run must stop after it.
  bool chunk(size_t begin, size_t end);
  // Takes the check outcomes in completion order; answers the items ready to download with
  // their places in the plan, or nothing when the session was refused.
  std::optional<std::vector<std::pair<Resolved, size_t>>> take_checks(
      std::vector<CheckedItem> outcomes);
  void take_download(size_t index, DlResult result);
  Status end();

  const RunEnv& env_;
  const DownloadRequest& req_;
  const keychain::Session& session_;
  const Post post_;
  bool foreign_ = false;
  flickr::LicenseMap licenses_;
  Plan plan_;
  RunFolders folders_;
  AlbumMemory memory_;
  CheckStage checks_;
  RunRecords records_;
  ProgressCounter progress_;
  bool reauth_ = false;
  bool cancelled_seen_ = false;
};

Status Run::go() {
  save_job(env_.config, req_);
  const std::string owner = req_.owner_name ? *req_.owner_name : session_.username;
  const bool selection = !req_.photos.empty();
  foreign_ = req_.owner_nsid.has_value() || selection;
  // Every run names the licences: other people's items in their attribution rows, every item
  // in its sidecar. Asked while the album list is read on the blocking pool; the album list is
  // read before any album is listed: a photo added while the run lists moves the album's stamp
  // past the one remembered, so the next run lists the album again.
  auto album_list =
      env_.runtime.blocking([this]() -> std::optional<Result<std::vector<flickr::Album>>> {
        if (!memory_.wants_album_list()) return std::nullopt;
        return flickr::list_photosets(env_.service, session_,
                                      req_.owner_nsid ? *req_.owner_nsid : session_.user_nsid);
      });
  licenses_ = flickr::license_map(env_.service, session_);
  if (auto albums = album_list.get()) {
    auto taken = memory_.take_album_list(std::move(*albums));
    if (!taken) return taken;
  }

  // The album folders are read before the listings: what they hold decides which albums need
  // listing at all.
  if (!selection) {
    std::vector<std::string> folders;
    folders.reserve(req_.albums.size());
    for (const auto& album : req_.albums) folders.push_back(album_folder(owner, album.title));
    folders_.load(folders);
  }
  if (auto planned = make_plan(owner); !planned) return planned;
  records_.reserve(plan_.size());
  progress_.start(plan_.size());

  folders_.load(plan_.folders());
  // Whose a file is matters only to the checks of items not yet known to be on disk.
  const std::set<std::string> checked = plan_.checked_folders();
  folders_.learn_owners(checked);
  plan_.mark_unnamed(checked);

  for (size_t begin = 0; begin < plan_.size(); begin += kChunkSize) {
    if (env_.cancel.load(std::memory_order_seq_cst)) break;
    const bool go_on = chunk(begin, std::min(begin + kChunkSize, plan_.size()));
    // A crash or a kill from here on loses none of this chunk's records.
    records_.journal();
    if (!go_on) break;
  }
  return end();
}

Status Run::make_plan(const std::string& owner) {
  std::vector<AlbumSpan> spans;
  auto tasks = build_tasks(
      req_, owner,
      PageCall(
          [this](const std::string& method, const Json& params, const flickr::AnswerReader& read) {
            return env_.service.call_reading(session_, method, params, read);
          }),
      post_,
      [this](const DownloadAlbum& album, const std::string& folder) {
        return memory_.unchanged(album, folder, folders_);
      },
      &spans);
  if (!tasks) return tasks.failure();
  plan_ = Plan(std::move(tasks).value(), std::move(spans));
  return {};
}

bool Run::chunk(size_t begin, size_t end) {
  ResolveContext ctx;
  folders_.fill(ctx);
  ctx.size = req_.size;
  ctx.foreign = foreign_;
  ctx.licenses = &licenses_;
  ctx.call = [this](const std::string& method, const Json& params) {
    return env_.service.call(session_, method, params);
  };

  // Checking stage: events as each check completes; outcomes taken in completion order.
  auto ready =
      take_checks(checks_.run(plan_, begin, end, ctx, post_, [this] { progress_.checked(); }));
  if (!ready) return false;

  // Download stage: done and failed items count and report as they complete; cancelled ones
  // only stop the run after this chunk.
  if (!ready->empty()) {
    std::vector<Resolved> items;
    items.reserve(ready->size());
    for (auto& [item, index] : *ready) items.push_back(std::move(item));
    download_stage(
        items, env_.service.http(), env_.cancel, env_.sleeper, post_,
        [&](size_t i, DlResult result) { take_download((*ready)[i].second, std::move(result)); });
  }
  return !(cancelled_seen_ || env_.cancel.load(std::memory_order_seq_cst));
}

std::optional<std::vector<std::pair<Resolved, size_t>>> Run::take_checks(
    std::vector<CheckedItem> outcomes) {
  std::vector<std::pair<Resolved, size_t>> ready;
  for (auto& [index, outcome] : outcomes) {
    PlannedItem& item = plan_[index];
    const std::string& id = item.task.id;
    const Task* task = plan_.find(id);
    bool blocked = false;
    if (!outcome) {
      if (outcome.code() == ErrorCode::kReauth) {
        reauth_ = true;
        return std::nullopt;
      }
      records_.fail(task, id, outcome.code(), outcome.error());
    } else if (std::holds_alternative<OwnerDisabled>(*outcome)) {
      records_.record(task, id, RptStatus::kOwnerDisabled);
      blocked = true;
    } else if (auto* on_disk = std::get_if<AlreadyOnDisk>(&*outcome)) {
      records_.record(task, id, RptStatus::kAlreadyOnDisk);
      item.saved = true;
      // Saved by a run that never merged its rows: recorded with what is known.
      if (on_disk->unrecorded)
        records_.add_row(item.task.folder, {id, *on_disk->unrecorded, {}}, true);
    } else {
      ready.emplace_back(std::get<Resolved>(std::move(*outcome)), index);
      continue;
    }
    progress_.completed(blocked);
  }
  return ready;
}

void Run::take_download(size_t index, DlResult result) {
  if (auto* done = std::get_if<DlDone>(&result)) {
    records_.record(plan_.find(done->id), done->id, RptStatus::kDownloaded, done->credit);
    plan_[index].saved = true;
    if (!done->file.empty()) {
      records_.add_row(done->folder, {done->id, done->file, done->version, done->sha256});
      folders_.saved(done->folder, done->file);
    }
    if (done->credit) records_.add_credit(*done->credit);
  } else if (auto* failed = std::get_if<DlFailed>(&result)) {
    records_.fail(plan_.find(failed->id), failed->id, failed->code, failed->reason);
  } else {
    cancelled_seen_ = true;
    return;
  }
  progress_.completed();
}

Status Run::end() {
  records_.write_credits();
  const bool cancelled = env_.cancel.load(std::memory_order_seq_cst);

  // Whatever way the run ends, the manifests learn of every item it saved or found.
  records_.journal();
  fold_journals(req_.dest_dir, folders_.loaded());
  // Which albums the next run may take as they are: only after a run that kept its sign-in.
  if (!reauth_) remember_albums(req_.dest_dir, memory_.to_remember(plan_, cancelled, folders_));

  if (reauth_) {
    progress_.end_for_sign_in();
    return flickr::reauth_required();
  }
  progress_.end(records_.tally(), records_.failed(), cancelled);

  records_.write_reports(cancelled ? RunEnd::kCancelled : RunEnd::kFinished);
  if (!cancelled) {
    clear_job(env_.config);
    if (req_.open_when_done) (void)env_.opener.open(req_.dest_dir);
  }
  return {};
}

}  // namespace

Status run_backup(const RunEnv& env, const DownloadRequest& request,
                  const keychain::Session& session) {
  return Run(env, request, session).go();
}

}  // namespace tessary::download
