#pragma once
// The person's own Flickr key and the relay that serves it inside the application. A build
// without a hosted service needs one; a build with one may use it instead. While a key is kept,
// the service client speaks to the in-process relay exactly as to a hosted service.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keychain/own_key.hpp"
#include "platform/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::app {

struct App;

// The base address the service client speaks to while the relay serves. It names no host: the
// client's transport (relay_transport) hands every request under it to the relay in this
// process, and nothing outside the process can reach the relay at all.
inline constexpr std::string_view kInProcessBase = "tessary-relay://in-process";

// The relay served in the application's own process (src/relay), reached through no socket. The
// core reaches it only through this interface, so nothing below the transports serves HTTP.
class LocalRelay {
 public:
  virtual ~LocalRelay() = default;
  // Asks Flickr for a request token signed with the pair; no sign-in follows. A pair Flickr
  // turns down is an error with ErrorCode::kKeyRefused whose text names Flickr's reason. Blocks
  // on the network.
  virtual Status check_key(const keychain::OwnKey& key) = 0;
  // Serves the relay with the pair and answers the base address the service client speaks to
  // (kInProcessBase); a relay already serving is stopped first.
  virtual Result<std::string> serve(const keychain::OwnKey& key) = 0;
  // Answers one request under the base address as the hosted service would over HTTP; an error
  // when the relay is not serving (as a service that cannot be reached). Safe from any thread;
  // blocks on Flickr.
  virtual Result<platform::HttpResponse> answer(const platform::HttpRequest& request) = 0;
  // Stops serving and ends every session the relay issued.
  virtual void shut_down() = 0;
  // Stops serving and nothing more: another process forgot or changed the key and ended the
  // sessions itself.
  virtual void stop() = 0;
};

// What the application knows of the own key: the relay, the hosted service to fall back to, and
// the key the relay serves with now. Key changes take the mutex, one at a time.
struct OwnKeyState {
  LocalRelay* relay = nullptr;  // none: the own key cannot be used (tests of other parts)
  std::string hosted_url;       // the build's service, "" when it has none
  std::mutex mutex;
  std::optional<keychain::OwnKey> serving;
};

// The HTTP client the service client uses: a request under kInProcessBase goes to the state's
// relay, every other one to `network`.
std::shared_ptr<platform::HttpClient> relay_transport(std::shared_ptr<platform::HttpClient> network,
                                                      std::shared_ptr<const OwnKeyState> state);

// Serves the relay with the kept key when there is one and the relay is not serving it yet, and
// points the service client at it. A failure is logged and leaves the client as it was.
void serve_kept_key(App& a);

// {"required", "configured", "hint"}.
Result<OrderedJson> own_key_status(App& a);
// Checks the pair with Flickr, keeps it and serves the relay with it. A pair other than the one
// kept before signs out (sign_out), since the session's tokens belong to the earlier key or
// service.
Status set_own_key(App& a, const keychain::OwnKey& key);
// Removes the kept key, signs out (sign_out) and ends the relay's sessions; the client goes back
// to the hosted service, if the build has one.
Status forget_own_key(App& a);

}  // namespace tessary::app
