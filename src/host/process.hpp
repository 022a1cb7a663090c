#pragma once
// What a process of the application stands on, whichever host it is (the window, `tessary
// backup`, tessary-headless): the keychain, the sleeper, the runtime, the opener and the relay
// with the person's own key, and the App wired from them and the command line. The members live
// as long as the App that refers to them.

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "app/options.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"
#include "platform/sleeper.hpp"
#include "relay/in_process.hpp"

namespace tessary::host {

// The in-process relay's settings from the command line: Flickr's addresses, its changes
// (--relay-setting), its data in the person's data folder. The error is the relay's complaint
// about a change.
Result<relay::Settings> relay_settings(const app::CommandLine& line);

struct Process {
  // `relay` as relay_settings gives it.
  Process(const app::CommandLine& line, relay::Settings relay);
  platform::SecretServiceStore credentials;
  platform::RealSleeper sleeper;
  platform::Runtime runtime;
  // The desktop's opener, or the line's program; a host may wrap it.
  std::unique_ptr<platform::Opener> opener;
  relay::InProcessRelay relay;
};

// build_app with the line's addresses on the configuration folder `config`, then the kept own key
// served. The error is build_app's.
Result<app::App> wire_app(const app::CommandLine& line, Process& process,
                          platform::ConfigDir config, platform::Opener& opener,
                          platform::EventSink& events, std::function<void()> quit);

}  // namespace tessary::host
