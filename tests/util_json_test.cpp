// The record reader: which values each kind of member takes, and how a format words the rest.

#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace tessary;
using jsonu::Fields;

namespace {

// Reads member "m" of `record` with one getter and renders the outcome as text.
std::string outcome(const std::string& getter, const Json& record) {
  // No format is passed here, so the reader's own wording appears in the expected texts, such as
  // "missing field `m`".
  Fields f(record);
  // The "error: " in front tells a failed read from a value, and `render` is called only when
  // there is a value to take.
  auto show = [](const auto& r, auto render) { return r ? render(*r) : "error: " + r.error(); };
  // An empty optional gives "none". A held value goes through dump, so the string x reads `some
  // "x"` with its quotes and the number 0 reads "some 0".
  auto opt = [](const auto& o) { return o ? "some " + Json(*o).dump() : std::string("none"); };
  if (getter == "string") return show(f.string("m"), [](const auto& v) { return Json(v).dump(); });
  if (getter == "boolean")
    return show(f.boolean("m"), [](bool v) { return std::string(v ? "true" : "false"); });
  if (getter == "boolean_or")
    return show(f.boolean_or("m", true), [](bool v) { return std::string(v ? "true" : "false"); });
  if (getter == "u64") return show(f.u64("m"), [](uint64_t v) { return std::to_string(v); });
  if (getter == "string_or")
    return show(f.string_or("m", "dflt"), [](const auto& v) { return Json(v).dump(); });
  if (getter == "nullable_string") return show(f.nullable_string("m"), opt);
  if (getter == "nullable_u32") return show(f.nullable_u32("m"), opt);
  if (getter == "nullable_i64") return show(f.nullable_i64("m"), opt);
  // The last argument says whether the member must be there: with false an absent "m" reads as [],
  // with true it is an error.
  if (getter == "list")
    return show(f.list<std::string>("m", jsonu::string_value, false),
                [](const auto& v) { return Json(v).dump(); });
  if (getter == "required list")
    return show(f.list<std::string>("m", jsonu::string_value, true),
                [](const auto& v) { return Json(v).dump(); });
  // No row expects this text, so a mistyped getter name fails its row instead of passing.
  return "unknown getter";
}

TEST(Fields, EachKindOfMemberTakesExactlyItsValues) {
  const Json absent = Json::object();
  auto with = [](Json v) { return Json{{"m", std::move(v)}, {"other", 1}}; };
  struct Case {
    std::string getter;
    Json record;
    std::string expected;
  };
  // Rows sit on the edges of the ranges: 4294967295 is the last value a u32 holds and 4294967296
  // is refused, as 9223372036854775808 is for an i64. A float is refused even when it is whole,
  // like 2.0. The default of an "_or" getter stands in for an absent member only, so null is an
  // error there, while the nullable getters read both as none. A bad list item is worded by the
  // item reader, after the name of the list.
  const std::vector<Case> cases = {
      {"string", with("x"), R"("x")"},
      {"string", absent, "error: missing field `m`"},
      {"string", with(nullptr), "error: invalid type for field `m`"},
      {"string", with(1), "error: invalid type for field `m`"},
      {"string", Json::array(), "error: missing field `m`"},
      {"boolean", with(false), "false"},
      {"boolean", with(0), "error: invalid type for field `m`"},
      {"boolean_or", absent, "true"},
      {"boolean_or", with(false), "false"},
      {"boolean_or", with(nullptr), "error: invalid type for field `m`"},
      {"u64", with(0), "0"},
      {"u64", with(18446744073709551615ULL), "18446744073709551615"},
      {"u64", with(-1), "error: invalid type for field `m`"},
      {"u64", with(2.0), "error: invalid type for field `m`"},
      {"u64", absent, "error: missing field `m`"},
      {"string_or", absent, R"("dflt")"},
      {"string_or", with(""), R"("")"},
      {"string_or", with(nullptr), "error: invalid type for field `m`"},
      {"nullable_string", absent, "none"},
      {"nullable_string", with(nullptr), "none"},
      {"nullable_string", with("x"), R"(some "x")"},
      {"nullable_string", with(true), "error: invalid type for field `m`"},
      {"nullable_u32", with(0), "some 0"},
      {"nullable_u32", with(4294967295ULL), "some 4294967295"},
      {"nullable_u32", with(4294967296ULL), "error: invalid type for field `m`"},
      {"nullable_u32", with(-1), "error: invalid type for field `m`"},
      {"nullable_u32", with(1.0), "error: invalid type for field `m`"},
      {"nullable_u32", with(nullptr), "none"},
      {"nullable_i64", with(-5), "some -5"},
      {"nullable_i64", with(9223372036854775807ULL), "some 9223372036854775807"},
      {"nullable_i64", with(9223372036854775808ULL), "error: invalid type for field `m`"},
      {"nullable_i64", with("1"), "error: invalid type for field `m`"},
      {"list", absent, "[]"},
      {"list", with(Json::array({"a", "b"})), R"(["a","b"])"},
      {"list", with(Json::object()), "error: invalid type for field `m`"},
      {"list", with(Json::array({"a", 2})), "error: in `m`: expected a string"},
      {"required list", absent, "error: missing field `m`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.getter, c.record), c.expected) << c.getter << " " << c.record.dump();
}

TEST(Fields, AFormatWordsEveryProblemItsOwnWay) {
  const Json record = {{"n", 5}, {"r", Json::object()}};
  Fields f(record, [](const jsonu::FieldProblem& p) {
    // The pointer is null when the member is absent, so it is tested before the dump, and "-"
    // marks that case.
    std::string got = p.value != nullptr ? p.value->dump() : "-";
    return std::string(p.name) + "|" + std::string(p.expected) + "|" + got + "|" +
           std::string(p.detail);
  });
  // An absent member brings its name alone: no expected kind, no value and no detail.
  EXPECT_EQ(f.string("gone").error(), "gone||-|");
  EXPECT_EQ(f.nullable_string("n").error(), "n|a string or null|5|");
  // This reader fails on whatever it is handed, so the text "inner" can only have come through it.
  std::function<Result<int>(const Json&)> reader = [](const Json&) -> Result<int> {
    return err("inner");
  };
  // The member is an object, so the reader does run. Its error arrives as the detail, and the
  // expected kind stays empty.
  EXPECT_EQ(f.record<int>("r", reader).error(), "r||{}|inner");
}

}  // namespace
