#include "shell/context.hpp"

namespace tessary::shell {

ShellContext build_context(const PageAssets& page, std::vector<std::string> permitted_calls) {
  ShellContext context;
  context.page = &page;
  context.permitted_calls = std::move(permitted_calls);
  return context;
}

}  // namespace tessary::shell
