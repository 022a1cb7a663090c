/*
 * Decides which requests get a scripted reply, a media fault, a named pause or a shortened page,
 * and keeps a bounded log of requests. Rules arrive as JSON through add methods that return
 * nothing on success and an error text otherwise, and a rule is stored only once it has parsed
 * completely. The take methods return the first matching rule, in the order added, that still has
 * something left, and use up one turn of it; ShortPages::apply instead edits the answer in place
 * and uses nothing up. Returned hits and replies are plain data, so acting on them is the caller's
 * job.
 */
#include "faults.hpp"

#include <chrono>

namespace tessary::sim {

namespace {

// Treats an explicit null like a missing key; a value of the wrong type throws Json::exception,
// which the add methods using this catch.
template <typename T>
std::optional<T> opt(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Subset match: keys in `have` that `want` doesn't mention are ignored, and an empty or non-object
// `want` matches everything. Values compare as JSON, so a wanted number 2 does not match the
// string "2".
bool params_match(const Json& want, const Json& have) {
  if (!want.is_object()) return true;
  for (auto it = want.begin(); it != want.end(); ++it) {
    if (!have.is_object() || !have.contains(it.key()) || have[it.key()] != it.value()) return false;
  }
  return true;
}

}  // namespace

// Blocks until the name is released or the server stops. A released name stays in the set, so a
// release that comes before the wait still counts, and later waits on that name return at once
// until clear().
void Holds::wait(const std::string& name, const std::atomic<bool>& stopping) {
  std::unique_lock lk(mu_);
  // The wait wakes now and then to notice the server stopping, which sets no condition here.
  while (!stopping && released_.count(name) == 0) cv_.wait_for(lk, std::chrono::milliseconds(50));
}

void Holds::release(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    released_.insert(name);
  }
  cv_.notify_all();
}

// Makes the names block again; nobody is woken, since forgetting a release lets no waiter go on.
void Holds::clear() {
  std::lock_guard lk(mu_);
  released_.clear();
}

std::optional<std::string> Scripts::add(const Json& rule) {
  try {
    if (!rule.is_object() || !rule.contains("responses") || !rule["responses"].is_array())
      return "a script needs a \"responses\" array";
    Script s;
    s.path = opt<std::string>(rule, "path").value_or("");
    s.flickr_method = opt<std::string>(rule, "flickr_method").value_or("");
    s.params = rule.value("params", Json::object());
    for (const auto& r : rule["responses"]) {
      if (!r.is_object()) return "every response must be an object";
      Scripted a;
      a.pass = r.value("pass", false);
      a.drop = r.value("drop", false);
      a.status = r.value("status", 200);
      a.delay_ms = r.value("delay_ms", 0);
      a.hold = r.value("hold", std::string());
      if (r.contains("json")) {
        a.body = r["json"].dump();
        a.content_type = "application/json";
      } else if (r.contains("text")) {
        a.body = r["text"].get<std::string>();
        a.content_type = "text/plain";
      }
      a.content_type =
          r.value("content_type", a.content_type.empty() ? "text/plain" : a.content_type);
      if (r.contains("headers"))
        for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it)
          a.headers.emplace_back(it.key(), it.value().get<std::string>());
      // Zero or a negative repeat still queues the response once.
      const int repeat = std::max(1, r.value("repeat", 1));
      for (int i = 0; i < repeat; ++i) s.queue.push_back(a);
    }
    // Locked only for the push, so parsing never holds up take(), and an error in a later response
    // leaves no half-built script behind.
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(s));
    return std::nullopt;
  } catch (const Json::exception& e) {
    return std::string("bad script: ") + e.what();
  }
}

// Serves one queued response per call. With two scripts for the same path holding 2 and 1
// responses, calls one and two drain the first, call three gets the second's, and call four gets
// nothing. Empty filters match any request.
std::optional<Scripted> Scripts::take(const std::string& path, const std::string& flickr_method,
                                      const Json& params) {
  std::lock_guard lk(mu_);
  for (auto& s : scripts_) {
    // A used-up script stays in the list, showing 0 remaining, and lets later scripts have their
    // turn.
    if (s.queue.empty()) continue;
    if (!s.path.empty() && s.path != path) continue;
    if (!s.flickr_method.empty() && s.flickr_method != flickr_method) continue;
    if (!params_match(s.params, params)) continue;
    Scripted a = s.queue.front();
    s.queue.pop_front();
    return a;
  }
  return std::nullopt;
}

Json Scripts::list() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& s : scripts_)
    out.push_back(Json{{"path", s.path},
                       {"flickr_method", s.flickr_method},
                       {"params", s.params},
                       {"remaining", s.queue.size()}});
  return out;
}

void Scripts::clear() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

std::string FaultHit::name() const {
  switch (kind) {
    case Kind::kStatus:
      return "status " + std::to_string(status);
    case Kind::kTruncate:
      return "truncate";
    case Kind::kReset:
      return "reset";
    case Kind::kStall:
      return "stall";
  }
  return "";
}

