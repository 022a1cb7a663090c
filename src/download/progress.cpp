/*
 * Turns a run's failures and item outcomes into progress events. Failures are grouped in a map by
 * kind and cleaned-up text; the sorted groups give the closing event its reasons, its error text
 * and its error code. The item counters only grow and are copied into a new record for each event,
 * which the writer turns into JSON for the sink. The total is set by start, so that call belongs
 * before the others.
 */
#include "download/progress.hpp"

#include "flickr/relay_client.hpp"
#include "util/text.hpp"

namespace tessary::download {
namespace {

constexpr size_t kMaxReasonChars = 120;

// Cuts valid UTF-8 text to its first `keep` characters.
std::string first_chars(const std::string& s, size_t keep) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the cut falls just before a lead byte:
    // keeping 2 of "aéb" returns its first 3 bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == keep) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace

void FailureTally::note(ErrorCode code, std::string_view reason, uint64_t count) {
  std::string key = text::utf8_lossy(text::trim(reason));
  if (key.size() > 7 && key.rfind("attempt ", 0) == 0) {
    // "attempt 2/3: timed out" is filed as "timed out", so the same failure on different attempts
    // lands in one group.
    auto sep = key.find(": ");
    if (sep != std::string::npos) key = key.substr(sep + 2);
  }
  if (text::utf8_length(key) > kMaxReasonChars) key = first_chars(key, kMaxReasonChars - 1) + "…";
  counts_[{code, std::move(key)}] += count;
}

std::vector<FailReason> FailureTally::reasons() const {
  std::vector<FailReason> out;
  out.reserve(counts_.size());
  for (const auto& [key, count] : counts_) out.push_back(FailReason{key.second, count, key.first});
  sort_fail_reasons(out);
  return out;
}

std::optional<std::string> FailureTally::summary(uint64_t failed,
                                                 const std::vector<FailReason>& sorted) {
  if (failed == 0) return std::nullopt;
  std::string s = std::to_string(failed);
  if (sorted.empty()) return s + " file(s) failed";
  if (sorted.size() == 1) return s + " file(s) failed: " + sorted.front().reason;
  // Quotes the first reason as the main one, so the list must arrive sorted by count.
  return s + " file(s) failed (mostly: " + sorted.front().reason + ")";
}

Progress ProgressCounter::counters(bool preparing) const {
  Progress p;
  p.completed = completed_;
  p.total = total_;
  p.blocked = blocked_;
  p.preparing = preparing;
  if (preparing) p.prepared = prepared_;
  return p;
}

void ProgressCounter::start(uint64_t total) {
  total_ = total;
  emit(counters(true));
}

void ProgressCounter::checked() {
  ++prepared_;
  emit(counters(true));
}

void ProgressCounter::completed(bool blocked) {
  if (blocked) ++blocked_;
  ++completed_;
  emit(counters(false));
}

void ProgressCounter::end_for_sign_in() {
  Progress last = counters(false);
  last.done = true;
  last.error = flickr::kReauthText;
  last.error_code = ErrorCode::kReauth;
  emit(last);
}

void ProgressCounter::end(const FailureTally& tally, uint64_t failed, bool cancelled) {
  Progress last = counters(false);
  last.done = true;
  last.fail_reasons = tally.reasons();
  last.error = FailureTally::summary(failed, last.fail_reasons);
  if (!last.fail_reasons.empty()) last.error_code = last.fail_reasons.front().code;
  last.cancelled = cancelled;
  // The counters of a run past preparing leave this at zero, so it is set here.
  last.prepared = prepared_;
  emit(last);
}

}  // namespace tessary::download
