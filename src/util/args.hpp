#pragma once
// Strict decoding of a command's named arguments (the page's commands, the shell services),
// before any of their code runs. A rejection names the command and the argument.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary {

class Args {
 public:
  Args(std::string command, const Json& args);

  Result<std::string> string(const std::string& name) const { return fields_.string(name); }
  // Null or absent give nothing.
  Result<std::optional<std::string>> optional_string(const std::string& name) const {
    return fields_.nullable_string(name);
  }
  Result<std::optional<uint32_t>> optional_u32(const std::string& name) const {
    return fields_.nullable_u32(name);
  }
  // A record read by `reader`, whose error describes what is wrong inside it.
  template <class T>
  Result<T> record(const std::string& name,
                   const std::function<Result<T>(const Json&)>& reader) const {
    return fields_.record<T>(name, reader);
  }

  // A rejection of the argument `name` for a reason the caller words.
  Error invalid(const std::string& name, const std::string& why) const;

 private:
  std::string command_;
  jsonu::Fields fields_;
};

}  // namespace tessary
