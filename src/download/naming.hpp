#pragma once
// Folder and file names of a backup. Every run, the estimate, the manifests and the reports build
// names through these functions, so that a later run finds what an earlier one saved and the
// estimate looks exactly where the run will write. Pure functions; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::download {

// Removes / ? < > \ : * | " and the control characters U+0000..U+001F and U+0080..U+009F, turns
// a text of dots only into "", and cuts the result to at most 255 bytes on a character
// boundary. Never fails; the result may be empty. The result never contains a path separator
// and is never "." or "..".
std::string sanitize(std::string_view text);

// The album folder name relative to the destination: "<owner>-<title>" (each sanitised
// separately) for an album, the sanitised owner alone for a photo selection (no title).
std::string album_folder(std::string_view owner_display_name,
                         const std::optional<std::string>& album_title);

// "<index>_<sanitised title>"; an empty title counts as "Untitled".
std::string base_name(uint64_t index, std::string_view title);

// The base name of an item whose usual one belongs to another photo of the same folder (two
// albums whose titles sanitise alike): "<base>-<photo id>".
std::string own_base_name(std::string_view base, std::string_view photo_id);

// "mp4" for a video; otherwise what follows the last "." of the address when it is at most
// 4 bytes and holds no "/" (possibly empty), else "jpg".
std::string extension_for(std::string_view source_url, bool is_video);

// "<base>.<extension>".
std::string file_name(std::string_view base, std::string_view source_url, bool is_video);

// The file name followed by ".part"; a download streams into it and renames it into place.
std::string temp_name(std::string_view base, std::string_view source_url, bool is_video);

// The extensions of the media files a backup saves, in the order the skip test probes them;
// the estimate counts a folder's media files by them too.
inline constexpr std::string_view kProbeExtensions[] = {"jpg", "jpeg", "png",  "gif",
                                                        "mp4", "mov",  "webp", "tiff"};

// The destination joined with an album folder name. With names from album_folder() the result
// always lies inside dest_dir (or is dest_dir itself for an empty folder name).
std::filesystem::path folder_path(const std::filesystem::path& dest_dir, std::string_view folder);

}  // namespace tessary::download
