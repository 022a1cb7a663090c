#pragma once
// Reading outside JSON with JSON Pointer paths: a missing or mistyped value gives the caller's
// default, never an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace jsonu
}  // namespace tessary
