// The loopback HTTP server that plays every outside party at once.
#pragma once

#include <memory>
#include <string>

#include "options.hpp"

namespace tessary::sim {

class SimServer {
 public:
  explicit SimServer(const Options& opts);  // throws std::invalid_argument on bad options
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds 127.0.0.1 on the configured port (0: any free one); the port, or -1.
  int bind();
  // Serves until stop(); returns at once when bind() failed.
  void run();
  // Safe from any thread, also from a signal-waiting one.
  void stop();
  std::string base() const;
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::sim
