#pragma once
// Public photo search, one page of 100 results at a time, each labelled with its licence.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flickr/relay_client.hpp"
#include "keychain/session.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::flickr {

struct SearchPhoto {
  std::string id;
  std::string title;
  std::optional<std::string> thumb_url;
  std::string owner_name;
  uint32_t license_id = 0;
  std::string license;
  bool usable = false;  // anything but licence 0, all rights reserved
  bool operator==(const SearchPhoto&) const = default;
};

struct SearchResults {
  std::vector<SearchPhoto> photos;
  uint32_t page = 0;
  uint32_t pages = 0;
  uint32_t total = 0;
  bool operator==(const SearchResults&) const = default;
};

// Members in their fixed order: "photos", "page", "pages", "total"; each photo "id", "title",
// "thumb_url", "owner_name", "license_id", "license", "usable".
OrderedJson write_search_results(const SearchResults& results);

// One page (1 when none or 0 is given) of Flickr's relevance-sorted safe photo search for the
// trimmed query. Fetches the licence names first, on every search. Runs on the caller's thread.
Result<SearchResults> search_photos(RelayClient& client, const keychain::Session& session,
                                    const std::string& query, std::optional<uint32_t> page);

}  // namespace tessary::flickr
