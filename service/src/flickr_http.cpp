/*
 * Makes blocking HTTP calls on a libcurl handle that each thread keeps for itself. GET and form
 * POST both go through perform, which resets the handle, points the callbacks at a Sink on its own
 * stack and waits for the transfer while they fill the answer. An HTTP error status still counts
 * as an answer; a failed transfer leaves status 0 and a reason.
 */
#include "service/flickr_http.hpp"
#include "util/text.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace tessary::service {

namespace {

constexpr size_t kMaxAnswer = 16u << 20;

struct Sink {
  FlickrAnswer* answer;
  bool too_big = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // Checked before the append, so the body never passes the limit. Taking fewer bytes than offered
  // makes libcurl abort the transfer, and `too_big` tells perform why.
  if (sink->answer->body.size() + size * n > kMaxAnswer) {
    sink->too_big = true;
    return 0;
  }
  sink->answer->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  const std::string name = "retry-after:";
  if (line.size() > name.size()) {
    std::string head = text::lower(line.substr(0, name.size()));
    // Header names are case-insensitive, hence the lowered copy; a repeated header overwrites the
    // earlier value.
    if (head == name) {
      std::string v = line.substr(name.size());
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
      static_cast<Sink*>(user)->answer->retry_after = v;
    }
  }
  return size * n;
}

CURL* thread_handle() {
  struct Handle {
    CURL* h = curl_easy_init();
    ~Handle() { curl_easy_cleanup(h); }
  };
  thread_local Handle handle;
  return handle.h;
}

FlickrAnswer perform(const std::string& url, const std::string* form, int timeout_s) {
  FlickrAnswer answer;
  CURL* h = thread_handle();
  if (!h) {
    answer.failure = "cannot start an HTTP request";
    return answer;
  }
  // Clears the options of the thread's previous call, so a POST body cannot carry over into a GET,
  // but keeps open connections for reuse.
  curl_easy_reset(h);
  Sink sink{&answer};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::min(timeout_s, 10)));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tessary-service/1.0");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (form) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer; the caller's string outlives the blocking call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    answer.failure = sink.too_big ? "answer too large" : curl_easy_strerror(rc);
    answer.status = 0;
    answer.body.clear();
    return answer;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

FlickrAnswer flickr_get(const std::string& url, int timeout_s) {
  return perform(url, nullptr, timeout_s);
}

FlickrAnswer flickr_post_form(const std::string& url, const std::string& form, int timeout_s) {
  return perform(url, &form, timeout_s);
}

}  // namespace tessary::service
