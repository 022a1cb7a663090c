/*
 * Gathers a run's outcomes in memory and writes them out at two paces: manifest rows leave with
 * each journal() call, while report entries and credits build up until their writers run.
 */
#include "download/run_records.hpp"

#include "download/naming.hpp"
#include "util/text.hpp"

namespace tessary::download {

void RunRecords::record(const Task* task, const std::string& id, RptStatus status,
                        const std::optional<CreditRow>& credit) {
  RptEntry e;
  if (task != nullptr) {
    e.folder = task->folder;
    e.title = task->title;
  }
  std::optional<std::string> source;
  if (credit) source = credit->source;
  e.link = rpt_link(id, source, req_.owner_nsid, user_nsid_, !req_.photos.empty());
  e.status = status;
  entries_.push_back(std::move(e));
}

void RunRecords::fail(const Task* task, const std::string& id, ErrorCode code,
                      const std::string& reason) {
  record(task, id, RptStatus::kFailed);
  // record() has just appended this item's entry, so back() is the one to complete.
  entries_.back().reason = code;
  // One line of the report: a line break in a host's words would start a line of its own.
  std::string detail = text::trim(reason);
  // Without the cast, UTF-8 bytes from 0x80 up could be negative as char and be blanked too.
  for (char& c : detail)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  entries_.back().detail = std::move(detail);
  tally_.note(code, reason, 1);
  ++failed_;
}

void RunRecords::add_row(const std::string& folder, ManifestRow row, bool found_on_disk) {
  // rowed_ is kept across journal() calls: a photo saved in chunk 1 and found on disk in chunk 2
  // gets no second row.
  const bool fresh = rowed_[folder].insert(row.photo_id).second;
  if (found_on_disk && !fresh) return;
  rows_[folder].push_back(std::move(row));
}

void RunRecords::journal() {
  journal_rows(req_.dest_dir, req_.started_at.value_or(""), rows_);
  // Cleared so that the next call does not hand over the same rows again.
  rows_.clear();
}

void RunRecords::write_credits() const {
  for (const auto& [folder, rows] : credits_) {
    append_credits(folder_path(req_.dest_dir, folder), rows);
  }
}

void RunRecords::write_reports(RunEnd end) const {
  download::write_reports(req_.dest_dir, req_.started_at, req_.lang.value_or("en"), entries_, end);
}

}  // namespace tessary::download
