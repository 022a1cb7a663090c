#pragma once
// Reading outside JSON with JSON Pointer paths: a missing or mistyped value gives the caller's
// default, never an exception.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tessary {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace jsonu {

// The value at an RFC 6901 pointer, or nullptr when the pointer is malformed or missing.
const Json* at(const Json& doc, std::string_view pointer);

// The string at a pointer, or nothing when it is missing or not a string.
std::optional<std::string> str(const Json& doc, std::string_view pointer);
std::string str_or(const Json& doc, std::string_view pointer, std::string fallback = {});

// A member of an object, by name (no pointer escaping), or nullptr.
const Json* member(const Json& obj, const std::string& name);
std::optional<std::string> member_str(const Json& obj, const std::string& name);

// Parses text; the error is the parser's description.
Result<Json> parse(std::string_view text);

// Compact and pretty (two-space) serialisations that never throw: invalid UTF-8 is replaced.
std::string dump_compact(const OrderedJson& j);
std::string dump_pretty(const OrderedJson& j);
std::string dump_compact(const Json& j);

// ---- Records ----
// Reading a record (an object read into a struct) with exactly the tolerance its format allows:
// required members, members that may be left out or null, defaults; unknown members are ignored.

// One member a record's reader could not take.
struct FieldProblem {
  enum class Kind { kMissing, kWrongType, kInvalid };
  Kind kind;
  std::string_view name;
  std::string_view expected;  // kWrongType: what the member should be ("a string", "a list")
  const Json* value;          // the member as found; nullptr when missing
  std::string_view detail;    // kInvalid: what the member's own reader found wrong inside it
};

// How a format words its problems: one wording serves every member of the format.
using Wording = std::function<std::string(const FieldProblem&)>;

// The stored records' wording: "missing field `name`", "invalid type for field `name`" and
// "in `name`: " followed by what is wrong inside the member.
std::string field_wording(const FieldProblem& p);

class Fields {
 public:
  // Reads `record` in place: it must outlive the reader. When it is not an object every member
  // counts as missing; formats that word that case themselves check it first.
  explicit Fields(const Json& record, Wording wording = field_wording)
      : record_(record), wording_(std::move(wording)) {}

  // Required members.
  Result<std::string> string(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<uint64_t> u64(std::string_view name) const;  // a whole number from 0 up
  // A member that may be left out (then `fallback`) but, when present, has the type.
  Result<std::string> string_or(std::string_view name, std::string fallback) const;
  Result<bool> boolean_or(std::string_view name, bool fallback) const;
  // Members that may be left out or null (then nothing).
  Result<std::optional<std::string>> nullable_string(std::string_view name) const;
  Result<std::optional<uint32_t>> nullable_u32(std::string_view name) const;
  Result<std::optional<int64_t>> nullable_i64(std::string_view name) const;

  // A required member read by a reader of its own (a nested record, a list in a form of its own);
  // the reader's error becomes the detail of a kInvalid problem.
  template <class T>
  Result<T> record(std::string_view name,
                   const std::function<Result<T>(const Json&)>& reader) const {
    const Json* v = find(name);
    if (v == nullptr) return problem(FieldProblem::Kind::kMissing, name);
    auto r = reader(*v);
    if (!r) return problem(FieldProblem::Kind::kInvalid, name, {}, v, r.error());
    return std::move(r).value();
  }

  // A list whose every element is read by `reader`; left out, it is empty unless `required`.
  template <class T>
  Result<std::vector<T>> list(std::string_view name,
                              const std::function<Result<T>(const Json&)>& reader,
                              bool required) const {
    const Json* v = find(name);
    if (v == nullptr) {
      if (required) return problem(FieldProblem::Kind::kMissing, name);
      return std::vector<T>{};
    }
    if (!v->is_array()) return problem(FieldProblem::Kind::kWrongType, name, "a list", v);
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      auto r = reader(e);
      if (!r) return problem(FieldProblem::Kind::kInvalid, name, {}, v, r.error());
      out.push_back(std::move(r).value());
    }
    return out;
  }

  // The member, or nullptr when it is left out.
  const Json* find(std::string_view name) const;
  Error problem(FieldProblem::Kind kind, std::string_view name, std::string_view expected = {},
                const Json* value = nullptr, std::string_view detail = {}) const;

 private:
  const Json& record_;
  Wording wording_;
};

// An element reader for lists of strings.
Result<std::string> string_value(const Json& j);

}  // namespace jsonu
}  // namespace tessary
