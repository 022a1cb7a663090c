#include "platform/http_curl.hpp"

#include <mutex>

#include <curl/curl.h>

namespace tessary::platform {

namespace {

std::once_flag g_curl_init;

struct Transfer {
  StreamSink* sink = nullptr;
  bool status_told = false;
  bool stopped_by_sink = false;
  CURL* easy = nullptr;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->status_told) {
    t->status_told = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->sink->on_status && !t->sink->on_status(status)) {
      t->stopped_by_sink = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (n == 0) return 0;
  if (t->sink->on_data && !t->sink->on_data(std::string_view(data, n))) {
    t->stopped_by_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

struct CurlHttpClient::Impl {
  HttpSettings settings;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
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
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CurlHttpClient::~CurlHttpClient() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

bool CurlHttpClient::usable() const { return impl_->share != nullptr; }

Result<long> CurlHttpClient::stream(const HttpRequest& request, StreamSink& sink) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return err("could not create an HTTP transfer");
  Transfer t;
  t.sink = &sink;
  t.easy = easy;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(impl_->settings.connect_timeout.count()));
  // The read time-out: abort when fewer than 1 byte per second arrives for the whole period,
  // which is "no piece at all for that long".
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>((impl_->settings.read_timeout.count() + 999) / 1000));
  if (request.timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, nullptr);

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
  // An empty body still counts as "headers arrived".
  if (rc == CURLE_OK && !t.status_told && sink.on_status && !sink.on_status(status)) {
    t.stopped_by_sink = true;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);

  if (t.stopped_by_sink) return err("transfer stopped by the receiver");
  if (rc != CURLE_OK) {
    std::string message = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') message += ": " + std::string(error_buffer);
    return err(message);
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
  if (!status) return err(status.error());
  response.status = *status;
  return response;
}

}  // namespace tessary::platform
