#pragma once
// Desktop integration: folders and web pages opened in their default applications, the write
// test for a destination folder, and the portable edition.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/opener.hpp"
#include "util/result.hpp"

namespace tessary::app {

// False for anything that is not an existing, writable directory; leaves nothing behind.
bool check_dir_writable(const std::string& path);

// The address of a page the page may open by name: one of the three legal pages of the site, or
// "flickr_key", Flickr's page for creating an API key. Nothing for any other name.
std::optional<std::string> legal_page_url(const std::string& site_url, const std::string& page);

// True when a "PORTABLE" entry (file or folder) sits beside the executable.
bool portable_mode(const std::optional<std::filesystem::path>& executable);

// The portable edition's download: this platform's archive beside its release manifest.
std::string portable_download_url(const std::string& update_url);

}  // namespace tessary::app
