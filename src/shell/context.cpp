/*
 * Joins the default window settings to a borrowed page, which must outlive them.
 */
#include "shell/context.hpp"

namespace tessary::shell {

ShellContext build_context(const page::PageAssets& page) {
  ShellContext context;
  context.page = &page;
  return context;
}

}  // namespace tessary::shell
