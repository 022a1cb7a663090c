#pragma once
// The counters of a run and the progress events they are told by: the first event, one per
// check while a chunk is checked, one per outcome, and the last. Only the run's thread counts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/records.hpp"
#include "platform/events.hpp"
#include "util/result.hpp"

namespace tessary::download {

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

class ProgressCounter {
 public:
  explicit ProgressCounter(platform::EventSink& events) : events_(events) {}

  // The first event: `total` items to check, none checked yet.
  void start(uint64_t total);
  // One more item checked (an event of the checking stage).
  void checked();
  // One more item with an outcome; `blocked` when its owner keeps it back.
  void completed(bool blocked = false);
  // The last event of a run whose session was refused.
  void end_for_sign_in();
  // The last event of a run that ended or was cancelled, with its failures.
  void end(const FailureTally& tally, uint64_t failed, bool cancelled);

 private:
  Progress counters(bool preparing) const;
  void emit(const Progress& p) { events_.emit(kProgressEvent, writer_.write(p)); }

  platform::EventSink& events_;
  ProgressWriter writer_;
  uint64_t total_ = 0;
  uint64_t completed_ = 0;
  uint64_t prepared_ = 0;
  uint64_t blocked_ = 0;
};

}  // namespace tessary::download
