/*
 * Runs a callable directly if the calling thread owns the default main context, else queues a heap
 * copy that GLib deletes along with its source.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

namespace tessary::shell {

void run_on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessary::shell
