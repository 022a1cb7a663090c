#pragma once
// Every file the core writes goes through these helpers; every file that replaces another is
// renamed into place by rename_into_place, with the durability its caller states.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tessary::files {

// Creates or truncates `path` and writes all of `data`. The error is the system's description.
Status write_whole(const std::filesystem::path& path, std::string_view data);

// How far a file renamed into place has reached the disk when the rename returns. Readers see the
// old file or the whole new one at every level; the levels differ in what a power cut leaves.
enum class Durability {
  // Nothing waits for the disk: what a power cut leaves is up to the file system. For records
  // that are written again whenever they change (settings, manifests, sidecars).
  kForReaders,
  // The contents reach the disk before the rename, so after a power cut the name holds the old
  // file or the whole new one. For downloaded files.
  kContents,
  // As kContents, and the folder is flushed after the rename, so the new file is there for good
  // when the call returns. For the executable an update replaces.
  kContentsAndName,
};

// Renames the temporary file `temp`, open as `fd`, over `target` in one step, flushed as
// `durability` asks. Closes `fd` in every case; when anything fails, `temp` is removed. `temp`
// must be on the same file system as `target` (beside it). The error is the system's description.
Status rename_into_place(int fd, const std::filesystem::path& temp,
                         const std::filesystem::path& target, Durability durability);

// Writes `data` to a temporary file of its own beside `path` (".tessary-XXXXXXXXXXXX.tmp", short
// whatever the target's name), then renames it over `path` with rename_into_place. Safe to call for
// the same path from several threads at once; the last rename wins.
Status write_replace(const std::filesystem::path& path, std::string_view data,
                     Durability durability);

// Writes all of `data` to an open descriptor, retrying short and interrupted writes. The error
// is the system's description. For writers that stream into their own file piece by piece.
Status write_fd(int fd, std::string_view data);

// Reads a whole file; the error is the system's description.
Result<std::string> read_whole(const std::filesystem::path& path);

// Removes a file; a missing file counts as success.
Status remove_file(const std::filesystem::path& path);

// The system's description of an errno value.
std::string describe_errno(int code);

// That description as an error, with the kind a person can act on (a full disk, a folder that
// may not be written) as its code.
Error errno_error(int code);

}  // namespace tessary::files
