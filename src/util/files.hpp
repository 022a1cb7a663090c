#pragma once
// Every file the core writes goes through one of these two helpers.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tessary::files {

// Creates or truncates `path` and writes all of `data`. The error is the system's description.
Status write_whole(const std::filesystem::path& path, std::string_view data);

// Writes `data` to a temporary file of its own beside `path` (".tessary-XXXXXXXXXXXX.tmp"), then
// renames it over `path` in one step: readers see the old file or the new one, never a part. Safe
// to call for the same path from several threads at once; the last rename wins.
Status write_replace(const std::filesystem::path& path, std::string_view data);

// Writes all of `data` to an open descriptor, retrying short and interrupted writes. The error
// is the system's description. For writers that stream into their own file piece by piece.
Status write_fd(int fd, std::string_view data);

// Reads a whole file; the error is the system's description.
Result<std::string> read_whole(const std::filesystem::path& path);

// Removes a file; a missing file counts as success.
Status remove_file(const std::filesystem::path& path);

// The system's description of an errno value.
std::string describe_errno(int code);

}  // namespace tessary::files
