/*
 * Builds the album list of a Flickr account from API answers and turns albums into JSON. Photosets
 * are read page by page into one list; virtual albums are then made from one-item listings and
 * appended after them, unless they are empty. The same client and session carry every call of a
 * listing, and the client's media base goes into the cover addresses.
 */
#include "flickr/catalogue.hpp"

#include "flickr/count.hpp"
#include "flickr/hosts.hpp"
#include "flickr/paging.hpp"

namespace tessary::flickr {

namespace {

// The virtual albums are asked for one item only: the total and the first item's cover.
const char* const kOneItem = "1";

// Appends the photosets of one getList page; answers how many the page held.
size_t photoset_rows(const Json& answer, std::string_view media_base, std::vector<Album>& rows) {
  // An answer without a photoset array counts as an empty page, not as an error.
  const Json* sets = jsonu::at(answer, "/photosets/photoset");
  if (sets == nullptr || !sets->is_array()) return 0;
  for (const Json& set : *sets) {
    Album a;
    a.id = jsonu::member_str(set, "id").value_or("");
    a.title = jsonu::str_or(set, "/title/_content");
    // A count that is missing or unreadable becomes 0 and the row is kept, as is one without an
    // id.
    a.photos = count_at(set, "/photos").value_or(0);
    a.videos = count_at(set, "/videos").value_or(0);
    a.is_virtual = false;
    a.kind = "set";
    a.cover_url = build_cover(set, media_base);
    if (auto stamp = jsonu::member(set, "date_update"); stamp != nullptr) {
      // A string in Flickr's answers; a number is read as its digits.
      if (stamp->is_string())
        a.date_update = stamp->get<std::string>();
      else if (auto n = as_u32(*stamp))
        a.date_update = std::to_string(*n);
    }
    rows.push_back(std::move(a));
  }
  // The size of this page alone: rows grows across pages, so its size would mislead the caller's
  // paging test.
  return sets->size();
}

// A virtual album from a listing answer, when its "/photos/total" is a count above 0.
std::optional<Album> virtual_row(const Json& answer, const std::string& key,
                                 const std::string& title, std::string_view media_base) {
  auto total = count_at(answer, "/photos/total");
  if (!total || *total == 0) return std::nullopt;
  Album a;
  // The key serves as both id and kind, so "favorites" appears in both; photosets have the kind
  // "set" instead.
  a.id = key;
  a.title = title;
  // The listing gives a single total, so all items are counted as photos, videos among them.
  a.photos = *total;
  a.videos = 0;
  a.is_virtual = true;
  a.kind = key;
  // A total above 0 may come without a first item; the album is then listed with no cover.
  const Json* first = jsonu::at(answer, "/photos/photo/0");
  if (first != nullptr) a.cover_url = build_cover(*first, media_base);
  return a;
}

}  // namespace

Result<std::vector<Album>> list_photosets(RelayClient& client, const keychain::Session& session,
                                          const std::string& nsid) {
  // Flickr serves at most 500 albums a page; every page is read, in Flickr's order.
  std::vector<Album> rows;
  for (uint32_t page = 1;; ++page) {
    auto answer = client.call(session, "flickr.photosets.getList",
                              {{"user_id", nsid},
                               {"page", std::to_string(page)},
                               {"per_page", std::to_string(kMaxPerPage)}});
    // A failure on any page drops the rows of the earlier ones, so a partial list is never handed
    // back as a full one.
    if (!answer) return answer.failure();
    const size_t held = photoset_rows(*answer, client.media_base(), rows);
    // The loop has no page limit of its own: it ends on a failed call or when more_pages says so.
    if (!more_pages(page, held, kMaxPerPage, page_info(*answer, "/photosets"))) return rows;
  }
}

OrderedJson write_album(const Album& album) {
  OrderedJson j = OrderedJson::object();
  j["id"] = album.id;
  j["title"] = album.title;
  j["photos"] = album.photos;
  j["videos"] = album.videos;
  j["is_virtual"] = album.is_virtual;
  j["kind"] = album.kind;
  // The cover_url key is written even without a cover, as null, while date_update is left out when
  // absent; readers must accept both forms.
  j["cover_url"] = album.cover_url ? OrderedJson(*album.cover_url) : OrderedJson(nullptr);
  if (album.date_update) j["date_update"] = *album.date_update;
  return j;
}

OrderedJson write_albums(const std::vector<Album>& albums) {
  OrderedJson list = OrderedJson::array();
  for (const auto& a : albums) list.push_back(write_album(a));
  return list;
}

std::optional<std::string> build_cover(const Json& object, std::string_view media_base) {
  auto server = jsonu::member_str(object, "server");
  auto secret = jsonu::member_str(object, "secret");
  // The order matters: a photoset's own id is not a photo's. With id 7 and primary 42 the cover is
  // photo 42; a photo, which has no primary, falls back to its id.
  auto id = jsonu::member_str(object, "primary");
  if (!id) id = jsonu::member_str(object, "id");
  if (!server || !secret || !id) return std::nullopt;
  return hosts::static_photo_url(*server, *id, *secret, "z", media_base);
}

std::optional<Album> public_virtual(RelayClient& client, const keychain::Session& session,
                                    const std::string& method, const std::string& key,
                                    const std::string& title, const std::string& nsid) {
  auto answer = client.call(session, method, {{"user_id", nsid}, {"per_page", kOneItem}});
  // The caller cannot tell a failed call from an empty album: both give no row, and the rest of
  // the listing goes on.
  if (!answer) return std::nullopt;
  return virtual_row(*answer, key, title, client.media_base());
}

Result<std::vector<Album>> list_albums(RelayClient& client, const keychain::Session& session) {
  auto rows = list_photosets(client, session, session.user_nsid);
  if (!rows) return rows;
  auto not_in_set = client.call(session, "flickr.photos.getNotInSet", {{"per_page", kOneItem}});
  // Unlike in public_virtual, a failure here fails the whole listing, photosets already read
  // included.
  if (!not_in_set) return not_in_set.failure();
  if (auto row = virtual_row(*not_in_set, "notinset", "Not in any set", client.media_base()))
    rows->push_back(std::move(*row));
  return rows;
}

Result<std::vector<Album>> list_user_albums(RelayClient& client, const keychain::Session& session,
                                            const std::string& nsid) {
  auto rows = list_photosets(client, session, nsid);
  if (!rows) return rows;
  // The two virtual albums are asked for independently, so either can be absent; when both are
  // there, the photostream comes first.
  if (auto row = public_virtual(client, session, "flickr.people.getPublicPhotos", "photostream",
                                "Photostream (all public)", nsid))
    rows->push_back(std::move(*row));
  if (auto row = public_virtual(client, session, "flickr.favorites.getPublicList", "favorites",
                                "Favorites", nsid))
    rows->push_back(std::move(*row));
  return rows;
}

}  // namespace tessary::flickr
