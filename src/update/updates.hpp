#pragma once
// The update service's two calls as the page makes them (shell.update.check and install), shared
// by the window and tessary-headless so both answer alike.

#include <functional>
#include <memory>
#include <string>

#include "update/update_service.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::update {

// Receives the answer; may be called from any thread, exactly once.
using UpdateAnswer = std::function<void(Result<OrderedJson>)>;

// The settings this build was made with: its update endpoint (unless `base_url` names another),
// its release-signing key, its version and this platform. `replace_running` names the running
// executable as the file an install replaces; without it nothing can be installed.
UpdateSettings build_update_settings(std::string base_url, bool replace_running);

class Updates {
 public:
  explicit Updates(UpdateSettings settings);

  // Both wait on the network, so they run on a thread of their own and answer from there:
  // null (no newer release) or {version, notes, pub_date}; install answers null once the new
  // executable is in place.
  void check(UpdateAnswer answer) const;
  void install(UpdateAnswer answer) const;

 private:
  std::shared_ptr<UpdateService> service_;
};

}  // namespace tessary::update
