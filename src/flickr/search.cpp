/*
 * Turns a text query into one photo-search call through the relay client, and its answer into
 * plain SearchResults. search_photos cleans the query and page number, fetches the licence names,
 * makes the call and has read_photo build each entry. write_search_results and write_photo carry
 * the same data on to ordered JSON. Missing parts of an answer become defaults, while an empty
 * query or a failed search call ends in an error.
 */
#include "flickr/search.hpp"

#include <algorithm>

#include "flickr/count.hpp"
#include "flickr/licenses.hpp"
#include "util/text.hpp"

namespace tessary::flickr {

namespace {

OrderedJson write_photo(const SearchPhoto& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["title"] = p.title;
  // A photo without a thumbnail still gets the member, as null.
  j["thumb_url"] = p.thumb_url ? OrderedJson(*p.thumb_url) : OrderedJson(nullptr);
  j["owner_name"] = p.owner_name;
  j["license_id"] = p.license_id;
  j["license"] = p.license;
  j["usable"] = p.usable;
  return j;
}

SearchPhoto read_photo(const Json& element, const LicenseMap& licenses) {
  SearchPhoto p;
  const Json* license = jsonu::member(element, "license");
  // A missing or unreadable licence counts as 0, which further down leaves the photo not usable.
  p.license_id = license != nullptr ? as_u32(*license).value_or(0) : 0;
  p.id = jsonu::member_str(element, "id").value_or("");
  p.title = jsonu::member_str(element, "title").value_or("");
  p.thumb_url = jsonu::member_str(element, "url_q");
  p.owner_name = jsonu::member_str(element, "ownername").value_or("");
  p.license = license_name(licenses, p.license_id);
  p.usable = p.license_id != 0;
  return p;
}

}  // namespace

OrderedJson write_search_results(const SearchResults& results) {
  OrderedJson photos = OrderedJson::array();
  for (const auto& p : results.photos) photos.push_back(write_photo(p));
  OrderedJson j = OrderedJson::object();
  j["photos"] = std::move(photos);
  j["page"] = results.page;
  j["pages"] = results.pages;
  j["total"] = results.total;
  return j;
}

Result<SearchResults> search_photos(RelayClient& client, const keychain::Session& session,
                                    const std::string& query, std::optional<uint32_t> page) {
  uint32_t page_number = std::max<uint32_t>(page.value_or(1), 1);
  std::string text = text::trim(query);
  // Checked before the licence names are fetched, so a blank query costs no request.
  if (text.empty()) return err("Enter something to search for");

  LicenseMap licenses = license_map(client, session);
  Json params = {{"text", text},
                 {"per_page", "100"},
                 {"page", std::to_string(page_number)},
                 {"sort", "relevance"},
                 {"safe_search", "1"},
                 {"media", "photos"},
                 {"content_type", "1"},
                 {"extras", "license,owner_name,url_q"}};
  auto answer = client.call(session, "flickr.photos.search", params);
  if (!answer) return answer.failure();

  SearchResults results;
  const Json* list = jsonu::at(*answer, "/photos/photo");
  // Without a list the search still succeeds, with no photos.
  if (list != nullptr && list->is_array()) {
    for (const Json& element : *list) results.photos.push_back(read_photo(element, licenses));
  }
  // When the answer gives no readable page, the one asked for is reported, after its correction: a
  // request for 0 reports 1.
  results.page = count_at(*answer, "/photos/page").value_or(page_number);
  results.pages = count_at(*answer, "/photos/pages").value_or(0);
  results.total = count_at(*answer, "/photos/total").value_or(0);
  return results;
}

}  // namespace tessary::flickr
