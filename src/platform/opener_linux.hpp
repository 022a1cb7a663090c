#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/opener.hpp"

namespace tessary::platform {

// Opens through GIO's default-application lookup (the desktop's file manager and browser). An
// address GIO knows no handler for goes to `fallback` (xdg-open: some systems name their browser
// only in its own configuration), which counts as having opened it unless it ends with a failure
// within `fallback_wait`.
class GioOpener final : public Opener {
 public:
  explicit GioOpener(std::string fallback = "xdg-open",
                     std::chrono::milliseconds fallback_wait = std::chrono::milliseconds(1500))
      : fallback_(std::move(fallback)), fallback_wait_(fallback_wait) {}
  Status open(const std::string& target) override;
  Status open_path(const std::string& path) override;

 private:
  std::string fallback_;
  std::chrono::milliseconds fallback_wait_;
};

// Runs one program with the target as its single argument, without a shell, and does not wait
// for it. Used by automation in place of the desktop's service.
class ProgramOpener final : public Opener {
 public:
  explicit ProgramOpener(std::string program) : program_(std::move(program)) {}
  Status open(const std::string& target) override;

 private:
  std::string program_;
};

// The desktop's opener, or with a program named (a test's own, from --open-with) that program.
std::unique_ptr<Opener> make_opener(const std::string& program);

}  // namespace tessary::platform
