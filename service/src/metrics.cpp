/*
 * Keeps running totals behind one mutex and prints them as Prometheus text on demand. Recording
 * adds to maps keyed by route, status or Flickr method, and a key's entry appears the first time
 * it is seen. Rendering walks the same maps under the same lock, so a page shows one consistent
 * moment. Gauge values are handed in by the caller and are not stored.
 */
#include "service/metrics.hpp"

#include <charconv>
#include <tuple>

namespace tessary::service {

namespace {

// As printf's "%.9g" in the C locale, whatever locale the process runs under (the relay also
// serves inside the application, whose window takes the desktop's).
std::string number(double v) {
  char buf[64];
  return std::string(buf,
                     std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9).ptr);
}

}  // namespace

const std::vector<double>& Metrics::buckets() {
  static const std::vector<double> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10,   30};
  return kBuckets;
}

void Metrics::request(const std::string& route, int status, double seconds) {
  std::lock_guard lock(mu_);
  ++requests_[{route, status}];
  Latency& l = latency_[route];
  // A new route starts with an empty vector. Sizing it here is what lets render() index counts[i]
  // for each bound.
  if (l.counts.empty()) l.counts.assign(buckets().size(), 0);
  // Raises just the first bound that fits: 0.03 s goes to the 0.05 bucket alone. A time above 30 s
  // raises none and shows up through `count`, in the +Inf line.
  for (size_t i = 0; i < buckets().size(); ++i)
    if (seconds <= buckets()[i]) {
      ++l.counts[i];
      break;
    }
  ++l.count;
  l.sum += seconds;
}

void Metrics::relayed(const std::string& flickr_method) {
  std::lock_guard lock(mu_);
  ++relayed_[flickr_method];
}

std::string Metrics::render(
    const std::vector<std::tuple<std::string, std::string, double>>& gauges) const {
  std::lock_guard lock(mu_);
  std::string out;
  out += "# HELP tessary_service_requests_total Requests answered, by route and status.\n";
  out += "# TYPE tessary_service_requests_total counter\n";
  for (const auto& [key, n] : requests_)
    out += "tessary_service_requests_total{route=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  out += "# HELP tessary_service_relayed_calls_total Calls relayed to Flickr, by method.\n";
  out += "# TYPE tessary_service_relayed_calls_total counter\n";
  for (const auto& [method, n] : relayed_)
    out += "tessary_service_relayed_calls_total{method=\"" + method + "\"} " + std::to_string(n) +
           "\n";
  out +=
      "# HELP tessary_service_request_duration_seconds Time from a complete request to its "
      "answer, by route.\n";
  out += "# TYPE tessary_service_request_duration_seconds histogram\n";
  for (const auto& [route, l] : latency_) {
    const std::string name = "tessary_service_request_duration_seconds";
    // Prometheus expects cumulative buckets, so the separate counts are summed on the way: 2 in
    // the first and 3 in the second print as 2 and 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets().size(); ++i) {
      cumulative += l.counts[i];
      out += name + "_bucket{route=\"" + route + "\",le=\"" + number(buckets()[i]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += name + "_bucket{route=\"" + route + "\",le=\"+Inf\"} " + std::to_string(l.count) + "\n";
    out += name + "_sum{route=\"" + route + "\"} " + number(l.sum) + "\n";
    out += name + "_count{route=\"" + route + "\"} " + std::to_string(l.count) + "\n";
  }
  for (const auto& [name, help, value] : gauges) {
    out += "# HELP " + name + " " + help + "\n";
    out += "# TYPE " + name + " gauge\n";
    out += name + " " + number(value) + "\n";
  }
  return out;
}

}  // namespace tessary::service
