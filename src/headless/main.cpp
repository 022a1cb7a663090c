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

#include "app/commands.hpp"
#include "app/options.hpp"
#include "bridge/platform_info.hpp"
#include "headless/scripted_shell.hpp"
#include "headless/server.hpp"
#include "host/process.hpp"
#include "page/page_assets.hpp"
#include "util/stop_signals.hpp"

using namespace tessary;

namespace {

constexpr std::string_view kOptions[] = {"--config-dir",
                                         "--service-url",
                                         "--site-url",
                                         "--update-url",
                                         "--media-url",
                                         "--open-with",
                                         "--port",
                                         "--update-pubkey",
                                         "--update-target",
                                         "--flickr-oauth-url",
                                         "--flickr-rest-url",
                                         "--relay-setting",
                                         "--help",
                                         "-h"};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "tessary-headless: " << problem << "\n";
  std::cerr << "usage: tessary-headless " << app::synopsis(kOptions, 24, 24) << "\n"
            << app::option_help(kOptions);
  std::exit(2);
}

app::CommandLine parse(int argc, char** argv) {
  app::CommandLine o;
  // Without --service-url the relay runs in this process.
  o.service_url.clear();
  if (auto read = app::read_options(std::vector<std::string>(argv + 1, argv + argc), kOptions, o);
      !read)
    usage(read.error());
  if (o.help) usage("");
  if (o.config_dir.empty()) usage("--config-dir is required");
  if (o.update_pubkey.value_or("").empty() != o.update_target.empty())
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
  const app::CommandLine options = parse(argc, argv);
  auto relay = host::relay_settings(options);
  if (!relay) usage(relay.error());

  // SIGTERM and SIGINT are taken by one thread, so they end the process cleanly with status 0.
  stop_signals::stop_on(stop_signals::block(), end_process);

  // Shell services for a page in a browser; a test sets their answers and reads what was asked.
  auto update_settings = update::build_update_settings(options.update_url, false);
  if (!options.update_target.empty()) {
    update_settings.public_key = *options.update_pubkey;
    update_settings.executable = std::filesystem::absolute(options.update_target);
  }
  headless::ScriptedShell shell(bridge::this_platform(), std::move(update_settings));
  host::Process process(options, std::move(relay).value());
  headless::RecordingOpener opener(std::move(process.opener), shell);
  headless::EventHub events;

  auto built = host::wire_app(options, process,
                              platform::ConfigDir(std::filesystem::path(options.config_dir)),
                              opener, events, [] {
                                // Let the answer to quit_app leave before the process ends.
                                std::thread([] {
                                  usleep(100 * 1000);
                                  end_process();
                                }).detach();
                              });
  if (!built) {
    std::cerr << built.error() << "\n";
    return 1;
  }
  app::App& app = *built;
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
