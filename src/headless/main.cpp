// tessary-headless: the command table, the page and stand-ins for the shell's services over
// loopback HTTP, for browser tests and automation.
//
//   tessary-headless --config-dir DIR [--service-url URL] [--site-url URL] [--update-url URL]
//                    [--media-url URL] [--open-with PROGRAM] [--port N]
//                    [--update-pubkey KEY --update-target FILE]
//                    [--flickr-oauth-url URL] [--flickr-rest-url URL]
//                    [--relay-setting NAME=VALUE]...
//
// Without --service-url the relay runs in this process with the person's own Flickr key, its
// data in $XDG_DATA_HOME/tessary; --flickr-oauth-url and --flickr-rest-url point it at another
// Flickr (tessary-sim) and --relay-setting changes its token lifetime, budget or request log.
//
// The last two let a test take the update flow to its end: releases signed by KEY are accepted and
// an install replaces FILE, never tessary-headless itself. Without them nothing is ever installed.
//
// Binds 127.0.0.1 only and prints one line, http://127.0.0.1:PORT/?token=TOKEN, once ready.

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "bridge/platform_info.hpp"
#include "build_config.hpp"
#include "flickr_endpoints.hpp"
#include "headless/scripted_shell.hpp"
#include "headless/server.hpp"
#include "page/page_assets.hpp"
#include "platform/opener_linux.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "relay/in_process.hpp"
#include "util/stop_signals.hpp"

using namespace tessary;

namespace {

struct Options {
  std::string config_dir;
  std::string service_url;
  std::string site_url = build::kSiteUrl;
  std::string update_url = build::kUpdateUrl;
  std::string media_url = build::kMediaUrl;
  std::string open_with;
  int port = 0;
  std::string update_pubkey;
  std::string update_target;
  // Flickr's addresses are the build's (Flickr's own unless it compiled in others) until the
  // options name others.
  relay::Settings relay{.flickr_oauth_url = build::kFlickrOAuthUrl,
                        .flickr_rest_url = build::kFlickrRestUrl};
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "tessary-headless: " << problem << "\n";
  std::cerr
      << "usage: tessary-headless --config-dir DIR [--service-url URL] [--site-url URL]\n"
         "                        [--update-url URL] [--media-url URL] [--open-with PROGRAM]\n"
         "                        [--port N]\n"
         "                        [--update-pubkey KEY --update-target FILE]\n"
         "                        [--flickr-oauth-url URL] [--flickr-rest-url URL]\n"
         "                        [--relay-setting NAME=VALUE]...\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") usage("");
    if (i + 1 >= argc) usage("missing value for " + flag);
    std::string value = argv[++i];
    if (flag == "--config-dir") {
      o.config_dir = value;
    } else if (flag == "--service-url") {
      o.service_url = value;
    } else if (flag == "--site-url") {
      o.site_url = value;
    } else if (flag == "--update-url") {
      o.update_url = value;
    } else if (flag == "--media-url") {
      o.media_url = value;
    } else if (flag == "--update-pubkey") {
      o.update_pubkey = value;
    } else if (flag == "--update-target") {
      o.update_target = value;
    } else if (flag == "--flickr-oauth-url") {
      o.relay.flickr_oauth_url = value;
    } else if (flag == "--flickr-rest-url") {
      o.relay.flickr_rest_url = value;
    } else if (flag == "--relay-setting") {
      if (auto applied = relay::apply_setting(o.relay, value); !applied) usage(applied.error());
    } else if (flag == "--open-with") {
      o.open_with = value;
    } else if (flag == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535)
        usage("--port takes a number from 0 to 65535");
      o.port = static_cast<int>(port);
    } else {
      usage("unknown option " + flag);
    }
  }
  if (o.config_dir.empty()) usage("--config-dir is required");
  if (o.update_pubkey.empty() != o.update_target.empty())
    usage("--update-pubkey and --update-target go together");
  if (!o.update_target.empty()) {
    // An install must never replace the program that serves the test.
    std::error_code ec;
    auto self = platform::executable_path();
    if (!std::filesystem::is_regular_file(o.update_target, ec))
      usage("--update-target must be an existing file");
    if (self && std::filesystem::equivalent(*self, o.update_target, ec))
      usage("--update-target must not be tessary-headless itself");
  }
  return o;
}

// Ends the process at once: running backups are abandoned, as when the window closes.
[[noreturn]] void end_process() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);

  // SIGTERM and SIGINT are taken by one thread, so they end the process cleanly with status 0.
  stop_signals::stop_on(stop_signals::block(), end_process);

  platform::SecretServiceStore credentials;
  platform::RealSleeper sleeper;
  platform::Runtime runtime;
  // Shell services for a page in a browser; a test sets their answers and reads what was asked.
  auto update_settings = update::build_update_settings(options.update_url, false);
  if (!options.update_target.empty()) {
    update_settings.public_key = options.update_pubkey;
    update_settings.executable = std::filesystem::absolute(options.update_target);
  }
  headless::ScriptedShell shell(bridge::this_platform(), std::move(update_settings));
  headless::RecordingOpener opener(platform::make_opener(options.open_with), shell);
  headless::EventHub events;
  if (auto data = relay::default_data_dir()) options.relay.data_dir = *data;
  relay::InProcessRelay local_relay(options.relay);

  auto built = app::build_app({
      .config = platform::ConfigDir(std::filesystem::path(options.config_dir)),
      .service_url = options.service_url,
      .site_url = options.site_url,
      .update_url = options.update_url,
      .media_url = options.media_url,
      .credentials = credentials,
      .opener = opener,
      .events = events,
      .runtime = runtime,
      .sleeper = sleeper,
      .quit =
          [] {
            // Let the answer to quit_app leave before the process ends.
            std::thread([] {
              usleep(100 * 1000);
              end_process();
            }).detach();
          },
      .relay = &local_relay,
  });
  if (!built) {
    std::cerr << built.error() << "\n";
    return 1;
  }
  app::App& app = *built;
  app::serve_kept_key(app);
  app::CommandTable table(app);

  headless::Server server(table, events, shell, page::embedded_page(), headless::make_token());
  auto port = server.bind(options.port);
  if (!port) {
    std::cerr << "tessary-headless: " << port.error() << "\n";
    return 1;
  }
  std::cout << "http://127.0.0.1:" << *port << "/?token=" << server.token() << std::endl;
  server.run();
  return 0;
}
