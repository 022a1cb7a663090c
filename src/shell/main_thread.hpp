#pragma once

#include <functional>

namespace tessary::shell {

// Runs `fn` on the GTK main thread: at once when called there (inside the loop's dispatch),
// otherwise queued behind what is already queued. Unlike g_main_context_invoke, it never runs
// `fn` on the calling thread just because the main loop is not running at that moment (before
// start-up completes, or while the process ends), so WebKit is touched on one thread only.
void run_on_main(std::function<void()> fn);

}  // namespace tessary::shell
