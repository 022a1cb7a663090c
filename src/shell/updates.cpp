/*
 * Both calls ignore their arguments and answer with an error before they return.
 */
#include "shell/updates.hpp"

namespace tessary::shell {

void check_for_update(const Json&, UpdateAnswer answer) {
  answer(err("not implemented yet"));
}

void install_update(const Json&, UpdateAnswer answer) {
  answer(err("not implemented yet"));
}

}  // namespace tessary::shell
