#pragma once
// How a long-running process of this project stops: SIGINT and SIGTERM are taken by one waiting
// thread, which runs the process's own stop, and a peer that hangs up never ends it through
// SIGPIPE. Header-only, so the service and the simulator use it without the core library.

#include <pthread.h>

#include <csignal>
#include <functional>
#include <thread>
#include <utility>

namespace tessary::stop_signals {

// Call first in main, before any thread starts: blocks SIGINT and SIGTERM in this thread and so
// in every thread started later, and ignores SIGPIPE. Returns the blocked set for stop_on.
inline sigset_t block() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return signals;
}

// Starts a detached thread that waits for one of `signals` and then runs `stop` on that thread.
inline void stop_on(const sigset_t& signals, std::function<void()> stop) {
  std::thread([signals, stop = std::move(stop)] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop();
  }).detach();
}

}  // namespace tessary::stop_signals
