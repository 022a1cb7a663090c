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

// A file just created for this process alone, open for writing.
struct NewFile {
  int fd = -1;
  std::filesystem::path path;
};

// Creates a new, empty file in `folder` under a name nobody can predict (".tessary-" and twelve
// random letters and digits, then `suffix`: short whatever the target's name), relative to the
// folder's descriptor with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666 less the umask. Nothing already
// in the folder (a link, another's file) is ever opened for writing this way: every file written
// into a backup folder starts here and is renamed into place, and a rename replaces a link
// rather than writing where it points. The error is the system's description.
Result<NewFile> create_new_in(const std::filesystem::path& folder, std::string_view suffix);

// Writes `data` to a new file of its own beside `path` (create_new_in, ".tmp"), then renames it
// over `path` with rename_into_place. Safe to call for the same path from several threads at
// once; the last rename wins.
Status write_replace(const std::filesystem::path& path, std::string_view data,
                     Durability durability);

// Writes all of `data` to an open descriptor, retrying short and interrupted writes. The error
// is the system's description. For writers that stream into their own file piece by piece.
Status write_fd(int fd, std::string_view data);

// The largest record read_whole reads. The largest records are manifests: one of an album of
// 100,000 items that it remembers is about 25 MiB with titles of 30 characters and 57 MiB with
// titles of 200; a manifest that could not be read would have every item fetched again.
inline constexpr size_t kMaxRecordBytes = size_t{256} << 20;

// Whether reading follows a symbolic link at the path's last component. Records in the
// configuration folder may be links the person made; files in a backup folder are never followed
// (a link planted there would have the application read, and copy on, whatever it points to).
enum class Links { kFollow, kRefuse };

// Reads a whole regular file of at most `limit` bytes. Whatever else is at the path (a FIFO,
// which is opened without waiting for a writer; a device; a folder; a link when `links` refuses
// them) is an error saying so, as is a larger file, which is not read at all. Otherwise the
// error is the system's description.
Result<std::string> read_whole(const std::filesystem::path& path, Links links = Links::kFollow,
                               size_t limit = kMaxRecordBytes);

// Removes a file; a missing file counts as success.
Status remove_file(const std::filesystem::path& path);

// The system's description of an errno value.
std::string describe_errno(int code);

// That description as an error, with the kind a person can act on (a full disk, a folder that
// may not be written) as its code.
Error errno_error(int code);

}  // namespace tessary::files
