#pragma once
// Strict decoding of a command's named arguments, before any command code runs. A rejection names
// the command and the argument.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::app {

class Args {
 public:
  Args(std::string command, const Json& args) : command_(std::move(command)), args_(args) {}

  Result<std::string> string(const std::string& name) const;
  // Null or absent give nothing.
  Result<std::optional<std::string>> optional_string(const std::string& name) const;
  Result<std::optional<uint32_t>> optional_u32(const std::string& name) const;
  // A record read by `reader`, whose error describes what is wrong inside it.
  template <class T>
  Result<T> record(const std::string& name,
                   const std::function<Result<T>(const Json&)>& reader) const {
    const Json* v = find(name);
    if (v == nullptr) return missing(name);
    auto r = reader(*v);
    if (!r) return invalid(name, r.error());
    return std::move(r).value();
  }

  Error missing(const std::string& name) const;
  Error invalid(const std::string& name, const std::string& why) const;

 private:
  const Json* find(const std::string& name) const;
  std::string command_;
  const Json& args_;
};

}  // namespace tessary::app
