#include "app/own_key.hpp"

#include "app/app.hpp"
#include "app/sign_out.hpp"
#include "util/log.hpp"

namespace tessary::app {
namespace {

// The relay's address when it is serving, else the hosted service's. Holds the state's mutex.
void point_client(App& a, OwnKeyState& s, const std::string& relay_url) {
  a.service->set_base(s.serving ? relay_url : s.hosted_url);
}

// Serves `key` (stopping whatever served before) and points the client at it. Holds the state's
// mutex.
Status serve_locked(App& a, OwnKeyState& s, const keychain::OwnKey& key) {
  auto url = s.relay->serve(key);
  if (!url) {
    s.serving.reset();
    point_client(a, s, "");
    return err("the relay could not start: " + url.error());
  }
  s.serving = key;
  point_client(a, s, *url);
  return {};
}

class RelayTransport final : public platform::HttpClient {
 public:
  RelayTransport(std::shared_ptr<platform::HttpClient> network,
                 std::shared_ptr<const OwnKeyState> state)
      : network_(std::move(network)), state_(std::move(state)) {}

  Result<platform::HttpResponse> send(const platform::HttpRequest& request) override {
    if (!in_process(request)) return network_->send(request);
    return state_->relay->answer(request);
  }

  // The whole answer is there before the sink sees any of it, as a fast server's would be.
  Result<long> stream(const platform::HttpRequest& request, platform::StreamSink& sink) override {
    if (!in_process(request)) return network_->stream(request, sink);
    auto answer = state_->relay->answer(request);
    if (!answer) return answer.failure();
    if (sink.on_header) sink.on_header("Content-Type", "application/json");
    const bool taken = (!sink.on_status || sink.on_status(answer->status)) &&
                       (!sink.on_data || answer->body.empty() || sink.on_data(answer->body));
    if (!taken) return err("transfer stopped by the receiver");
    return answer->status;
  }

 private:
  bool in_process(const platform::HttpRequest& request) const {
    const std::string_view url = request.url;
    return state_->relay != nullptr && url.substr(0, kInProcessBase.size()) == kInProcessBase &&
           (url.size() == kInProcessBase.size() || url[kInProcessBase.size()] == '/');
  }

  std::shared_ptr<platform::HttpClient> network_;
  std::shared_ptr<const OwnKeyState> state_;
};

}  // namespace

std::shared_ptr<platform::HttpClient> relay_transport(std::shared_ptr<platform::HttpClient> network,
                                                      std::shared_ptr<const OwnKeyState> state) {
  return std::make_shared<RelayTransport>(std::move(network), std::move(state));
}

void serve_kept_key(App& a) {
  OwnKeyState& s = *a.own_key;
  if (s.relay == nullptr) return;
  std::lock_guard lock(s.mutex);
  if (s.serving) return;
  auto kept = keychain::load_own_key(a.credentials);
  if (!kept) {
    logu::failed("own key", "could not read the Flickr key", kept.error());
    return;
  }
  if (!kept->has_value()) return;
  logu::if_failed(serve_locked(a, s, **kept), "own key", "could not serve the Flickr key");
}

Result<OrderedJson> own_key_status(App& a) {
  OwnKeyState& s = *a.own_key;
  // A key that could not be read at start (the keychain was not ready) is served from here.
  serve_kept_key(a);
  auto kept = keychain::load_own_key(a.credentials);
  if (!kept) return kept.failure();
  OrderedJson out = OrderedJson::object();
  out["required"] = s.hosted_url.empty();
  out["configured"] = kept->has_value();
  out["hint"] = kept->has_value() ? OrderedJson(keychain::hint(**kept)) : OrderedJson(nullptr);
  return out;
}

Status set_own_key(App& a, const keychain::OwnKey& key) {
  if (auto form = keychain::check_form(key); !form) return form;
  OwnKeyState& s = *a.own_key;
  if (s.relay == nullptr) return err("this build cannot use a Flickr key of its own");
  // Checked outside the lock: it waits on Flickr.
  if (auto checked = s.relay->check_key(key); !checked) return checked;
  std::lock_guard lock(s.mutex);
  auto kept = keychain::load_own_key(a.credentials);
  const bool kept_already = kept && kept->has_value() && **kept == key;
  if (kept_already && s.serving == key) return {};
  if (!kept_already) {
    if (auto saved = keychain::save_own_key(a.credentials, key); !saved) return saved;
    // The session's tokens were issued for the earlier key or by the hosted service, and the
    // relay's sessions belong to the earlier key: whoever used them has signed out.
    logu::if_failed(sign_out(a), "own key", "could not remove the earlier session");
    if (s.serving) s.relay->shut_down();
    s.serving.reset();
  }
  return serve_locked(a, s, key);
}

Status forget_own_key(App& a) {
  OwnKeyState& s = *a.own_key;
  std::lock_guard lock(s.mutex);
  if (auto removed = keychain::clear_own_key(a.credentials); !removed) return removed;
  logu::if_failed(sign_out(a), "own key", "could not remove the session");
  if (s.relay != nullptr) s.relay->shut_down();
  s.serving.reset();
  point_client(a, s, "");
  return {};
}

}  // namespace tessary::app
