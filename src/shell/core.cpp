/*
 * Turns a run's options into a working App. CoreParts is constructed first; build_core_app then
 * passes its opener, relay and other members on to the App, so the parts must outlive it.
 */
#include "shell/core.hpp"

#include "app/own_key.hpp"
#include "platform/opener_linux.hpp"
#include "platform/paths.hpp"

namespace tessary::shell {
namespace {

relay::Settings relay_settings(const RunOptions& options) {
  relay::Settings settings{.flickr_oauth_url = options.flickr_oauth_url,
                           .flickr_rest_url = options.flickr_rest_url};
  // With no data folder, data_dir stays empty and construction goes on.
  if (auto data = relay::default_data_dir()) settings.data_dir = *data;
  return settings;
}

}  // namespace

// Members are destroyed in reverse order of declaration, so the relay goes before the opener and
// the runtime.
CoreParts::CoreParts(const RunOptions& options)
    : opener(platform::make_opener(options.open_with)), relay(relay_settings(options)) {}

Result<app::App> build_core_app(const RunOptions& options, CoreParts& parts,
                                platform::EventSink& events, std::function<void()> quit) {
  auto built = app::build_app({
      .config = platform::ConfigDir(platform::default_config_dir()),
      .service_url = options.service_url,
      .site_url = options.site_url,
      .update_url = options.update_url,
      .media_url = options.media_url,
      .credentials = parts.credentials,
      .opener = *parts.opener,
      .events = events,
      .runtime = parts.runtime,
      .sleeper = parts.sleeper,
      .quit = std::move(quit),
      .relay = &parts.relay,
  });
  // Needs a built App; a failed build is returned untouched.
  if (built) app::serve_kept_key(*built);
  return built;
}

}  // namespace tessary::shell
