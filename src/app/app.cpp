/*
 * Wires the application handle from what the transport passes in. One session slot and one own-key
 * state are made here and shared by the service client, the sign-out watch and the App, so they
 * all work on the same objects.
 */
#include "app/app.hpp"

#include "app/schedule.hpp"
#include "util/text.hpp"

namespace tessary::app {

using text::without_trailing_slash;

namespace {

constexpr const char* kSessionLockFile = "session.lock";

}  // namespace

ScheduleEnv schedule_env(const App& a) {
  return {a.unit_dir, a.executable_path(), a.run_program};
}

Result<App> build_app(Wiring w) {
  auto http = std::make_shared<platform::CurlHttpClient>(w.http);
  if (!http->usable()) return err("failed to build HTTP client");
  // Trimmed before `hosted_url` is copied from it, so the client and the App hold the same form.
  w.service_url = without_trailing_slash(std::move(w.service_url));
  w.site_url = without_trailing_slash(std::move(w.site_url));
  w.update_url = without_trailing_slash(std::move(w.update_url));
  auto slot = std::make_shared<keychain::SessionSlot>();
  auto own_key = std::make_shared<OwnKeyState>();
  own_key->relay = w.relay;
  own_key->hosted_url = w.service_url;
  auto client = std::make_shared<flickr::RelayClient>(
      own_key->hosted_url, app::relay_transport(std::move(http), own_key), slot, w.credentials,
      w.sleeper, w.media_url);
  std::shared_ptr<SignOutWatch> watch;
  auto lock = w.config.file(kSessionLockFile);
  auto marker = w.config.file(keychain::kSignOutMarker);
  // Without both paths the watch stays null and the client gets neither a renewal lock nor a
  // check.
  if (lock && marker) {
    watch = std::make_shared<SignOutWatch>(*marker, w.credentials, slot, own_key, *client);
    client->share({.renewal_lock = *lock, .check = [watch] { return watch->check(); }});
  }
  // Moved last, because the steps above still read from `w`.
  App a{std::move(w), client,          slot, std::make_shared<std::atomic<bool>>(false),
        own_key,      std::move(watch)};
  a.unit_dir = default_unit_dir();
  return a;
}

}  // namespace tessary::app
