#pragma once
// The real command table plus two commands that throw, for the tests that check that an
// exception becomes the call's error on every transport: "explode_now" (immediate, throws inside
// the call) and "explode_later" (a task, throws on the runtime). Tests only: the application's
// table has no such command.

#include <stdexcept>
#include <vector>

#include "app/commands.hpp"

namespace tessary::testing {

inline std::vector<app::CommandRow> commands_with_throwing() {
  std::vector<app::CommandRow> rows(app::CommandTable::rows().begin(),
                                    app::CommandTable::rows().end());
  rows.push_back({"explode_now", app::CommandKind::kImmediate,
                  [](app::App&, const Args&) -> Result<app::Thunk> {
                    return app::Thunk(
                        []() -> Result<OrderedJson> { throw std::runtime_error("boom now"); });
                  }});
  rows.push_back(
      {"explode_later", app::CommandKind::kTask, [](app::App&, const Args&) -> Result<app::Thunk> {
         return app::Thunk([]() -> Result<OrderedJson> { throw std::runtime_error("boom later"); });
       }});
  return rows;
}

}  // namespace tessary::testing
