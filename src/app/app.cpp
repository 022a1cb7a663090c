#include "app/app.hpp"

namespace tessary::app {

AppState make_state(const AppParts& parts) {
  auto slot = std::make_shared<store::SessionSlot>();
  auto client = std::make_shared<flickr::Flickr>(parts.service_url, parts.http, slot,
                                                 parts.credentials, parts.sleeper);
  return AppState{client, slot, std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace tessary::app
