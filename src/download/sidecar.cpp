#include "download/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>

#include "flickr/count.hpp"
#include "flickr/hosts.hpp"
#include "util/files.hpp"

// exiv2 0.27 still hands out std::auto_ptr, which C++20 headers flag as deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace tessary::download {
namespace {

// The longest file name the file systems a backup lands on accept, in bytes.
constexpr size_t kMaxNameBytes = 255;

void init_xmp() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

// XML 1.0 has no way to carry C0 controls (other than tab, line feed, carriage return) or DEL.
std::string xml_safe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) c = ' ';
  }
  return out;
}

void set_lang_alt(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  if (text.empty()) return;
  Exiv2::LangAltValue v;
  v.value_["x-default"] = xml_safe(text);
  xmp.add(Exiv2::XmpKey(key), &v);
}

void set_text(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  if (text.empty()) return;
  Exiv2::XmpTextValue v(xml_safe(text));
  xmp.add(Exiv2::XmpKey(key), &v);
}

// XMP writes a GPS coordinate as "DDD,MM.mmmmmmR" (degrees, decimal minutes, hemisphere). The
// minutes always take a decimal point: to_chars ignores the process's locale, which the window
// sets from the desktop (a German one would write "52,30,500000N", which no reader parses).
std::string gps_coordinate(double value, char positive, char negative) {
  const double a = std::fabs(value);
  const double deg = std::floor(a);
  char buf[48];
  char* const end = buf + sizeof buf;
  char* at = std::to_chars(buf, end, static_cast<int>(deg)).ptr;
  *at++ = ',';
  at = std::to_chars(at, end - 1, (a - deg) * 60.0, std::chars_format::fixed, 6).ptr;
  *at++ = value < 0 ? negative : positive;
  return std::string(buf, at);
}

// A position Flickr could have given: a number in range on both axes (anything else would
// write a coordinate no reader takes, or one of a place that does not exist).
bool usable_position(double latitude, double longitude) {
  return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90.0 &&
         std::fabs(longitude) <= 180.0;
}

}  // namespace

ItemMeta listed_meta(const ListedEntry& entry, std::string_view owner_fallback) {
  ItemMeta m;
  m.description = entry.description;
  const std::string& tags = entry.tags ? *entry.tags : std::string();
  for (size_t at = 0; at < tags.size();) {
    size_t end = tags.find(' ', at);
    if (end == std::string::npos) end = tags.size();
    if (end > at) m.tags.push_back(tags.substr(at, end - at));
    at = end + 1;
  }
  m.date_taken = entry.datetaken.value_or("");
  if (entry.datetakenunknown == "1") m.date_taken.clear();
  // Flickr answers a hidden or missing position with zeros and accuracy 0. The owner is given
  // their own positions whoever may see them, with "geo_is_public" and its siblings saying who
  // may: only a public one goes beside the file, which may end up on a shared drive.
  const auto& lat = entry.latitude;
  const auto& lon = entry.longitude;
  const auto& accuracy = entry.accuracy;
  const auto& is_public = entry.geo_is_public;
  if (lat && lon && accuracy && *accuracy != 0 && !(*lat == 0 && *lon == 0) && is_public &&
      *is_public == 1) {
    m.latitude = lat;
    m.longitude = lon;
  }
  m.license = entry.license;
  if (entry.pathalias && !entry.pathalias->empty())
    m.owner = *entry.pathalias;
  else if (entry.owner && !entry.owner->empty())
    m.owner = *entry.owner;
  else
    m.owner = std::string(owner_fallback);
  return m;
}

ItemMeta listed_meta(const Json& entry, std::string_view owner_fallback) {
  return listed_meta(listed_entry(entry), owner_fallback);
}

std::string photo_page(std::string_view owner, std::string_view id) {
  if (owner.empty() || id.empty()) return "";
  return flickr::hosts::photo_page_url(owner) + std::string(id) + "/";
}

Result<std::string> sidecar_packet(const Sidecar& s) {
  try {
    init_xmp();
    Exiv2::XmpData xmp;
    set_lang_alt(xmp, "Xmp.dc.title", s.title);
    set_lang_alt(xmp, "Xmp.dc.description", s.description);
    if (!s.tags.empty()) {
      Exiv2::XmpArrayValue bag(Exiv2::xmpBag);
      for (const auto& t : s.tags) bag.read(xml_safe(t));
      xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), &bag);
    }
    if (s.date_taken.size() == 19) {
      std::string iso = s.date_taken;
      iso[10] = 'T';
      set_text(xmp, "Xmp.exif.DateTimeOriginal", iso);
      set_text(xmp, "Xmp.photoshop.DateCreated", iso);
    }
    if (s.latitude && s.longitude && usable_position(*s.latitude, *s.longitude)) {
      set_text(xmp, "Xmp.exif.GPSVersionID", "2.2.0.0");
      set_text(xmp, "Xmp.exif.GPSLatitude", gps_coordinate(*s.latitude, 'N', 'S'));
      set_text(xmp, "Xmp.exif.GPSLongitude", gps_coordinate(*s.longitude, 'E', 'W'));
      set_text(xmp, "Xmp.exif.GPSMapDatum", "WGS-84");
    }
    set_text(xmp, "Xmp.dc.source", s.page);
    set_lang_alt(xmp, "Xmp.xmpRights.UsageTerms", s.license);
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::omitPacketWrapper) != 0) {
      return err("cannot encode the metadata");
    }
    // exiv2 encodes nothing at all for an empty set, and an empty file is no XMP.
    if (packet.empty()) {
      packet =
          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
          " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
          "  <rdf:Description rdf:about=\"\"/>\n"
          " </rdf:RDF>\n"
          "</x:xmpmeta>\n";
    }
    return packet;
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

std::filesystem::path sidecar_path(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  p += ".xmp";
  return p;
}

std::optional<std::time_t> taken_time(std::string_view d) {
  int y = 0, mo = 0, da = 0, h = 0, mi = 0, se = 0;
  char tail = 0;
  if (d.size() != 19 || std::sscanf(std::string(d).c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo,
                                    &da, &h, &mi, &se, &tail) != 6) {
    return std::nullopt;
  }
  if (y < 1900 || mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59 || se > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = da;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return ::timegm(&tm);
}

Status write_sidecar(const std::filesystem::path& file, const Sidecar& s) {
  const std::filesystem::path path = sidecar_path(file);
  if (path.filename().string().size() > kMaxNameBytes) {
    return err("its name would be longer than " + std::to_string(kMaxNameBytes) + " bytes");
  }
  auto packet = sidecar_packet(s);
  if (!packet) return packet.failure();
  return files::write_replace(path, *packet, files::Durability::kForReaders);
}

Status set_taken_time(const std::filesystem::path& file, std::string_view date_taken) {
  if (auto when = taken_time(date_taken)) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {*when, 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
      return err(files::describe_errno(errno));
    }
  }
  return {};
}

}  // namespace tessary::download

#pragma GCC diagnostic pop
