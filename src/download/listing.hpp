#pragma once
// One page of an album listing as the backup reads it: the members of each entry that the run
// keeps, and the paging beside them. A page of 500 entries with every extra is close to 1 MB of
// JSON; read_listing_text takes what the run needs straight from the text, without a tree of
// the whole page. Pure functions; safe on any thread (the run reads pages on the blocking pool).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flickr/relay_client.hpp"
#include "flickr/paging.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::download {

// Flickr's size labels and the listing extras that carry their addresses, smallest first.
struct SizeField {
  std::string_view label;
  std::string_view field;
};
inline constexpr std::array<SizeField, 13> kSizeFields = {{{"Square", "url_sq"},
                                                           {"Large Square", "url_q"},
                                                           {"Thumbnail", "url_t"},
                                                           {"Small", "url_s"},
                                                           {"Small 320", "url_n"},
                                                           {"Small 400", "url_w"},
                                                           {"Medium", "url_m"},
                                                           {"Medium 640", "url_z"},
                                                           {"Medium 800", "url_c"},
                                                           {"Large", "url_l"},
                                                           {"Large 1600", "url_h"},
                                                           {"Large 2048", "url_k"},
                                                           {"Original", "url_o"}}};

// The members of one listing entry the run reads, each as the entry gave it. A member of
// another type than the one read counts as missing.
struct ListedEntry {
  std::optional<std::string> id, title, media;
  std::array<std::optional<std::string>, kSizeFields.size()> urls;  // in kSizeFields order
  std::string description;  // a string, or an object's "_content" string; "" otherwise
  std::optional<std::string> tags, datetaken, datetakenunknown, pathalias, owner;
  // Numbers, or strings that read whole as one (as strtod reads in the C locale).
  std::optional<double> latitude, longitude, accuracy, geo_is_public;
  std::optional<uint32_t> license;  // the count rule
  bool operator==(const ListedEntry&) const = default;
};

// Reads an entry of a listing tree (any JSON value: one that is not an object has no members).
ListedEntry listed_entry(const Json& entry);

// The number a string member holds when the whole string reads as one.
std::optional<double> number_of_text(const std::string& text);

// One listing answer as the run needs it. `paged` names the top member that holds the paging
// and the entries ("photos", "photoset"); the entries are its member "photo".
struct ListingPage {
  flickr::AnswerHead head;
  // The paged member is an object whose entries, when there are any, are an array.
  bool listed = false;
  flickr::PageInfo info;
  std::optional<std::string> owner;  // the paged object's "owner" (a photoset names it once)
  std::vector<ListedEntry> entries;
  bool operator==(const ListingPage&) const = default;
};

// Reads a listing answer from its tree.
ListingPage listing_page(const Json& answer, std::string_view paged);

// Reads a listing answer from its text. Text that is not JSON fails with the JSON parser's own
// description of it, as parsing the whole answer would.
Result<ListingPage> read_listing_text(std::string_view text, std::string_view paged);

// The fast half of read_listing_text: the page straight from the text, or nothing for text it
// does not take (anything that is not JSON, and a few rare forms of JSON such as a leading byte
// order mark or a number too small for a double), which read_listing_text then parses whole.
std::optional<ListingPage> scan_listing_text(std::string_view text, std::string_view paged);

}  // namespace tessary::download
