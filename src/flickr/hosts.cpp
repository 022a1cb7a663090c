/*
 * Builds web and media addresses by joining the parts exactly as given, without escaping, so
 * callers pass text that already fits a URL. Both media builders take scheme and host from one
 * helper, then add their path.
 */
#include "flickr/hosts.hpp"

namespace tessary::flickr::hosts {

std::string site_url(std::string_view path) {
  std::string url = "https://";
  url += kSiteHost;
  url += path;
  return url;
}

std::string photo_page_url(std::string_view alias_or_nsid) {
  return site_url("/photos/" + std::string(alias_or_nsid) + "/");
}

namespace {

// The scheme and host a static media path goes under, without the trailing "/".
std::string media_origin(std::string_view media_base, std::string_view flickr_host) {
  while (!media_base.empty() && media_base.back() == '/') media_base.remove_suffix(1);
  // Trailing slashes are gone by now, since callers add their own; a base of slashes alone has
  // become empty and falls through to the Flickr host.
  if (!media_base.empty()) return std::string(media_base);
  return "https://" + std::string(flickr_host);
}

}  // namespace

std::string static_photo_url(std::string_view server, std::string_view photo_id,
                             std::string_view secret, std::string_view size_suffix,
                             std::string_view media_base) {
  std::string url = media_origin(media_base, kStaticHost);
  url += '/';
  url += server;
  url += '/';
  url += photo_id;
  url += '_';
  url += secret;
  url += '_';
  url += size_suffix;
  url += ".jpg";
  return url;
}

std::string buddy_icon_url(uint32_t farm, std::string_view iconserver, std::string_view nsid,
                           std::string_view media_base) {
  // The joined host name is a temporary, which lives until media_origin has returned its own
  // string.
  std::string url = media_origin(media_base, "farm" + std::to_string(farm) + ".staticflickr.com");
  url += '/';
  url += iconserver;
  url += "/buddyicons/";
  url += nsid;
  url += ".jpg";
  return url;
}

}  // namespace tessary::flickr::hosts
