#pragma once
// The plain-text run reports left beside the saved files at the end of a run: one per album
// folder and one for the whole run, in English, German or Japanese (the latter two always after
// the English one). Written on the run's task after every download has ended.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tessary::download {

enum class RptStatus { kDownloaded, kAlreadyOnDisk, kFailed, kOwnerDisabled };

struct RptEntry {
  std::string folder;  // album folder name relative to the destination; "" when unknown
  std::string title;   // may be empty
  std::string link;    // the item's page on Flickr's web site
  RptStatus status = RptStatus::kFailed;
  // Why a failed item failed: its kind, told in the report's language when the report knows it,
  // and the failure's own words (the system's, a host's) as the detail.
  ErrorCode reason = ErrorCode::kOther;
  std::string detail = std::string();
  bool operator==(const RptEntry&) const = default;
};

enum class RunEnd { kFinished, kCancelled };

// The link of a report entry: the attribution source when given and not empty; else the photo
// page under owner_nsid; else, for a photo selection, "/photo.gne?id=<id>"; else the photo page
// under the signed-in user's id.
std::string rpt_link(const std::string& photo_id, const std::optional<std::string>& source,
                     const std::optional<std::string>& owner_nsid, const std::string& user_nsid,
                     bool photo_selection);

// The stamp in the report file names: the when-text with " ", "/" and ":" turned into "-", or
// "latest" when there is no start stamp.
std::string report_stamp(const std::optional<std::string>& started_at);

// The report text: English, and for lang exactly "de" or "ja" the English report, a line feed,
// a line of 60 em dashes, two line feeds and the localized report. `folder` set for an album
// report, nullopt for the run report (which names `destination` instead).
std::string render_report(std::string_view lang, std::string_view when,
                          std::string_view destination, const std::optional<std::string>& folder,
                          const std::vector<RptEntry>& entries, RunEnd end);

// Writes "<folder>/Tessary-report-<stamp>.txt" per album folder (ascending byte order) and
// "Tessary-backup-<stamp>.txt" in dest_dir. Nothing when there are no entries. A file that cannot
// be written leaves a line on standard error; the others are still written.
void write_reports(const std::filesystem::path& dest_dir,
                   const std::optional<std::string>& started_at, std::string_view lang,
                   const std::vector<RptEntry>& entries, RunEnd end);

}  // namespace tessary::download
