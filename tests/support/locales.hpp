#pragma once
// Runs code under a desktop's locale, as the window does after GTK sets it from the environment:
// the C library then formats and reads numbers and describes system errors in that language.

#include <clocale>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tessary::testing {

// The locales a person's desktop may have that change what the C library writes: a decimal
// comma, and system errors in other words and another script. scripts/setup generates them.
inline constexpr const char* kDesktopLocales[] = {"de_DE.UTF-8", "ja_JP.UTF-8"};

// Sets the whole locale of the process for its lifetime and puts the earlier one back (the
// tests of one suite share one process). `ok()` is false when the system lacks the locale.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) {
    const char* before = std::setlocale(LC_ALL, nullptr);
    before_ = before != nullptr ? before : "C";
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope() { std::setlocale(LC_ALL, before_.c_str()); }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string before_;
  bool ok_ = false;
};

// Calls `produce` under the C locale and under each desktop locale and expects the same answer
// (the same bytes, for a text) from each; answers the C locale's.
template <class Produce>
auto same_in_every_locale(const std::string& what, Produce produce) {
  decltype(produce()) in_c{};
  {
    LocaleScope c("C");
    in_c = produce();
  }
  for (const char* name : kDesktopLocales) {
    LocaleScope scope(name);
    if (!scope.ok()) {
      ADD_FAILURE() << name << " is not installed (scripts/setup generates it)";
      continue;
    }
    EXPECT_EQ(produce(), in_c) << what << " under " << name;
  }
  return in_c;
}

}  // namespace tessary::testing
