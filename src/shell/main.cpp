// tessary: the desktop application.

#include "shell/run.hpp"

int main() {
  return tessary::shell::run();
}
