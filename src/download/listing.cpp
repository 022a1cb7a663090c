#include "download/listing.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "flickr/count.hpp"

namespace tessary::download {

std::optional<double> number_of_text(const std::string& text) {
  try {
    size_t used = 0;
    double d = std::stod(text, &used);
    if (used == text.size()) return d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {

std::optional<double> number_member(const Json& entry, const char* name) {
  const Json* v = jsonu::member(entry, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return number_of_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

// ---- The text scanner ----
// A strict JSON reader (RFC 8259, as the tree parser accepts it) that keeps only the members a
// listing page needs and checks everything else as it passes over it. Anything it does not
// take, it hands back to the tree parser, whose answer (or error) then stands.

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

// Which entry member a key names.
enum class Field {
  kOther,
  kId,
  kTitle,
  kMedia,
  kUrl,
  kDescription,
  kTags,
  kDateTaken,
  kDateTakenUnknown,
  kPathAlias,
  kOwner,
  kLatitude,
  kLongitude,
  kAccuracy,
  kGeoIsPublic,
  kLicense
};

Field field_of(std::string_view key, size_t& url) {
  if (key.size() < 2) return Field::kOther;
  switch (key[0]) {
    case 'i':
      return key == "id" ? Field::kId : Field::kOther;
    case 't':
      if (key == "title") return Field::kTitle;
      return key == "tags" ? Field::kTags : Field::kOther;
    case 'm':
      return key == "media" ? Field::kMedia : Field::kOther;
    case 'u':
      if (key.substr(0, 4) != "url_") return Field::kOther;
      for (size_t i = 0; i < kSizeFields.size(); ++i) {
        if (kSizeFields[i].field == key) {
          url = i;
          return Field::kUrl;
        }
      }
      return Field::kOther;
    case 'd':
      if (key == "description") return Field::kDescription;
      if (key == "datetaken") return Field::kDateTaken;
      return key == "datetakenunknown" ? Field::kDateTakenUnknown : Field::kOther;
    case 'p':
      return key == "pathalias" ? Field::kPathAlias : Field::kOther;
    case 'o':
      return key == "owner" ? Field::kOwner : Field::kOther;
    case 'l':
      if (key == "latitude") return Field::kLatitude;
      if (key == "longitude") return Field::kLongitude;
      return key == "license" ? Field::kLicense : Field::kOther;
    case 'a':
      return key == "accuracy" ? Field::kAccuracy : Field::kOther;
    case 'g':
      return key == "geo_is_public" ? Field::kGeoIsPublic : Field::kOther;
    default:
      return Field::kOther;
  }
}

// Bytes that end a plain run inside a string: the quote, the backslash, controls and the
// first byte of every multi-byte sequence.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  ListingPage page(std::string_view paged) {
    ListingPage out;
    ws();
    if (peek() == '{') {
      members([&](std::string_view key) {
        if (key == "error") {
          opt_string(out.head.error);
        } else if (key == "stat") {
          opt_string(out.head.stat);
        } else if (key == "message") {
          opt_string(out.head.message);
        } else if (key == paged) {
          // A later member of the same name replaces an earlier one, as in the tree.
          out.listed = false;
          out.info = {};
          out.owner.reset();
          out.entries.clear();
          if (peek() == '{') {
            paged_object(out);
          } else {
            skip_value();
          }
        } else {
          skip_value();
        }
      });
    } else {
      skip_value();
    }
    ws();
    if (p_ != end_) throw Malformed{};
    if (!out.listed) {
      out.info = {};
      out.owner.reset();
      out.entries.clear();
    }
    return out;
  }

 private:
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

  void paged_object(ListingPage& out) {
    out.listed = true;
    members([&](std::string_view key) {
      if (key == "pages") {
        opt_count(out.info.pages);
      } else if (key == "total") {
        opt_count(out.info.total);
      } else if (key == "owner") {
        opt_string(out.owner);
      } else if (key == "photo") {
        out.entries.clear();
        if (peek() == '[') {
          out.listed = true;
          elements([&] {
            ListedEntry& e = out.entries.emplace_back();
            if (peek() == '{') {
              entry(e);
            } else {
              skip_value();
            }
          });
        } else {
          out.listed = false;
          skip_value();
        }
      } else {
        skip_value();
      }
    });
  }

  void entry(ListedEntry& e) {
    members([&](std::string_view key) {
      size_t url = 0;
      switch (field_of(key, url)) {
        case Field::kId:
          return opt_string(e.id);
        case Field::kTitle:
          return opt_string(e.title);
        case Field::kMedia:
          return opt_string(e.media);
        case Field::kUrl:
          return opt_string(e.urls[url]);
        case Field::kTags:
          return opt_string(e.tags);
        case Field::kDateTaken:
          return opt_string(e.datetaken);
        case Field::kDateTakenUnknown:
          return opt_string(e.datetakenunknown);
        case Field::kPathAlias:
          return opt_string(e.pathalias);
        case Field::kOwner:
          return opt_string(e.owner);
        case Field::kLatitude:
          return opt_number(e.latitude);
        case Field::kLongitude:
          return opt_number(e.longitude);
        case Field::kAccuracy:
          return opt_number(e.accuracy);
        case Field::kGeoIsPublic:
          return opt_number(e.geo_is_public);
        case Field::kLicense:
          return opt_count(e.license);
        case Field::kDescription:
          return description(e.description);
        case Field::kOther:
          return skip_value();
      }
    });
  }

  void description(std::string& out) {
    out.clear();
    if (peek() == '"') return string_into(out);
    if (peek() != '{') return skip_value();
    members([&](std::string_view key) {
      if (key != "_content") return skip_value();
      out.clear();
      if (peek() == '"') return string_into(out);
      skip_value();
    });
  }

  void opt_string(std::optional<std::string>& out) {
    if (peek() == '"') {
      out.emplace();
      string_into(*out);
    } else {
      out.reset();
      skip_value();
    }
  }

  // A member read from a string or from a number token; anything else is missing.
  template <class T, class FromText, class FromNumber>
  void opt_scalar(std::optional<T>& out, FromText from_text, FromNumber from_number) {
    const char c = peek();
    if (c == '"') {
      std::string text;
      string_into(text);
      out = from_text(text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      out = from_number(number());
    } else {
      out.reset();
      skip_value();
    }
  }
  void opt_number(std::optional<double>& out) {
    opt_scalar(out, number_of_text, [](const Number& n) { return n.as_double(); });
  }
  void opt_count(std::optional<uint32_t>& out) {
    opt_scalar(out, flickr::count_of_text, [](const Number& n) { return n.as_count(); });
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

}  // namespace

ListedEntry listed_entry(const Json& entry) {
  ListedEntry e;
  e.id = jsonu::member_str(entry, "id");
  e.title = jsonu::member_str(entry, "title");
  e.media = jsonu::member_str(entry, "media");
  for (size_t i = 0; i < kSizeFields.size(); ++i)
    e.urls[i] = jsonu::member_str(entry, std::string(kSizeFields[i].field));
  if (const Json* d = jsonu::member(entry, "description")) {
    if (d->is_object())
      e.description = jsonu::member_str(*d, "_content").value_or("");
    else if (d->is_string())
      e.description = d->get<std::string>();
  }
  e.tags = jsonu::member_str(entry, "tags");
  e.datetaken = jsonu::member_str(entry, "datetaken");
  e.datetakenunknown = jsonu::member_str(entry, "datetakenunknown");
  e.pathalias = jsonu::member_str(entry, "pathalias");
  e.owner = jsonu::member_str(entry, "owner");
  e.latitude = number_member(entry, "latitude");
  e.longitude = number_member(entry, "longitude");
  e.accuracy = number_member(entry, "accuracy");
  e.geo_is_public = number_member(entry, "geo_is_public");
  if (const Json* l = jsonu::member(entry, "license")) e.license = flickr::as_u32(*l);
  return e;
}

ListingPage listing_page(const Json& answer, std::string_view paged) {
  ListingPage out;
  out.head =
      flickr::AnswerHead{jsonu::member_str(answer, "error"), jsonu::member_str(answer, "stat"),
                         jsonu::member_str(answer, "message")};
  const Json* list = jsonu::member(answer, std::string(paged));
  if (list == nullptr || !list->is_object()) return out;
  const Json* items = jsonu::member(*list, "photo");
  if (items != nullptr && !items->is_array()) return out;
  out.listed = true;
  auto count = [&](const char* name) -> std::optional<uint32_t> {
    const Json* v = jsonu::member(*list, name);
    return v != nullptr ? flickr::as_u32(*v) : std::nullopt;
  };
  out.info = flickr::PageInfo{count("pages"), count("total")};
  out.owner = jsonu::member_str(*list, "owner");
  if (items != nullptr) {
    out.entries.reserve(items->size());
    for (const Json& item : *items) out.entries.push_back(listed_entry(item));
  }
  return out;
}

std::optional<ListingPage> scan_listing_text(std::string_view text, std::string_view paged) {
  try {
    return Scanner(text).page(paged);
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

Result<ListingPage> read_listing_text(std::string_view text, std::string_view paged) {
  if (auto page = scan_listing_text(text, paged)) return std::move(*page);
  // Text the scanner does not take: the tree parser's verdict, error or page, stands.
  auto tree = jsonu::parse(text);
  if (!tree) return tree.failure();
  return listing_page(*tree, paged);
}

}  // namespace tessary::download
