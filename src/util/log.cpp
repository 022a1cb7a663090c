#include "util/log.hpp"

#include <cstdio>
#include <string>

namespace tessary::logu {

void line(std::string_view area, std::string_view text) {
  std::string out;
  out.reserve(area.size() + text.size() + 4);
  out += '[';
  out += area;
  out += "] ";
  out += text;
  out += '\n';
  // stdio locks the stream for one call, so a line is never split by another thread's.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void failed(std::string_view area, std::string_view what, std::string_view error) {
  std::string text(what);
  text += ": ";
  text += error;
  line(area, text);
}

}  // namespace tessary::logu
