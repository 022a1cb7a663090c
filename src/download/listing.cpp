/*
 * Turns the JSON text of one listing answer into a ListingPage by one of two routes.
 * read_listing_text first lets Scanner walk the text once and fill the page as members go by; if
 * that throws Malformed, the text is parsed into a tree and listing_page picks the same members
 * from it. Both routes have to agree on what counts as missing, on repeated members and on odd
 * types, since the caller cannot tell which one answered. A member added to ListedEntry therefore
 * has to be read in Scanner::entry and in listed_entry.
 */
#include "download/listing.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>

#include "flickr/count.hpp"
#include "util/json_scan.hpp"

namespace tessary::download {

std::optional<double> number_of_text(const std::string& text) {
  // Read as strtod reads in the C locale (leading blanks, a sign, decimal or 0x hexadecimal,
  // inf and nan), but with from_chars: strtod follows the process's locale, and under a German
  // desktop's it stops at the point of "52.5".
  std::string_view s(text);
  // The range from tab to carriage return covers the five control characters that isspace accepts
  // in the C locale besides the blank.
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
    s.remove_prefix(1);
  bool negative = false;
  // from_chars takes no leading plus, and in hex format no 0x prefix either, so the sign and the
  // prefix are taken off here and the sign is put back at the end.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::chars_format format = std::chars_format::general;
  // More than two characters are asked for, so a bare "0x" stays in the general format, where
  // reading stops at the x and the text is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    format = std::chars_format::hex;
    s.remove_prefix(2);
  }
  // from_chars would itself accept a minus, so without this "--5" would read as 5 and "0x-5" as
  // -5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, format);
  // The number has to reach the end of the text: "52.5" gives 52.5, while "52.5N" or a trailing
  // blank gives nothing. A value out of a double's range gives nothing too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -d : d;
}

namespace {

// The tree's counterpart of Scanner::opt_number: a JSON number or a string that reads whole as
// one; a missing member or another type gives nothing.
std::optional<double> number_member(const Json& entry, const char* name) {
  const Json* v = jsonu::member(entry, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return number_of_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

// ---- The text scanner ----
// Keeps only the members a listing page needs. Anything it does not take, it hands back to the
// tree parser, whose answer (or error) then stands.

using jsonscan::Malformed;
using jsonscan::Number;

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

// Switches on the first character so that a key is compared with a few names at most. `url` is set
// only when the answer is kUrl, to the place in kSizeFields: "url_q" gives 1. The size test also
// makes key[0] valid for an empty key.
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

// Each callback given to members() or elements() has to consume the one value it is called for, by
// reading it or with skip_value(); otherwise the walk would go on from the wrong place in the
// text.
class Scanner : public jsonscan::Scanner {
 public:
  explicit Scanner(std::string_view text) : jsonscan::Scanner(text) {}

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
    finish();
    // Paging or an owner may have been read before "photo" turned out not to be an array. With
    // {"pages":3,"photo":7} the 3 is dropped here, because listing_page returns an empty page with
    // just the head for that answer.
    if (!out.listed) {
      out.info = {};
      out.owner.reset();
      out.entries.clear();
    }
    return out;
  }

 private:
  void paged_object(ListingPage& out) {
    // Set before the members are read, so an object without "photo" counts as listed with no
    // entries, as in listing_page.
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
          // Set again because an earlier "photo" of another type may have cleared it; the last one
          // decides.
          out.listed = true;
          elements([&] {
            // The entry is added before its value is looked at, so an element that is not an
            // object still takes its place in the list, with no members set.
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
    // Cleared first, so a repeated "description" of another type leaves "" and not the earlier
    // text. The same holds for a repeated "_content" below.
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
      // A new empty string replaces the value of an earlier member of the same name before the
      // text is read in.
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
    // The first character tells the kind: a quote starts a string, a minus or digit a number. So
    // "52.5" and 52.5 both give 52.5 for a latitude, while true, null, arrays and objects reset
    // the member. Text that from_text refuses resets it as well.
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
  // Pages, total and license go through the count functions instead of a double; listing_page and
  // listed_entry use flickr::as_u32 for the same members.
  void opt_count(std::optional<uint32_t>& out) {
    opt_scalar(out, flickr::count_of_text, [](const Number& n) { return n.as_count(); });
  }
};

}  // namespace

ListedEntry listed_entry(const Json& entry) {
  ListedEntry e;
  e.id = jsonu::member_str(entry, "id");
  e.title = jsonu::member_str(entry, "title");
  e.media = jsonu::member_str(entry, "media");
  // The index is shared with kSizeFields, as in Scanner::entry, so urls[0] belongs to "url_sq" and
  // urls[12] to "url_o".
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
  // The head is already filled, so an answer that carries an error and no list still hands its
  // stat and message to the caller.
  if (list == nullptr || !list->is_object()) return out;
  const Json* items = jsonu::member(*list, "photo");
  // A missing "photo" goes on and gives a listed page without entries; one that is not an array
  // leaves `listed` false and the paging unset.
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

// The page is built inside the call and returned whole, so when Malformed is thrown midway nothing
// of a half-read page gets out.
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
  // Text that neither reader takes ends here with the parser's error; text that only the scanner
  // refused goes on to listing_page.
  if (!tree) return tree.failure();
  return listing_page(*tree, paged);
}

}  // namespace tessary::download
