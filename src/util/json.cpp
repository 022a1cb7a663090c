/*
 * Looks up values in parsed JSON and checks their types before converting them. The free functions
 * answer nothing or a fallback on a mismatch, while Fields turns one into an error. Its readers
 * share one path: find locates the member, the reader tests its type, and problem passes what is
 * wrong to the wording the format supplied.
 */
#include "util/json.hpp"

namespace tessary::jsonu {

const Json* at(const Json& doc, std::string_view pointer) {
  try {
    // Building the pointer throws when its syntax is wrong, such as "a/b" without the leading
    // slash; the catch below turns that into nullptr. An empty pointer means the whole document.
    Json::json_pointer ptr{std::string(pointer)};
    if (!doc.contains(ptr)) return nullptr;
    return &doc.at(ptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::string> str(const Json& doc, std::string_view pointer) {
  const Json* v = at(doc, pointer);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string str_or(const Json& doc, std::string_view pointer, std::string fallback) {
  auto s = str(doc, pointer);
  return s ? *s : std::move(fallback);
}

const Json* member(const Json& obj, const std::string& name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> member_str(const Json& obj, const std::string& name) {
  const Json* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<Json> parse(std::string_view text) {
  try {
    // The text must hold exactly one JSON value: empty input or anything but white space after the
    // value is an error.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

std::string dump_compact(const OrderedJson& j) {
  // An indent of -1 keeps everything on one line, and false writes non-ASCII characters as they
  // are. The replace handler puts U+FFFD where the default one would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string field_wording(const FieldProblem& p) {
  switch (p.kind) {
    case FieldProblem::Kind::kMissing:
      return "missing field `" + std::string(p.name) + "`";
    case FieldProblem::Kind::kWrongType:
      return "invalid type for field `" + std::string(p.name) + "`";
    case FieldProblem::Kind::kInvalid:
      break;
  }
  // Nested records chain their wordings, outermost first: in `album`: missing field `id`.
  return "in `" + std::string(p.name) + "`: " + std::string(p.detail);
}

const Json* Fields::find(std::string_view name) const {
  if (!record_.is_object()) return nullptr;
  auto it = record_.find(name);
  return it == record_.end() ? nullptr : &*it;
}

Error Fields::problem(FieldProblem::Kind kind, std::string_view name, std::string_view expected,
                      const Json* value, std::string_view detail) const {
  // The wording runs before this returns, so the views in the problem need to last only for this
  // call.
  return err(wording_(FieldProblem{kind, name, expected, value, detail}));
}

Result<std::string> Fields::string(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return problem(FieldProblem::Kind::kMissing, name);
  if (!v->is_string()) return problem(FieldProblem::Kind::kWrongType, name, "a string", v);
  return v->get<std::string>();
}

Result<bool> Fields::boolean(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return problem(FieldProblem::Kind::kMissing, name);
  if (!v->is_boolean()) return problem(FieldProblem::Kind::kWrongType, name, "a boolean", v);
  return v->get<bool>();
}

Result<uint64_t> Fields::u64(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr) return problem(FieldProblem::Kind::kMissing, name);
  // The parser stores whole numbers from 0 up as unsigned; the signed branch below takes values
  // built in code from a signed integer. 5.0 is a float and is refused.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0)
    return static_cast<uint64_t>(v->get<int64_t>());
  return problem(FieldProblem::Kind::kWrongType, name, "an unsigned 64-bit integer", v);
}

Result<std::string> Fields::string_or(std::string_view name, std::string fallback) const {
  const Json* v = find(name);
  // Only an absent member gets the fallback; an explicit null is a wrong type here, unlike in the
  // nullable readers.
  if (v == nullptr) return fallback;
  if (!v->is_string()) return problem(FieldProblem::Kind::kWrongType, name, "a string", v);
  return v->get<std::string>();
}

Result<bool> Fields::boolean_or(std::string_view name, bool fallback) const {
  const Json* v = find(name);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return problem(FieldProblem::Kind::kWrongType, name, "a boolean", v);
  return v->get<bool>();
}

Result<std::optional<std::string>> Fields::nullable_string(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return problem(FieldProblem::Kind::kWrongType, name, "a string or null", v);
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<uint32_t>> Fields::nullable_u32(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<uint32_t>{};
  if (v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>{static_cast<uint32_t>(v->get<uint64_t>())};
  // is_number_integer also holds for unsigned values, so one refused above is tested again:
  // 4294967296 is still over the limit, and 2^64-1 converts to -1 and fails the sign test.
  if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX)
    return std::optional<uint32_t>{static_cast<uint32_t>(v->get<int64_t>())};
  return problem(FieldProblem::Kind::kWrongType, name, "an unsigned 32-bit integer or null", v);
}

Result<std::optional<int64_t>> Fields::nullable_i64(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>{};
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return std::optional<int64_t>{static_cast<int64_t>(v->get<uint64_t>())};
  // The second test keeps out unsigned values too large for the branch above; without it 2^63
  // would come back as a negative number.
  if (v->is_number_integer() && !v->is_number_unsigned())
    return std::optional<int64_t>{v->get<int64_t>()};
  return problem(FieldProblem::Kind::kWrongType, name, "a 64-bit integer or null", v);
}

// Passed to Fields::list, its error becomes the detail of the list's problem: in `tags`: expected
// a string.
Result<std::string> string_value(const Json& j) {
  if (!j.is_string()) return err("expected a string");
  return j.get<std::string>();
}

}  // namespace tessary::jsonu
