#include "flickr/hosts.hpp"

namespace tessary::flickr::hosts {

std::string photo_page_url(std::string_view alias_or_nsid) {
  std::string url = "https://";
  url += kSiteHost;
  url += "/photos/";
  url += alias_or_nsid;
  url += '/';
  return url;
}

std::string static_photo_url(std::string_view server, std::string_view photo_id,
                             std::string_view secret, std::string_view size_suffix) {
  std::string url = "https://";
  url += kStaticHost;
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

std::string buddy_icon_url(uint32_t farm, std::string_view iconserver, std::string_view nsid) {
  std::string url = "https://farm" + std::to_string(farm) + ".staticflickr.com/";
  url += iconserver;
  url += "/buddyicons/";
  url += nsid;
  url += ".jpg";
  return url;
}

}  // namespace tessary::flickr::hosts
