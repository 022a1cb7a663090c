#pragma once
// Flickr's web site and static media hosts: the only place that knows their names.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::flickr::hosts {

// The registrable domain of Flickr's web site: text containing it is taken for an address.
inline constexpr std::string_view kSiteDomain = "flickr.com";
// The web site's host, used for member photo pages.
inline constexpr std::string_view kSiteHost = "www.flickr.com";
// The static media host that serves photos by server, id and secret.
inline constexpr std::string_view kStaticHost = "live.staticflickr.com";

// "https://www.flickr.com/photos/ALIAS/": a member's photo page, by path alias or member id.
std::string photo_page_url(std::string_view alias_or_nsid);

// "https://live.staticflickr.com/SERVER/ID_SECRET_SUFFIX.jpg": one size of a photo.
std::string static_photo_url(std::string_view server, std::string_view photo_id,
                             std::string_view secret, std::string_view size_suffix);

// "https://farmN.staticflickr.com/ICONSERVER/buddyicons/NSID.jpg": a member's buddy icon. The
// icon farm is part of the host name.
std::string buddy_icon_url(uint32_t farm, std::string_view iconserver, std::string_view nsid);

}  // namespace tessary::flickr::hosts
