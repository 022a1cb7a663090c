/*
 * Reads a listing's page figures and decides from them whether another page is worth asking for.
 */
#include "flickr/paging.hpp"

#include <string>

#include "flickr/count.hpp"

namespace tessary::flickr {

PageInfo page_info(const Json& answer, std::string_view list_object) {
  const std::string base(list_object);
  return PageInfo{count_at(answer, base + "/pages"), count_at(answer, base + "/total")};
}

bool more_pages(uint32_t page, size_t held, uint32_t per_page, const PageInfo& info) {
  if (held == 0) return false;
  // Zero counts as absent: with pages 0, a page holding 500 of 500 still asks for more.
  if (info.pages && *info.pages > 0) return page < *info.pages;
  return held >= per_page;
}

}  // namespace tessary::flickr
