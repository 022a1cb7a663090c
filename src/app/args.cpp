/*
 * Reads a command's named arguments out of its JSON object without converting between types: a
 * number is refused where a string is asked for. Each reader looks the name up first, then checks
 * the type, and builds its error through `missing` or `invalid`.
 */
#include "app/args.hpp"

namespace tessary::app {

const Json* Args::find(const std::string& name) const {
  return jsonu::member(args_, name);
}

Error Args::missing(const std::string& name) const {
  return err("invalid args `" + name + "` for command `" + command_ + "`: missing required key " +
             name);
}

Error Args::invalid(const std::string& name, const std::string& why) const {
  return err("invalid args `" + name + "` for command `" + command_ + "`: " + why);
}

// A null counts as present here, so it is refused as a wrong type, not as a missing key.
Result<std::string> Args::string(const std::string& name) const {
  const Json* v = find(name);
  if (v == nullptr) return missing(name);
  if (!v->is_string()) return invalid(name, "expected a string, got " + jsonu::dump_compact(*v));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(const std::string& name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return invalid(name, "expected a string or null, got " + jsonu::dump_compact(*v));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<uint32_t>> Args::optional_u32(const std::string& name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<uint32_t>{};
  // The bound is checked on 64 bits before narrowing: 4294967296 is refused and does not wrap to
  // 0.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>{static_cast<uint32_t>(v->get<uint64_t>())};
  // Takes non-negative values stored as signed. Unsigned values over the bound arrive here too and
  // fail again; 5.0 passes neither test.
  if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>{static_cast<uint32_t>(v->get<int64_t>())};
  return invalid(name,
                 "expected an unsigned 32-bit integer or null, got " + jsonu::dump_compact(*v));
}

}  // namespace tessary::app
