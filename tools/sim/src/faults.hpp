// Test controls: scripted answers, media faults and the request log. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flickr_api.hpp"

namespace tessary::sim {

// One scripted answer.
struct Scripted {
  bool pass = false;  // answer normally
  bool drop = false;  // close the connection without an answer
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  std::string hold;  // waits until POST /_sim/release names it (after delay_ms)
};

// Named gates scripted answers wait at until a test releases them: a state held exactly as long
// as the test needs it, whatever the machine's speed.
class Holds {
 public:
  // Blocks the calling request thread until `name` is released or `stopping` is set.
  void wait(const std::string& name, const std::atomic<bool>& stopping);
  void release(const std::string& name);
  void clear();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> released_;
};

class Scripts {
 public:
  // Adds a script from its JSON description; an error text when it is malformed.
  std::optional<std::string> add(const Json& rule);
  std::optional<Scripted> take(const std::string& path, const std::string& flickr_method,
                               const Json& params);
  Json list() const;
  void clear();

 private:
  struct Script {
    std::string path, flickr_method;
    Json params;
    std::deque<Scripted> queue;
  };
  mutable std::mutex mu_;
  std::vector<Script> scripts_;
};

struct FaultHit {
  enum class Kind { kStatus, kTruncate, kReset, kStall } kind = Kind::kStatus;
  int status = 503;
  std::string body;  // "json", "html" or "" (empty body)
  uint64_t after_bytes = 0;
  int stall_ms = 0;
  std::string name() const;
};

class MediaFaults {
 public:
  std::optional<std::string> add(const Json& rule);
  std::optional<FaultHit> take(const std::string& path, const std::string& photo_id);
  Json list() const;
  void clear();

 private:
  struct Rule {
    std::string path, photo_id;
    std::string path_part;  // matches every path that contains it ("/play/orig/")
    FaultHit hit;
    int64_t count = 1;  // -1: every request
    bool per_file = false;
    std::map<std::string, int64_t> used;  // per_file: requests seen per path
    Json asked;  // the rule as it was asked for, listed back with its remaining count
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
};

// Listing pages served short: Flickr filters after paging, so a page can hold fewer items than
// asked while "page", "pages" and "total" stay as they were.
class ShortPages {
 public:
  // {"flickr_method": M, "page": N, "drop": K, "params": {...}}: page N of M (matching params)
  // loses its last K items. An error text when malformed.
  std::optional<std::string> add(const Json& rule);
  void apply(const std::string& flickr_method, const Json& params, Json& answer) const;
  void clear();

 private:
  struct Rule {
    std::string flickr_method;
    Json params;
    long long page = 1;
    size_t drop = 0;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
};

class RequestLog {
 public:
  explicit RequestLog(size_t capacity) : capacity_(capacity) {}
  void add(Json entry);  // fills in "seq"
  Json query(uint64_t since, const std::string& role, const std::string& path,
             const std::string& flickr_method) const;
  void clear();

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::deque<Json> entries_;
  uint64_t next_ = 1;
  uint64_t dropped_ = 0;
};

}  // namespace tessary::sim
