#pragma once
// A backup run: from one DownloadRequest to files on disk, progress events, attribution rows, run
// reports and album manifests. Runs on one runtime task for as long as the backup takes; the
// item checks and downloads of a chunk run on the blocking pool, at most four at a time per stage,
// and come back to the run's thread, which alone counts them and emits the events.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/bounded.hpp"
#include "download/manifest.hpp"
#include "download/records.hpp"
#include "download/resolve.hpp"
#include "flickr/relay_client.hpp"
#include "platform/events.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/sleeper.hpp"
#include "keychain/session.hpp"
#include "util/result.hpp"

namespace tessary::download {

inline constexpr size_t kChunkSize = 25;
inline constexpr size_t kStageLimit = 4;
inline constexpr uint32_t kListingPageSize = 500;

// What a run works with; the command layer wires it from the application.
struct RunEnv {
  const platform::ConfigDir& config;  // where the pending job lives
  platform::EventSink& events;
  platform::Opener& opener;
  platform::Runtime& runtime;
  platform::Sleeper& sleeper;      // waits between download attempts
  flickr::RelayClient& service;  // every Flickr call; its HTTP client fetches the media
  std::atomic<bool>& cancel;       // set by cancel_download
};

// Runs the backup. Succeeds when the run ended (finished or cancelled); the error is the failed
// listing's error, "missing owner for favorites|photostream", or "reauth_required".
Status run_backup(const RunEnv& env, const DownloadRequest& request, const keychain::Session& session);

// Lists every album of the request (or takes the photo selection) into tasks, in listing order.
// The first failed listing call ends it with that call's error. Pages are asked for through
// `post`, several at once; without one, one after the other on the calling thread.
//
// `remembered`, when given, is asked for every photoset before it is listed (with the album and
// its folder name): a listing it answers stands in for the album's own, and asks Flickr nothing.
// `spans`, when given, receives each album's place in the tasks, in request order.
using RememberedListing =
    std::function<const RememberedAlbum*(const DownloadAlbum& album, const std::string& folder)>;
struct AlbumSpan {
  size_t begin = 0;  // the album's tasks are [begin, end)
  size_t end = 0;
  bool photoset = false;    // listed through flickr.photosets.getPhotos
  bool remembered = false;  // taken from an earlier run instead of listed
};
// One listing page asked of Flickr: the answer's text goes to `read` on the calling thread
// (the service client's call_reading with the run's session).
using PageCall = std::function<Status(const std::string& method, const Json& params,
                                      const flickr::AnswerReader& read)>;
// A PageCall over a call that answers with trees, such as a stand-in for Flickr: the tree's
// text is read.
PageCall reading_call(FlickrCall call);
Result<std::vector<Task>> build_tasks(const DownloadRequest& request,
                                      const std::string& owner_display_name, const PageCall& call,
                                      const Post& post = {},
                                      const RememberedListing& remembered = {},
                                      std::vector<AlbumSpan>* spans = nullptr);
Result<std::vector<Task>> build_tasks(const DownloadRequest& request,
                                      const std::string& owner_display_name, const FlickrCall& call,
                                      const Post& post = {},
                                      const RememberedListing& remembered = {},
                                      std::vector<AlbumSpan>* spans = nullptr);

// Failure reasons grouped by kind and text, as the last event reports them.
class FailureTally {
 public:
  // Adds `count` under the reason's kind and key: trimmed, the "attempt n/3: " prefix of a
  // download failure removed, at most 120 characters (longer texts end in "…").
  void note(ErrorCode code, std::string_view reason, uint64_t count = 1);
  // Largest count first; equal counts by the bytes of the reason.
  std::vector<FailReason> reasons() const;
  // The last event's error text for `failed` failed items; nothing when none failed.
  static std::optional<std::string> summary(uint64_t failed, const std::vector<FailReason>& sorted);

 private:
  std::map<std::pair<ErrorCode, std::string>, uint64_t> counts_;
};

}  // namespace tessary::download