std::optional<std::string> MediaFaults::add(const Json& rule) {
  try {
    if (!rule.is_object()) return "a fault must be an object";
    Rule r;
    // Kept as given so that list() can echo the rule back.
    r.asked = rule;
    r.path = opt<std::string>(rule, "path").value_or("");
    r.photo_id = opt<std::string>(rule, "photo_id").value_or("");
    r.path_part = opt<std::string>(rule, "path_contains").value_or("");
    // A negative count never runs out; 0 never fires.
    r.count = rule.value("count", int64_t{1});
    r.per_file = rule.value("per_file", false);
    const std::string kind = rule.value("fault", std::string());
    if (kind == "status")
      r.hit.kind = FaultHit::Kind::kStatus;
    else if (kind == "truncate")
      r.hit.kind = FaultHit::Kind::kTruncate;
    else if (kind == "reset")
      r.hit.kind = FaultHit::Kind::kReset;
    else if (kind == "stall")
      r.hit.kind = FaultHit::Kind::kStall;
    else
      return "\"fault\" must be status, truncate, reset or stall";
    r.hit.status = rule.value("status", 503);
    r.hit.body = rule.value("body", std::string());
    r.hit.after_bytes = rule.value("after_bytes", uint64_t{0});
    r.hit.stall_ms = rule.value("stall_ms", 1000);
    std::lock_guard lk(mu_);
    rules_.push_back(std::move(r));
    return std::nullopt;
  } catch (const Json::exception& e) {
    return std::string("bad fault: ") + e.what();
  }
}

// Either counts hits across all requests or, with per_file, separately for each path. With a count
// of 2 and per_file, every matching path fails twice, and its third request falls through to later
// rules.
std::optional<FaultHit> MediaFaults::take(const std::string& path, const std::string& photo_id) {
  std::lock_guard lk(mu_);
  for (auto& r : rules_) {
    if (!r.path.empty() && r.path != path) continue;
    if (!r.photo_id.empty() && r.photo_id != photo_id) continue;
    if (!r.path_part.empty() && path.find(r.path_part) == std::string::npos) continue;
    if (r.per_file) {
      // The first lookup of a path starts its tally at zero; r.count stays the fixed limit here
      // and is not decremented.
      int64_t& seen = r.used[path];
      if (r.count >= 0 && seen >= r.count) continue;
      ++seen;
      return r.hit;
    }
    if (r.count == 0) continue;
    if (r.count > 0) --r.count;
    return r.hit;
  }
  return std::nullopt;
}

Json MediaFaults::list() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& r : rules_) {
    Json j = r.asked;
    // For a per_file rule the count is a limit for each path, not what is left, so it isn't
    // reported as remaining.
    if (!r.per_file) j["remaining"] = r.count;
    out.push_back(std::move(j));
  }
  return out;
}

void MediaFaults::clear() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

// Numbers the entry and drops the oldest ones once the log is over capacity, counting them so that
// a reader can tell there is a gap.
void RequestLog::add(Json entry) {
  std::lock_guard lk(mu_);
  Json e{{"seq", next_++}};
  e.update(entry);
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
}

// `since` is inclusive and "next" is the number the next entry will get, so passing it back as
// `since` yields only newer entries. An entry without a filtered field reads as "" and fails a
// non-empty filter.
Json RequestLog::query(uint64_t since, const std::string& role, const std::string& path,
                       const std::string& flickr_method) const {
  std::lock_guard lk(mu_);
  Json list = Json::array();
  for (const auto& e : entries_) {
    if (e["seq"].get<uint64_t>() < since) continue;
    if (!role.empty() && e.value("role", "") != role) continue;
    if (!path.empty() && e.value("path", "") != path) continue;
    if (!flickr_method.empty() && e.value("flickr_method", "") != flickr_method) continue;
    list.push_back(e);
  }
  return Json{{"entries", std::move(list)}, {"next", next_}, {"dropped", dropped_}};
}

// Numbering and the dropped count carry on, so a `since` value obtained earlier stays meaningful.
void RequestLog::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

std::optional<std::string> ShortPages::add(const Json& rule) {
  if (!rule.is_object() || !rule.contains("flickr_method") || !rule["flickr_method"].is_string())
    return "a short page needs a \"flickr_method\"";
  Rule r;
  r.flickr_method = rule["flickr_method"].get<std::string>();
  r.params = rule.value("params", Json::object());
  const Json page = rule.value("page", Json(1));
  const Json drop = rule.value("drop", Json(1));
  if (!page.is_number_unsigned() || page.get<long long>() < 1 || !drop.is_number_unsigned())
    return "\"page\" and \"drop\" must be whole numbers, page from 1";
  r.page = page.get<long long>();
  r.drop = drop.get<size_t>();
  std::lock_guard lk(mu_);
  rules_.push_back(std::move(r));
  return std::nullopt;
}

// Every matching rule applies in turn, so drops of 2 and 3 on the same page of 10 items leave 5.
// Only the item array shrinks; other fields of the answer keep their values.
void ShortPages::apply(const std::string& flickr_method, const Json& params, Json& answer) const {
  std::lock_guard lk(mu_);
  for (const auto& r : rules_) {
    if (r.flickr_method != flickr_method || !params_match(r.params, params)) continue;
    // A page that is missing, not a string or not parseable counts as page 1.
    long long page = 1;
    if (params.is_object() && params.contains("page") && params["page"].is_string()) {
      try {
        page = std::stoll(params["page"].get<std::string>());
      } catch (...) {
        page = 1;
      }
    }
    if (page != r.page) continue;
    for (const char* list : {"/photoset/photo", "/photos/photo", "/photosets/photoset"}) {
      const Json::json_pointer at(list);
      if (!answer.contains(at) || !answer[at].is_array()) continue;
      Json& items = answer[at];
      // Sizes are unsigned, so the comparison keeps the subtraction from wrapping: 10 items with a
      // drop of 3 keep 7, while 2 items with a drop of 5 keep none. Items go from the end.
      const size_t keep = items.size() > r.drop ? items.size() - r.drop : 0;
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(keep), items.end());
    }
  }
}

void ShortPages::clear() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

}  // namespace tessary::sim
