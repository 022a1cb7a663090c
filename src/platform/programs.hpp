#pragma once
// Runs a program and waits for it: an argument vector, never a shell.

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tessary::platform {

struct ProgramOutcome {
  int status = -1;  // the exit status; -1 when the program ended by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up in PATH) with `argv`, in the caller's environment, and waits for it to
// end. The error says why it could not be started.
Result<ProgramOutcome> run_program(const std::vector<std::string>& argv);

using ProgramRunner = std::function<Result<ProgramOutcome>(const std::vector<std::string>&)>;

}  // namespace tessary::platform
