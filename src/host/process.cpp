/*
 * Prepares what an App runs on and builds the App from it. relay_settings comes first, since its
 * result is an argument of the Process constructor and it can fail. wire_app then hands the parts
 * of the Process to build_app, the relay as a plain pointer, so the Process has to outlive the
 * App.
 */
#include "host/process.hpp"

#include "app/own_key.hpp"
#include "platform/opener_linux.hpp"

namespace tessary::host {

Result<relay::Settings> relay_settings(const app::CommandLine& line) {
  relay::Settings settings{.flickr_oauth_url = line.flickr_oauth_url,
                           .flickr_rest_url = line.flickr_rest_url};
  // Changes apply in command-line order on top of the two addresses; the first one refused ends
  // the call with its error.
  for (const std::string& change : line.relay_settings)
    if (auto applied = relay::apply_setting(settings, change); !applied) return applied.failure();
  if (auto data = relay::default_data_dir()) settings.data_dir = *data;
  return settings;
}

Process::Process(const app::CommandLine& line, relay::Settings relay_settings)
    : opener(platform::make_opener(line.open_with)), relay(std::move(relay_settings)) {}

Result<app::App> wire_app(const app::CommandLine& line, Process& process,
                          platform::ConfigDir config, platform::Opener& opener,
                          platform::EventSink& events, std::function<void()> quit) {
  // The opener comes from the argument, not from process.opener, so a host's wrapper takes effect.
  auto built = app::build_app({
      .config = std::move(config),
      .service_url = line.service_url,
      .site_url = line.site_url,
      .update_url = line.update_url,
      .media_url = line.media_url,
      .credentials = process.credentials,
      .opener = opener,
      .events = events,
      .runtime = process.runtime,
      .sleeper = process.sleeper,
      .quit = std::move(quit),
      .relay = &process.relay,
  });
  if (built) app::serve_kept_key(*built);
  return built;
}

}  // namespace tessary::host
