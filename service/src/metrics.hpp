// What the operator sees at /metrics: counters of requests by route and status, relayed Flickr
// calls by method, a latency histogram per route, and gauges the owner fills in when the page
// is rendered. Safe from any thread; recording takes one short lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tessary::service {

class Metrics {
 public:
  // `route` is one of the service's own paths or "other", never a path a client made up.
  void request(const std::string& route, int status, double seconds);
  void relayed(const std::string& flickr_method);

  // The Prometheus text page; `gauges` are (name, help, value) read by the caller just now.
  std::string render(const std::vector<std::tuple<std::string, std::string, double>>& gauges) const;

  // Upper bounds of the latency buckets, in seconds.
  static const std::vector<double>& buckets();

 private:
  struct Latency {
    std::vector<uint64_t> counts;  // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::map<std::string, uint64_t> relayed_;
  std::map<std::string, Latency> latency_;
};

}  // namespace tessary::service
