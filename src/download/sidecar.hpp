#pragma once
// What Flickr knows about an item besides its pixels, kept beside the saved file in an XMP
// sidecar ("NAME.EXT.xmp") that photo managers read. Written by the download stage on the
// blocking pool, one call per saved file.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/listing.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::download {

// An item's metadata as its listing entry gave it.
struct ItemMeta {
  std::string description;
  std::vector<std::string> tags;
  std::string date_taken;  // Flickr's "YYYY-MM-DD HH:MM:SS"; empty when not given
  // Only when Flickr marks the position public ("geo_is_public" 1, accuracy not 0).
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<uint32_t> license;
  std::string owner;  // path alias or member id, for the photo page address
  bool operator==(const ItemMeta&) const = default;
};

// Reads a listing entry; `owner_fallback` names the owner when the entry does not (a photoset's
// entries leave it to the answer's "owner").
ItemMeta listed_meta(const ListedEntry& entry, std::string_view owner_fallback);
ItemMeta listed_meta(const Json& entry, std::string_view owner_fallback);

// Everything a sidecar holds, ready to write.
struct Sidecar {
  std::string title;
  std::string description;
  std::vector<std::string> tags;
  std::string date_taken;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::string page;     // the photo's Flickr page address
  std::string license;  // the licence name
  bool operator==(const Sidecar&) const = default;
};

// The photo's page on Flickr's web site, the member's photo page followed by "<id>/"; empty when
// the owner is unknown.
std::string photo_page(std::string_view owner, std::string_view id);

// The XMP packet of a sidecar. Control characters other than tab and line breaks cannot appear in
// XML at all; they become spaces. The error is exiv2's when it cannot encode the packet.
Result<std::string> sidecar_packet(const Sidecar& s);

// The sidecar's path for a saved file: "NAME.EXT" gives "NAME.EXT.xmp".
std::filesystem::path sidecar_path(const std::filesystem::path& file);

// Writes the sidecar of a saved file (through a temporary file renamed over it). The error says
// so when the sidecar's name would be longer than a file name may be. The saved file is never
// touched.
Status write_sidecar(const std::filesystem::path& file, const Sidecar& s);

// Sets a saved file's modification time to the date taken; nothing to do without a readable
// date. Independent of the sidecar, so every saved file gets its date.
Status set_taken_time(const std::filesystem::path& file, std::string_view date_taken);

// Flickr's date taken ("YYYY-MM-DD HH:MM:SS", read as UTC), as seconds since the epoch.
std::optional<std::time_t> taken_time(std::string_view date_taken);

}  // namespace tessary::download
