#pragma once
// The application handle and its shared state, built once at start-up by the transport (desktop
// shell or headless server) and handed to every command.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/own_key.hpp"
#include "app/schedule.hpp"
#include "app/sign_out.hpp"
#include "auth/login.hpp"
#include "flickr/hosts.hpp"
#include "flickr/relay_client.hpp"
#include "keychain/session.hpp"
#include "platform/credentials.hpp"
#include "platform/events.hpp"
#include "platform/http_curl.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/programs.hpp"
#include "platform/runtime.hpp"
#include "platform/sleeper.hpp"

namespace tessary::app {

// What a transport hands in; build_app wires the rest the same way for every transport.
struct Wiring {
  platform::ConfigDir config;
  std::string service_url;  // trailing slashes are dropped from the three addresses; "": none
  std::string site_url;     // Tessary web site
  std::string update_url;   // update endpoint
  // Base address of Flickr's static media paths (covers, buddy icons); empty for Flickr's hosts.
  std::string media_url = std::string(flickr::hosts::kMediaBase);
  platform::CredentialStore& credentials;
  platform::Opener& opener;
  platform::EventSink& events;
  platform::Runtime& runtime;
  platform::Sleeper& sleeper;
  // Ends the process with status 0 (the transport decides how).
  std::function<void()> quit;
  // The running executable's path, when known.
  std::function<std::optional<std::filesystem::path>()> executable_path = platform::executable_path;
  platform::HttpSettings http = {};
  // The relay the application serves itself with the person's own key; none: no own key. The
  // commands reach it through `own_key`, which a sign-out or a new key changes.
  LocalRelay* relay = nullptr;
};

// The application handle: what its transport handed in (addresses without trailing slashes) and
// what build_app made from it, shared by every command.
struct App : Wiring {
  // The one client of the Tessary service, shared by every command and task.
  std::shared_ptr<flickr::RelayClient> service;
  // The same slot object the client holds: a change through one is seen through the other.
  keychain::SharedSlot session;
  // Cancellation flag of the running backup.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The own key and the in-process relay.
  std::shared_ptr<OwnKeyState> own_key;
  // A sign-out in another process of the person, asked by the service client before each request;
  // none when the configuration folder is not known.
  std::shared_ptr<SignOutWatch> sign_out_watch;
  // How long a sign-in waits for the browser to come back.
  std::chrono::milliseconds login_wait = auth::kDefaultWaitLimit;
  // "Back up automatically": where the systemd user units go, and how systemctl is run.
  Result<std::filesystem::path> unit_dir = err("no unit folder");
  platform::ProgramRunner run_program = platform::run_program;
};

// Where the schedule's units go and how systemctl is run, for this application.
ScheduleEnv schedule_env(const App& a);

// Builds the one HTTP client, the empty session slot, the service client over both (speaking to
// the hosted service; serve_kept_key turns it to the relay), the cancellation flag and the App.
// The client shares the session with the person's other processes through the configuration
// folder: renewals hold `session.lock` there, and the sign-out marker is watched.
// The error is "failed to build HTTP client".
Result<App> build_app(Wiring wiring);

}  // namespace tessary::app
