#pragma once
// The command table: one entry point for every transport. A call is decoded strictly against the
// table before any command code runs; immediate commands then answer inside the call, task
// commands on the runtime.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::app {

enum class CommandKind { kImmediate, kTask };

// A decoded call, ready to run.
using Thunk = std::function<Result<OrderedJson>()>;

struct Command {
  CommandKind kind;
  // Decodes the named arguments; the error is the rejection message.
  std::function<Result<Thunk>(const Json& args)> bind;
};

class CommandTable {
 public:
  explicit CommandTable(App& app);

  using Done = std::function<void(Result<OrderedJson>)>;

  // Decodes and starts a call. A rejected call (unknown name, arguments that do not decode) answers
  // the rejection and nothing runs. Otherwise `done` receives the command's answer: before invoke
  // returns for an immediate command, later on a runtime thread for a task command.
  Status invoke(const std::string& name, const Json& args, Done done);

  bool contains(const std::string& name) const { return commands_.count(name) != 0; }
  std::vector<std::string> names() const;

 private:
  void add(const std::string& name, CommandKind kind,
           std::function<Result<Thunk>(const Json&)> bind);
  App& app_;
  std::map<std::string, Command> commands_;
};

}  // namespace tessary::app
