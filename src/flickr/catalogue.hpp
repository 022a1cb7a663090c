#pragma once
// The album lists the page offers for a backup: the signed-in user's own albums and another
// member's public ones, each with its virtual albums after the photosets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flickr/hosts.hpp"
#include "flickr/relay_client.hpp"
#include "keychain/session.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::flickr {

// One selectable album: a photoset ("set") or a virtual album ("notinset", "photostream",
// "favorites", whose id is the same key).
struct Album {
  std::string id;
  std::string title;
  uint32_t photos = 0;
  uint32_t videos = 0;
  bool is_virtual = false;
  std::string kind;
  std::optional<std::string> cover_url;
  // A photoset's "date_update" as the album list gives it: it moves when the set's photos or
  // title change, so a run can tell an album it has seen whole before from one to list again.
  std::optional<std::string> date_update = std::nullopt;
  bool operator==(const Album&) const = default;
};

// The seven members in their fixed order, a missing cover as null; then "date_update" when
// the album list gave one.
OrderedJson write_album(const Album& album);
OrderedJson write_albums(const std::vector<Album>& albums);

// The 640-pixel cover of a photoset or photo object: "server", "secret" and, as the photo id,
// "primary" when it is a string, else "id". Nothing unless all three are strings. Under
// `media_base` when one is named (see hosts::static_photo_url).
std::optional<std::string> build_cover(const Json& object,
                                       std::string_view media_base = hosts::kMediaBase);

// The virtual album of one public listing of a member ("flickr.people.getPublicPhotos",
// "flickr.favorites.getPublicList"): present when the listing answers a total above 0. A failed
// listing yields nothing. Runs on the caller's thread.
std::optional<Album> public_virtual(RelayClient& client, const keychain::Session& session,
                                    const std::string& method, const std::string& key,
                                    const std::string& title, const std::string& nsid);

// A member's photosets as "flickr.photosets.getList" gives them, every page of 500, in Flickr's
// order, with their stamps and counts. Runs on the caller's thread; fails with the first failed
// call's message.
Result<std::vector<Album>> list_photosets(RelayClient& client, const keychain::Session& session,
                                          const std::string& nsid);

// The signed-in user's photosets, then "Not in any set" when some photos are in no album. Runs on
// the caller's thread; fails with the service client's message.
Result<std::vector<Album>> list_albums(RelayClient& client, const keychain::Session& session);

// A member's public photosets, then their photostream and favourites when they have any.
Result<std::vector<Album>> list_user_albums(RelayClient& client, const keychain::Session& session,
                                            const std::string& nsid);

}  // namespace tessary::flickr
