// tessary-sim: runs the simulated outside world until SIGINT or SIGTERM.
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "options.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  using namespace tessary::sim;
  Options opts;
  if (auto err = parse_options(std::vector<std::string>(argv + 1, argv + argc), opts)) {
    std::cerr << "tessary-sim: " << *err << "\n";
    return 2;
  }
  if (opts.help) {
    std::cout << help_text();
    return 0;
  }
  // Signals are taken by one waiting thread; every other thread inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    SimServer server(opts);
    if (server.bind() < 0) {
      std::cerr << "tessary-sim: cannot listen on 127.0.0.1:" << opts.port << "\n";
      return 1;
    }
    std::thread waiter([&server, sigs] {
      int sig = 0;
      sigwait(&sigs, &sig);
      server.stop();
    });
    waiter.detach();
    std::cout << server.base() << std::endl;
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "tessary-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
