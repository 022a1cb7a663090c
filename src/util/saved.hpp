#pragma once
// The small JSON records the application keeps between runs (settings, the last plan, the pending
// job, an automatic run's outcome…): each is read in three steps (the file, its JSON, the record
// inside) and written whole into place. Every record goes through these two helpers; what a
// caller makes of a failure (an error of its own wording, or the record's default) stays its own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::saved {

// Why a record could not be had, by the step that failed.
struct Failure {
  enum class Step {
    kAbsent,      // nothing at the path
    kUnreadable,  // something there, but not a readable regular file of a record's size
    kNotJson,     // the text is not JSON
    kUndecodable  // JSON, but not the record
  };
  Step step;
  // The system's, the parser's or the record reader's description (for kAbsent, the system's).
  std::string detail;
};

// A record, or why there is none.
template <class T>
class Read {
 public:
  Read(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Read(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT

  explicit operator bool() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Failure& failure() const { return std::get<1>(v_); }
  // The record, or nothing whatever went wrong: for records whose absence and damage mean the
  // same to their reader.
  std::optional<T> or_nothing() && {
    if (v_.index() != 0) return std::nullopt;
    return std::get<0>(std::move(v_));
  }

 private:
  std::variant<T, Failure> v_;
};

// Reads the JSON text at `path` (a link the person made there is followed) up to the parse.
Read<Json> read_json(const std::filesystem::path& path);

// Reads the record at `path` with `decode`, whose error describes what is wrong inside it.
template <class T, class Decode>
Read<T> read(const std::filesystem::path& path, Decode&& decode) {
  auto json = read_json(path);
  if (!json) return json.failure();
  Result<T> record = std::forward<Decode>(decode)(json.value());
  if (!record) return Failure{Failure::Step::kUndecodable, record.error()};
  return std::move(record).value();
}

// How the record's text is laid out: one line, or two-space indents for files people open.
enum class Layout { kCompact, kPretty };

// Writes `record` over `path` in one step (files::write_replace): a reader sees the old record or
// the whole new one. The error is the system's description.
Status write(const std::filesystem::path& path, const OrderedJson& record, Layout layout,
             files::Durability durability);

}  // namespace tessary::saved
