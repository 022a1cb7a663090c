/*
 * Words the rejections of a command's arguments. The constructor gives the fields reader a
 * callback that words each problem through rejection, and invalid uses the same function for
 * problems the caller finds.
 */
#include "util/args.hpp"

namespace tessary {
namespace {

std::string rejection(const std::string& command, std::string_view name, std::string_view why) {
  return "invalid args `" + std::string(name) + "` for command `" + command +
         "`: " + std::string(why);
}

}  // namespace

Args::Args(std::string command, const Json& args)
    : command_(std::move(command)), fields_(args, [cmd = command_](const jsonu::FieldProblem& p) {
        switch (p.kind) {
          case jsonu::FieldProblem::Kind::kMissing:
            // For `id` of command `open` this gives: invalid args `id` for command `open`: missing
            // required key id.
            return rejection(cmd, p.name, "missing required key " + std::string(p.name));
          case jsonu::FieldProblem::Kind::kWrongType:
            return rejection(
                cmd, p.name,
                "expected " + std::string(p.expected) + ", got " + jsonu::dump_compact(*p.value));
          case jsonu::FieldProblem::Kind::kInvalid:
            break;
        }
        return rejection(cmd, p.name, p.detail);
      }) {}

Error Args::invalid(const std::string& name, const std::string& why) const {
  return err(rejection(command_, name, why));
}

}  // namespace tessary
