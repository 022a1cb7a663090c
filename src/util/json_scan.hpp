#pragma once
// A strict JSON reader (RFC 8259, as the tree parser accepts it) for readers that keep only the
// members they need straight from the text and check everything else as they pass over it,
// without a tree of the whole document. A reader derives from Scanner and walks the text with
// its steps; anything it does not take throws Malformed, and the caller then hands the text to
// the tree parser, whose answer (or error) stands. Pure; safe on any thread.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tessary::jsonscan {

struct Malformed {};

// A number token, read as the tree parser would type it: an unsigned or a signed integer when
// it has neither fraction nor exponent and fits, a double otherwise.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kFloat;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  double as_double() const {
    switch (kind) {
      case Kind::kUnsigned:
        return static_cast<double>(u);
      case Kind::kSigned:
        return static_cast<double>(i);
      case Kind::kFloat:
        break;
    }
    return d;
  }
  std::optional<uint32_t> as_count() const {
    if (kind == Kind::kUnsigned) return static_cast<uint32_t>(u);
    if (kind == Kind::kSigned && i >= 0) return static_cast<uint32_t>(static_cast<uint64_t>(i));
    return std::nullopt;
  }
};

// Bytes that end a plain run inside a string: the quote, the backslash, controls and the
// first byte of every multi-byte sequence.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

class Scanner {
 protected:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Nothing but white space is left.
  void finish() {
    ws();
    if (p_ != end_) throw Malformed{};
  }

  char peek() const {
    if (p_ == end_) throw Malformed{};
    return *p_;
  }
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void expect(char c) {
    if (p_ == end_ || *p_ != c) throw Malformed{};
    ++p_;
  }

  // An object at p_: calls `on_member(key)` with p_ on each member's value, which it must
  // consume.
  template <class F>
  void members(F&& on_member) {
    expect('{');
    ws();
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      ws();
      std::string_view key = key_text();
      ws();
      expect(':');
      ws();
      on_member(key);
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }

  template <class F>
  void elements(F&& on_element) {
    expect('[');
    ws();
    if (peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      ws();
      on_element();
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect(']');
      return;
    }
  }

  // Skips one value of any kind, checking it; nested containers without recursion.
  void skip_value() {
    std::string closers;
    for (;;) {
      ws();
      const char c = peek();
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          closers.push_back(c == '{' ? '}' : ']');
          if (c == '{') {
            key_text();
            ws();
            expect(':');
          }
          continue;
        }
      } else if (c == '"') {
        skip_string();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        number();
      } else {
        literal();
      }
      // After a value: the next member or element, or the end of containers.
      for (;;) {
        if (closers.empty()) return;
        ws();
        const char next = peek();
        if (next == ',') {
          ++p_;
          if (closers.back() == '}') {
            ws();
            key_text();
            ws();
            expect(':');
          }
          break;
        }
        expect(closers.back());
        closers.pop_back();
      }
    }
  }

  void literal() {
    auto word = [&](std::string_view w) {
      if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
        throw Malformed{};
      p_ += w.size();
    };
    switch (peek()) {
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        throw Malformed{};
    }
  }

  Number number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) throw Malformed{};
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digit()) throw Malformed{};
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) throw Malformed{};
      while (digit()) ++p_;
    }
    Number n;
    if (integer) {
      if (negative) {
        auto [ptr, ec] = std::from_chars(start, p_, n.i);
        if (ec == std::errc() && ptr == p_) {
          n.kind = Number::Kind::kSigned;
          return n;
        }
      } else {
        auto [ptr, ec] = std::from_chars(start, p_, n.u);
        if (ec == std::errc() && ptr == p_) {
          n.kind = Number::Kind::kUnsigned;
          return n;
        }
      }
    }
    auto [ptr, ec] = std::from_chars(start, p_, n.d);
    // The tree parser refuses a number too large for a double.
    if (ec != std::errc() || ptr != p_ || !std::isfinite(n.d)) throw Malformed{};
    return n;
  }

  // A key: straight from the text when it has no escapes, else decoded into scratch.
  std::string_view key_text() {
    expect('"');
    const char* start = p_;
    while (p_ != end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ != end_ && *p_ == '"') return std::string_view(start, static_cast<size_t>(p_++ - start));
    key_scratch_.assign(start, p_);
    string_rest(key_scratch_);
    return key_scratch_;
  }

  void skip_string() {
    expect('"');
    scratch_.clear();
    string_rest(scratch_);
  }

  void string_into(std::string& out) {
    expect('"');
    out.clear();
    string_rest(out);
  }

  // The rest of a string after its opening quote (or after a plain run already in `out`).
  void string_rest(std::string& out) {
    for (;;) {
      const char* start = p_;
      while (p_ != end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(start, p_);
      if (p_ == end_) throw Malformed{};
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c == '\\') {
        ++p_;
        escape(out);
      } else if (c >= 0x80) {
        utf8(out);
      } else {
        throw Malformed{};  // a control character
      }
    }
  }

  void escape(std::string& out) {
    if (p_ == end_) throw Malformed{};
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        break;
      default:
        throw Malformed{};
    }
    uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw Malformed{};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw Malformed{};
      p_ += 2;
      const uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw Malformed{};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  uint32_t hex4() {
    if (end_ - p_ < 4) throw Malformed{};
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        throw Malformed{};
    }
    return v;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, nothing above U+10FFFF).
  void utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(*p_);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      throw Malformed{};
    }
    if (static_cast<size_t>(end_ - p_) < len) throw Malformed{};
    const auto b1 = static_cast<unsigned char>(p_[1]);
    if (b1 < lo || b1 > hi) throw Malformed{};
    for (size_t i = 2; i < len; ++i) {
      const auto b = static_cast<unsigned char>(p_[i]);
      if (b < 0x80 || b > 0xBF) throw Malformed{};
    }
    out.append(p_, len);
    p_ += len;
  }

  const char* p_;
  const char* end_;
  std::string key_scratch_;
  std::string scratch_;
};

}  // namespace tessary::jsonscan
