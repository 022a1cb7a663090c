#pragma once
// The HTTP client the whole core shares. One instance, built at start-up; safe to use from many
// threads at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tessary::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as the request body when set
  // Overall limit for the whole exchange; none means only the client's connection and read
  // time-outs apply.
  std::optional<std::chrono::milliseconds> timeout;
  // Whether a redirect is followed (at most 10, to web addresses only, never from https to
  // http): for media and downloads, whose addresses lead on to the host that serves them. A
  // redirect not followed is the answer, as any other status.
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Receives a streamed response. Either callback may answer false to stop the transfer; the
// stream then ends with an error and the caller knows why it stopped.
struct StreamSink {
  // Called for every header of the answer whose status on_status is told (not those of redirects
  // followed on the way), before on_status; the value without its surrounding white space.
  std::function<void(std::string_view name, std::string_view value)> on_header;
  // Called once the status line and headers have arrived, before any body piece.
  std::function<bool(long status)> on_status;
  // Called for every piece of the body as it arrives.
  std::function<bool(std::string_view piece)> on_data;
};

// Whether a header's name is `lower_name` (given in lower case), ignoring case as HTTP does.
bool header_is(std::string_view name, std::string_view lower_name);

// How long a Retry-After value asks to wait from `now`: whole seconds, or an HTTP date (a date
// already past asks for no wait). Nothing when the value is neither.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now);

// Only web addresses (http, https) are fetched. When a request follows redirects, the status,
// headers and body are those of the answer at the end of the chain.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends a request and reads the whole body. The error is the client's description of a failure
  // before a complete response arrived (connection, TLS, time-out).
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;

  // Sends a request and hands the body to `sink` piece by piece. Answers the status once the body
  // has been received completely; the error is the client's description of the failure.
  virtual Result<long> stream(const HttpRequest& request, StreamSink& sink) = 0;
};

}  // namespace tessary::platform
