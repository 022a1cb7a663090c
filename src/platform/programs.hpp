#pragma once
// Runs a program and waits for it: an argument vector, never a shell.

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tessary::platform {

// Sets `name` in this process's environment for the libraries it loads, unless it is set
// already (the person's value is kept). Programs this process starts do not inherit a value set
// here. Call it before any thread starts: the environment is not safe to change later.
void set_own_environment(const char* name, const char* value);

// The variables set_own_environment set, for a launcher that takes names to leave out.
const std::vector<std::string>& own_environment();

// This process's environment without the variables set_own_environment set, for a program it
// starts. Free with g_strfreev.
char** child_environment();

struct ProgramOutcome {
  int status = -1;  // the exit status; -1 when the program ended by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up in PATH) with `argv`, in the caller's environment (see
// child_environment), and waits for it to end. The error says why it could not be started.
Result<ProgramOutcome> run_program(const std::vector<std::string>& argv);

using ProgramRunner = std::function<Result<ProgramOutcome>(const std::vector<std::string>&)>;

// Starts argv[0] (an absolute path, or looked up in PATH) with `argv` and does not wait: the
// program lives on after this process ends. Inside a systemd service it starts in a scope of its
// own (systemd-run --user --scope), since the end of the service ends every process it started.
// The error says why it could not be started.
Status start_program(const std::vector<std::string>& argv);

using ProgramStarter = std::function<Status(const std::vector<std::string>&)>;

}  // namespace tessary::platform
