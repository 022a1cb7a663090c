#pragma once
// The command table: one entry point for every transport. A call is decoded strictly against the
// table before any command code runs; immediate commands then answer inside the call, task
// commands on the runtime.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "util/args.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::app {

enum class CommandKind { kImmediate, kTask };

// A decoded call, ready to run.
using Thunk = std::function<Result<OrderedJson>()>;

// Every command is one function of this form: it decodes its arguments (the error is the
// rejection message) and answers the call to run. It runs on the caller's thread.
using Handler = Result<Thunk> (*)(App& app, const Args& args);

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  Handler handler;
};

class CommandTable {
 public:
  explicit CommandTable(App& app) : app_(app), rows_(rows()) {}
  // A table of other rows, for tests that need a command of their own (one that throws).
  CommandTable(App& app, std::span<const CommandRow> rows) : app_(app), rows_(rows) {}

  using Done = std::function<void(Result<OrderedJson>)>;

  // Decodes and starts a call. A rejected call (unknown name, arguments that do not decode) answers
  // the rejection and nothing runs. Otherwise `done` receives the command's answer: before invoke
  // returns for an immediate command, later on a runtime thread for a task command.
  Status invoke(const std::string& name, const Json& args, Done done);

  // Every command, one row each.
  static std::span<const CommandRow> rows();

 private:
  App& app_;
  std::span<const CommandRow> rows_;
};

}  // namespace tessary::app
