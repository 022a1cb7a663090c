#pragma once
// The attribution written into other people's saved images as EXIF ImageDescription. Blocking
// file work: the download hands it to the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "download/credits.hpp"

namespace tessary::download {

// "Author: <author> | License: <license> | Source: <source> | via Tessary".
std::string attribution_text(const CreditRow& row);

// Whether a saved file of this extension gets the description ("jpg", "jpeg", "png"; exact case).
bool wants_attribution(std::string_view extension);

// Sets ImageDescription to `text` unless the file already has one (whatever its value). Never
// fails towards the caller: unreadable or unwritable metadata leaves the file as it is. True when
// the file may have been rewritten (a write was attempted), false when it was left untouched.
bool add_attribution_exif(const std::filesystem::path& path, const std::string& text);

}  // namespace tessary::download
