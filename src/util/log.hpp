#pragma once
// One line on standard error for a failure the program goes on without (a report, a manifest, a
// credits file that could not be written). Safe from any thread. Never pass a secret: the line
// is for whoever reads the terminal or a log collector.

#include <string_view>

#include "util/result.hpp"

namespace tessary::logu {

// Writes "[area] text" and a line end in one write, so lines of two threads never interleave.
void line(std::string_view area, std::string_view text);

// Writes "[area] what: error".
void failed(std::string_view area, std::string_view what, std::string_view error);

// When `r` failed, writes "[area] what: <its error>".
template <class T>
void if_failed(const Result<T>& r, std::string_view area, std::string_view what) {
  if (!r) failed(area, what, r.error());
}

}  // namespace tessary::logu
