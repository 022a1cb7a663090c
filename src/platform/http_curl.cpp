#include "platform/http_curl.hpp"

#include <strings.h>

#include <mutex>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace tessary::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_curl_init;

// Idle handles kept for reuse; each keeps its own few open connections.
constexpr size_t kMaxIdleHandles = 8;
constexpr long kMaxRedirects = 10;
// The receive buffer of a transfer: each filled buffer is one call of the sink (for a download,
// one write to its file), so libcurl's default of 16 KiB would cost a system call per 16 KiB of a
// large body.
constexpr long kReceiveBuffer = 512 * 1024;

// State of one transfer, touched only by the thread running curl_easy_perform.
struct Transfer {
  StreamSink* sink = nullptr;
  CURL* easy = nullptr;
  std::chrono::milliseconds read_timeout{0};
  Clock::time_point last_piece = Clock::now();
  curl_off_t last_uploaded = 0;
  bool status_told = false;
  bool following = false;           // redirects are followed: their header blocks are skipped
  bool block_has_location = false;  // the header block being read carries a Location
  // The header lines of the block being read, for the sink once that block is the answer's.
  std::vector<std::pair<std::string, std::string>> block_headers;
  bool stopped_by_sink = false;
  bool read_timed_out = false;
};

// Tells the sink the status once the final header block is complete: interim 1xx blocks and
// redirects that libcurl goes on to follow are skipped (their bodies are never handed over).
// Answering anything but the full size makes libcurl stop with a write error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_piece = Clock::now();
  bool end_of_block = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!end_of_block) {
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      t->block_has_location = false;
      t->block_headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      auto first = value.find_first_not_of(" \t");
      auto last = value.find_last_not_of(" \t\r\n");
      value = first == std::string_view::npos || last < first
                  ? std::string_view()
                  : value.substr(first, last - first + 1);
      t->block_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0 &&
        line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos)
      t->block_has_location = true;
    return n;
  }
  if (t->status_told) return n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;
  // The redirects libcurl follows (with somewhere to go), when it follows any.
  bool followed = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (t->following && followed && t->block_has_location) return n;
  t->status_told = true;
  if (t->sink->on_header) {
    for (const auto& [name, value] : t->block_headers) t->sink->on_header(name, value);
  }
  if (t->sink->on_status && !t->sink->on_status(status)) {
    t->stopped_by_sink = true;
    return 0;
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_piece = Clock::now();
  if (n == 0) return 0;
  if (t->sink->on_data && !t->sink->on_data(std::string_view(data, n))) {
    t->stopped_by_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl calls this about once a second even while nothing arrives, which is what makes it the
// place to enforce the longest wait for the next piece. Sending the request body counts as
// activity, so a slow upload is not mistaken for a silent server.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (ulnow != t->last_uploaded) {
    t->last_uploaded = ulnow;
    t->last_piece = now;
  }
  if (now - t->last_piece > t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

std::string describe_wait(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

struct CurlHttpClient::Impl {
  HttpSettings settings;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  // libcurl cannot safely share one connection cache between threads that run transfers at the
  // same time, so connections travel with their handle instead: a transfer takes an idle handle
  // (with whatever connections it still holds open) and gives it back when done.
  CURL* take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* easy) {
    // Clears the options but keeps the handle's open connections.
    curl_easy_reset(easy);
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

CurlHttpClient::CurlHttpClient(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->settings = settings;
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CurlHttpClient::~CurlHttpClient() {
  for (CURL* easy : impl_->idle) curl_easy_cleanup(easy);
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

bool CurlHttpClient::usable() const {
  return impl_->share != nullptr;
}

// Runs on the calling thread and blocks it until the transfer ends.
Result<long> CurlHttpClient::stream(const HttpRequest& request, StreamSink& sink) {
  CURL* easy = impl_->take();
  if (easy == nullptr) return err("could not create an HTTP transfer");
  Transfer t;
  t.sink = &sink;
  t.easy = easy;
  t.read_timeout = impl_->settings.read_timeout;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(impl_->settings.connect_timeout.count()));
  if (request.timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // Web addresses only, whatever a caller or an answer names.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Media addresses may redirect (a video's address leads to the host that serves it); a request
  // to the service never does, so its body and tokens go nowhere but where they were sent.
  // libcurl keeps the Authorization header to the first host, and an https address is never
  // followed to plain http.
  t.following = request.follow_redirects;
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t.following ? 1L : 0L);
  if (t.following) {
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    const bool secure =
        request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  }

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  if (request.body) headers = curl_slist_append(headers, "Expect:");
  if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // A response without a header block of its own (HTTP/0.9 style) still gets its status told.
  if (rc == CURLE_OK && !t.status_told && sink.on_status && !sink.on_status(status)) {
    t.stopped_by_sink = true;
  }
  curl_slist_free_all(headers);
  impl_->give_back(easy);

  if (t.stopped_by_sink) return err("transfer stopped by the receiver");
  if (t.read_timed_out)
    return err(ErrorCode::kNetwork,
               "Timeout was reached: no data received for " + describe_wait(t.read_timeout));
  if (rc != CURLE_OK) {
    std::string message = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') message += ": " + std::string(error_buffer);
    return err(ErrorCode::kNetwork, message);
  }
  return status;
}

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  HttpResponse response;
  StreamSink sink;
  sink.on_data = [&](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  auto status = stream(request, sink);
  if (!status) return status.failure();
  response.status = *status;
  return response;
}

}  // namespace tessary::platform
