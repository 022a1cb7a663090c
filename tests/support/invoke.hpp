#pragma once
// Calls a command of a CommandTable and waits for its answer, as a transport would.

#include <future>
#include <string>

#include "app/commands.hpp"

namespace tessary::testing {

struct Answer {
  bool rejected = false;
  std::string rejection;
  bool ok = false;
  OrderedJson value;
  std::string error;
};

inline Answer invoke(app::CommandTable& table, const std::string& name,
                     const Json& args = Json::object()) {
  std::promise<Result<OrderedJson>> promise;
  auto future = promise.get_future();
  auto started = table.invoke(
      name, args, [&promise](Result<OrderedJson> r) { promise.set_value(std::move(r)); });
  Answer a;
  if (!started) {
    a.rejected = true;
    a.rejection = started.error();
    return a;
  }
  auto r = future.get();
  a.ok = r.ok();
  if (r)
    a.value = std::move(r).value();
  else
    a.error = r.error();
  return a;
}

}  // namespace tessary::testing
