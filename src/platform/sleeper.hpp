#pragma once

#include <chrono>

namespace tessary::platform {

// Waits go through this, so tests can check back-off waits without sleeping.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace tessary::platform
