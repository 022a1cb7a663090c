// Reading HTTP headers: pure functions, safe on any thread.

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/http.hpp"

namespace tessary::platform {
namespace {

constexpr int64_t kLongest = 1'000'000'000;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The month of a three-letter English name (as HTTP dates write it, whatever the locale), 0-11.
int month_of(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() != 3) return -1;
  for (int m = 0; m < 12; ++m) {
    if (header_is(name, kMonths[m])) return m;
  }
  return -1;
}

// Reads the three forms of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", the older
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". The weekday is not checked.
std::optional<std::time_t> http_date(std::string_view value) {
  const std::string v(value);
  int day = 0, year = 0, h = 0, mi = 0, s = 0;
  char mon[4] = {};
  // Whether `format` (ending in %n) reads the whole of `text` into `fields`.
  auto whole = [](const char* text, const char* format, auto... fields) {
    int used = -1;
    return std::sscanf(text, format, fields..., &used) == static_cast<int>(sizeof...(fields)) &&
           used >= 0 && text[used] == '\0';
  };
  bool read = false;
  if (const auto comma = v.find(','); comma != std::string::npos) {
    const char* rest = v.c_str() + comma + 1;
    read = whole(rest, " %2d %3s %4d %2d:%2d:%2d GMT%n", &day, mon, &year, &h, &mi, &s);
    if (!read && whole(rest, " %2d-%3s-%2d %2d:%2d:%2d GMT%n", &day, mon, &year, &h, &mi, &s)) {
      // Two-digit years from 70 on are of the last century, the others of this one.
      year += year < 70 ? 2000 : 1900;
      read = true;
    }
  } else {
    char weekday[4] = {};
    read =
        whole(v.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", weekday, mon, &day, &h, &mi, &s, &year);
  }
  if (!read) return std::nullopt;
  const int month = month_of(mon);
  if (month < 0 || day < 1 || day > 31 || h > 23 || mi > 59 || s > 60 || year < 1970) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ::timegm(&tm);
}

}  // namespace

bool header_is(std::string_view name, std::string_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower_name[i]) return false;
  }
  return true;
}

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Any number of seconds is a wait; beyond kLongest it is simply very long (and still safe
    // to turn into milliseconds).
    int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      if (secs > kLongest) return std::chrono::seconds(kLongest);
    }
    return std::chrono::seconds(secs);
  }
  auto when = http_date(value);
  if (!when) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(*when);
  if (at <= now) return std::chrono::seconds(0);
  return std::min(std::chrono::ceil<std::chrono::seconds>(at - now),
                  std::chrono::seconds(kLongest));
}

}  // namespace tessary::platform
