#pragma once

#include <string>

#include "util/json.hpp"

namespace tessary::platform {

// Delivers core events ("download://progress", "login://address") to every window or listener.
// Called from any thread; failures are the sink's own business.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const OrderedJson& payload) = 0;
};

}  // namespace tessary::platform
