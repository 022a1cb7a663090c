/*
 * Runs the two update calls on detached threads and turns their outcomes into JSON answers. The
 * settings go into one service when the object is built, and each call copies the shared pointer
 * to it into its own thread. What the service throws comes back as an error answer through
 * guarded.
 */
#include "update/updates.hpp"

#include <thread>

#include "build_config.hpp"
#include "platform/paths.hpp"
#include "platform/target.hpp"
#include "util/guard.hpp"

namespace tessary::update {

UpdateSettings build_update_settings(std::string base_url, bool replace_running) {
  UpdateSettings settings;
  settings.base_url = std::move(base_url);
  settings.public_key = build::kUpdatePubkey;
  settings.current_version = build::kVersion;
  if (replace_running) settings.executable = platform::executable_path();
  settings.target_os = std::string(platform::kTargetOs);
  settings.target_arch = std::string(platform::kTargetArch);
  return settings;
}

Updates::Updates(UpdateSettings settings)
    : service_(std::make_shared<UpdateService>(std::move(settings))) {}

void Updates::check(UpdateAnswer answer) const {
  // The thread keeps the service alive until it has answered.
  std::thread([service = service_, answer = std::move(answer)] {
    answer(guarded("update", "the check", [&]() -> Result<OrderedJson> {
      auto offer = service->check();
      if (!offer) return offer.failure();
      // An empty offer is a success without a newer release, so it becomes JSON null; only a
      // failed check takes the error path above.
      return *offer ? offer_json(**offer) : OrderedJson(nullptr);
    }));
  }).detach();
}

void Updates::install(UpdateAnswer answer) const {
  std::thread([service = service_, answer = std::move(answer)] {
    answer(guarded("update", "the install", [&]() -> Result<OrderedJson> {
      auto installed = service->install();
      if (!installed) return installed.failure();
      return OrderedJson(nullptr);
    }));
  }).detach();
}

}  // namespace tessary::update
