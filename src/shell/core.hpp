#pragma once
// What the window and `tessary backup` both stand on: the keychain, the runtime, the opener, the
// relay with the person's own key, and the App wired from them with the run's options. The
// members live as long as the App that refers to them.

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"
#include "platform/sleeper.hpp"
#include "relay/in_process.hpp"
#include "shell/run.hpp"

namespace tessary::shell {

struct CoreParts {
  explicit CoreParts(const RunOptions& options);
  platform::SecretServiceStore credentials;
  platform::RealSleeper sleeper;
  platform::Runtime runtime;
  std::unique_ptr<platform::Opener> opener;
  relay::InProcessRelay relay;
};

// build_app with the options' addresses, then the kept own key served. The error is
// build_app's.
Result<app::App> build_core_app(const RunOptions& options, CoreParts& parts,
                                platform::EventSink& events, std::function<void()> quit);

}  // namespace tessary::shell
