#pragma once
// A backup run: from one DownloadRequest to files on disk, progress events, attribution rows, run
// reports and album manifests. Runs on one runtime task for as long as the backup takes; the
// item checks and downloads of a chunk run on the blocking pool, at most four at a time per stage,
// and come back to the run's thread, which alone counts them and emits the events.
//
// The stages live in files of their own (see README.md here): the plan (plan.hpp), what the run
// knows of its folders (run_folders.hpp) and albums (album_memory.hpp), the checks
// (check_stage.hpp), the downloads (download_stage.hpp), the records (run_records.hpp) and the
// progress counters (progress.hpp). run.cpp only wires them.

#include <atomic>
#include <cstddef>

#include "download/plan.hpp"
#include "download/progress.hpp"
#include "download/records.hpp"
#include "flickr/relay_client.hpp"
#include "keychain/session.hpp"
#include "platform/events.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/sleeper.hpp"
#include "util/result.hpp"

namespace tessary::download {

inline constexpr size_t kChunkSize = 25;

// What a run works with; the command layer wires it from the application.
struct RunEnv {
  const platform::ConfigDir& config;  // where the pending job lives
  platform::EventSink& events;
  platform::Opener& opener;
  platform::Runtime& runtime;
  platform::Sleeper& sleeper;    // waits between download attempts
  flickr::RelayClient& service;  // every Flickr call; its HTTP client fetches the media
  std::atomic<bool>& cancel;     // set by cancel_download
};

// Runs the backup. Succeeds when the run ended (finished or cancelled); the error is the failed
// listing's error, "missing owner for favorites|photostream", or "reauth_required".
Status run_backup(const RunEnv& env, const DownloadRequest& request,
                  const keychain::Session& session);

}  // namespace tessary::download
