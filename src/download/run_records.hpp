#pragma once
// What a run writes down of its items: report entries with the failures' reasons, manifest rows
// (handed to the folders' journals after each chunk, so a crash or a kill loses none), and
// attribution rows, appended to the folders' "credits.csv" at the end. Only the run's thread
// touches it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "download/credits.hpp"
#include "download/manifest.hpp"
#include "download/progress.hpp"
#include "download/records.hpp"
#include "download/report.hpp"
#include "download/resolve.hpp"

namespace tessary::download {

class RunRecords {
 public:
  RunRecords(const DownloadRequest& request, std::string user_nsid)
      : req_(request), user_nsid_(std::move(user_nsid)) {}

  void reserve(size_t items) { entries_.reserve(items); }
  // A report entry for the item; `task` (when known) gives its folder and title, `credit` the
  // source it links to.
  void record(const Task* task, const std::string& id, RptStatus status,
              const std::optional<CreditRow>& credit = std::nullopt);
  // A failed item: its report entry, with the reason on one line, and its place in the tally.
  void fail(const Task* task, const std::string& id, ErrorCode code, const std::string& reason);
  // A manifest row of this run. A photo found on disk after this run saved it (a later chunk,
  // another album in the folder) keeps the row of its download, which knows its version.
  void add_row(const std::string& folder, ManifestRow row, bool found_on_disk = false);
  void add_credit(const CreditRow& credit) { credits_[credit.folder].push_back(credit); }

  // Hands the rows gathered so far to the folders' journals.
  void journal();
  // Appends the attribution rows to the folders' credits.
  void write_credits() const;
  void write_reports(RunEnd end) const;

  uint64_t failed() const { return failed_; }
  const FailureTally& tally() const { return tally_; }

 private:
  const DownloadRequest& req_;
  std::string user_nsid_;
  std::vector<RptEntry> entries_;
  FailureTally tally_;
  uint64_t failed_ = 0;
  // Rows not yet in a journal, and the photos of each folder this run has rows for.
  ManifestRows rows_;
  std::map<std::string, std::set<std::string>> rowed_;
  std::map<std::string, std::vector<CreditRow>> credits_;
};

}  // namespace tessary::download
