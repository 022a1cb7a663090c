#pragma once
// Flickr's web site and static media hosts: the only place that knows their names.

#include <cstdint>
#include <string>
#include <string_view>

#include "build_config.hpp"

namespace tessary::flickr::hosts {

// The registrable domain of Flickr's web site: text containing it is taken for an address.
inline constexpr std::string_view kSiteDomain = "flickr.com";
// The web site's host, used for member photo pages.
inline constexpr std::string_view kSiteHost = "www.flickr.com";
// The static media host that serves photos by server, id and secret.
inline constexpr std::string_view kStaticHost = "live.staticflickr.com";

// "https://www.flickr.com" followed by `path` (which starts with "/"): an address on the web site.
std::string site_url(std::string_view path);
// "https://www.flickr.com/photos/ALIAS/": a member's photo page, by path alias or member id.
std::string photo_page_url(std::string_view alias_or_nsid);

// A build can name one base address that serves the static media paths instead of Flickr's
// hosts (the demo build names the simulated service). Empty: Flickr's hosts.
inline constexpr std::string_view kMediaBase = build::kMediaUrl;

// "https://live.staticflickr.com/SERVER/ID_SECRET_SUFFIX.jpg": one size of a photo; with a media
// base, that base followed by the same path.
std::string static_photo_url(std::string_view server, std::string_view photo_id,
                             std::string_view secret, std::string_view size_suffix,
                             std::string_view media_base = kMediaBase);

// "https://farmN.staticflickr.com/ICONSERVER/buddyicons/NSID.jpg": a member's buddy icon. The
// icon farm is part of the host name; with a media base, that base followed by the same path.
std::string buddy_icon_url(uint32_t farm, std::string_view iconserver, std::string_view nsid,
                           std::string_view media_base = kMediaBase);

}  // namespace tessary::flickr::hosts
