#pragma once
// Where a paged Flickr listing ends. Flickr can answer a page with fewer items than asked while
// more pages follow (it filters after paging), so a short page says nothing about the end; the
// answer's "pages" does. Pure functions; safe on any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace tessary::flickr {

// The largest page Flickr serves for its listing methods.
inline constexpr uint32_t kMaxPerPage = 500;

// What one listing answer says about its paging: the object that holds "pages" and "total"
// (e.g. "/photos", "/photoset", "/photosets"), read by the count rule.
struct PageInfo {
  std::optional<uint32_t> pages;
  std::optional<uint32_t> total;
  bool operator==(const PageInfo&) const = default;
};
PageInfo page_info(const Json& answer, std::string_view list_object);

// Whether a page follows page `page` (1-based) that held `held` items of `per_page` asked for:
// an empty page ends the listing; with a usable "pages" (above 0) the listing goes on while
// `page` < pages; without one, a full page means there may be more.
bool more_pages(uint32_t page, size_t held, uint32_t per_page, const PageInfo& info);

}  // namespace tessary::flickr
