#include "download/exif.hpp"

#include <exception>
#include <mutex>

// exiv2 0.27 still hands out std::auto_ptr, which C++20 headers flag as deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace tessary::download {
namespace {

constexpr const char* kDescriptionKey = "Exif.Image.ImageDescription";

// exiv2's XMP toolkit must be initialised once before any thread uses it, and its warnings
// about odd files would otherwise go to standard error.
void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

}  // namespace

std::string attribution_text(const CreditRow& row) {
  return "Author: " + row.author + " | License: " + row.license + " | Source: " + row.source +
         " | via Tessary";
}

bool wants_attribution(std::string_view extension) {
  return extension == "jpg" || extension == "jpeg" || extension == "png";
}

// Runs on the blocking pool, one call per file; exiv2 throws, so everything stays in here.
bool add_attribution_exif(const std::filesystem::path& path, const std::string& text) {
  bool writing = false;
  try {
    init_exiv2();
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path.string());
    if (image.get() == nullptr) return false;
    try {
      image->readMetadata();
    } catch (const std::exception&) {
      // Unreadable metadata: start from an empty set rather than give up on the file.
      image->clearMetadata();
    }
    Exiv2::ExifData& exif = image->exifData();
    if (exif.findKey(Exiv2::ExifKey(kDescriptionKey)) != exif.end()) return false;
    exif[kDescriptionKey] = text;
    writing = true;
    image->writeMetadata();
  } catch (const std::exception&) {
    // The saved file keeps its content as downloaded; the item still counts as saved.
  } catch (...) {
  }
  return writing;
}

}  // namespace tessary::download

#pragma GCC diagnostic pop
