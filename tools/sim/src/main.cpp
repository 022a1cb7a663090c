// tessary-sim: runs the simulated outside world until SIGINT or SIGTERM.
#include <iostream>
#include <stdexcept>

#include "options.hpp"
#include "server.hpp"
#include "util/stop_signals.hpp"

// Exit codes: 2 for bad options, 1 for a failed bind or an exception, 0 for help or a normal stop.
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
  // Comes before the server is built, since new threads inherit their creator's signal mask.
  const sigset_t sigs = tessary::stop_signals::block();
  try {
    SimServer server(opts);
    if (server.bind() < 0) {
      std::cerr << "tessary-sim: cannot listen on 127.0.0.1:" << opts.port << "\n";
      return 1;
    }
    tessary::stop_signals::stop_on(sigs, [&server] { server.stop(); });
    // Printed only once bind has succeeded, and flushed at once.
    std::cout << server.base() << std::endl;
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "tessary-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
