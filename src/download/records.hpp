#pragma once
// The records a backup is described and reported by: the request the page sends (and the pending
// job stores) and the progress events of a run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::download {

struct DownloadAlbum {
  std::string id;
  std::string title;
  bool is_virtual = false;
  std::string kind;
  // As the page's album list gave them (optional: older pages and pending jobs lack them).
  // Read and written back unchanged, but a run never goes by them: a plan or a pending job
  // replays the facts of the day it was made, so a run asks Flickr's album list itself.
  std::optional<uint32_t> photos = std::nullopt;
  std::optional<uint32_t> videos = std::nullopt;
  std::optional<std::string> date_update = std::nullopt;
  bool operator==(const DownloadAlbum&) const = default;
};

struct DownloadPhoto {
  std::string id;
  std::string title;
  bool operator==(const DownloadPhoto&) const = default;
};

struct DownloadRequest {
  std::vector<DownloadAlbum> albums;
  std::string size;
  std::string dest_dir;
  std::optional<std::string> owner_name;
  std::optional<std::string> owner_nsid;
  std::vector<DownloadPhoto> photos;
  bool open_when_done = false;
  std::optional<std::string> started_at;
  std::optional<std::string> lang;
  // Lists every album in full even when it looks unchanged (files deleted or edited by hand).
  bool check_all = false;
  bool operator==(const DownloadRequest&) const = default;
};

// Unknown members are ignored; a missing required member or a member of the wrong type rejects
// the whole record with a description of what is wrong. The hints a run may skip a listing by
// (an album's counts and "date_update", the request's "check_all") are read tolerantly: one
// that cannot be read is absent, which only makes the run list the album.
Result<DownloadRequest> read_request(const Json& j);
// All nine members in their fixed order, absent optionals as null; "check_all" after them only
// when set, and an album's "photos", "videos" and "date_update" only when known.
OrderedJson write_request(const DownloadRequest& r);

struct FailReason {
  std::string reason;  // the words of the failures, for the details
  uint64_t count = 0;
  ErrorCode code = ErrorCode::kOther;  // their kind: what the page tells the person
  bool operator==(const FailReason&) const = default;
};

// Largest count first; equal counts by the bytes of the reason, then by the code.
void sort_fail_reasons(std::vector<FailReason>& reasons);

// A progress event's record. ui/src/types.ts (`Progress`) mirrors it member for member.
struct Progress {
  uint64_t completed = 0;
  uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
  uint64_t blocked = 0;
  bool cancelled = false;
  std::vector<FailReason> fail_reasons;
  bool preparing = false;
  uint64_t prepared = 0;
  // The kind of `error`, when it has one the page is told of ("reauth_required", or the kind of
  // most failed files).
  ErrorCode error_code = ErrorCode::kOther;
  bool operator==(const Progress&) const = default;
};

// Members in their fixed order; "error_code" only beside an error of a kind the page is told of
// (page_code), "fail_reasons" left out when empty, each reason {"reason", "code", "count"} with
// "code" null for a kind the page is not told of.
OrderedJson write_progress(const Progress& p);

// The one reader of the record write_progress writes: "completed", "total", "done", "error",
// "blocked" and "cancelled" are required, the others optional; a code name the list lacks reads
// as ErrorCode::kOther. The error names the member that is missing or of the wrong type.
Result<Progress> read_progress(const OrderedJson& j);

// write_progress for a run's stream of events. The events before the last differ in their
// counters only, two for every item: one record whose numbers are set in place spares building
// a new one each time.
class ProgressWriter {
 public:
  const OrderedJson& write(const Progress& p);

 private:
  OrderedJson last_;
  OrderedJson tick_;  // the last event that was counters only
};

inline constexpr const char* kProgressEvent = "download://progress";

}  // namespace tessary::download
