#pragma once
// The system's service for opening a folder or a web address in its default application.

#include <string>

#include "util/result.hpp"

namespace tessary::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a path or an address without waiting for the application. The target is always handed
  // over as one argument and never interpreted by a shell. The error is the service's description.
  virtual Status open(const std::string& target) = 0;
  // Opens a local path, never taken for an address even when it looks like one ("a:b").
  virtual Status open_path(const std::string& path) { return open(path); }
};

}  // namespace tessary::platform
