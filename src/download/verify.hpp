#pragma once
// Checking an archive: every file a manifest names is read again and its SHA-256 compared with
// the fingerprint the manifest keeps, folder by folder under a destination. A row without a
// fingerprint (saved by an earlier version, or found on disk by a run) gets the one of the file
// as it is now, recorded in the manifest once its folder is checked. Runs on the caller's
// thread, with helper threads of its own for the reading.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/manifest.hpp"

namespace tessary::download {

// What a check found of one file.
enum class FileState {
  kWhole,         // its fingerprint is the manifest's
  kChanged,       // it reads, with another fingerprint
  kMissing,       // the manifest names it, the folder has no such file (or a link there)
  kUnreadable,    // it is there but cannot be read to its end
  kUnverifiable,  // the manifest keeps no fingerprint of it yet
  kUnnamed,       // a media file in the folder that its manifest does not name
};
inline constexpr size_t kFileStates = 6;
// "whole", "changed", "missing", "unreadable", "unverifiable", "unnamed".
std::string_view state_name(FileState state);

// What says which files a folder should hold.
enum class FolderRecord {
  kManifest,    // a manifest (or the journal of a run that did not reach its end)
  kNone,        // a folder with media files and no manifest
  kUnreadable,  // a manifest that is not one
};
std::string_view record_name(FolderRecord record);

struct FolderCheck {
  std::string folder;  // relative to the destination; "" for the destination itself
  FolderRecord record = FolderRecord::kManifest;
  uint64_t counts[kFileStates] = {};
  uint64_t count(FileState s) const { return counts[static_cast<size_t>(s)]; }
};

// A file that is not whole.
struct Finding {
  std::string folder;
  std::string file;
  std::string photo_id;  // empty for an unnamed file
  FileState state = FileState::kWhole;
  std::string detail;  // why it cannot be read, when that is the finding
  std::optional<std::string> version = std::nullopt;  // as the manifest recorded it
};

struct VerifyResult {
  std::vector<FolderCheck> folders;  // in name order
  std::vector<Finding> findings;     // folder by folder, in the manifests' order
  uint64_t counts[kFileStates] = {};
  uint64_t bytes = 0;     // read to compute fingerprints
  uint64_t recorded = 0;  // fingerprints written into manifests
  bool cancelled = false;
  uint64_t count(FileState s) const { return counts[static_cast<size_t>(s)]; }
  // Whether the archive lost something: a file changed, missing or unreadable, or a manifest
  // that cannot be read.
  bool damaged() const;
};

struct VerifyProgress {
  uint64_t checked = 0;  // files named by manifests whose check is over
  uint64_t total = 0;    // files named by manifests
  uint64_t bytes = 0;
};

struct VerifyOptions {
  // Files read at once; 0: decided by the disk (one at a time on a spinning disk).
  unsigned jobs = 0;
  // Record the fingerprints of rows that have none (folders whose check was not cut short).
  bool record = true;
  // Checked before every file; a set flag ends the check early, recording nothing more.
  const std::atomic<bool>* cancel = nullptr;
  // Called after every 1/500 of the files (every file of a small archive) and once at the end,
  // from whichever thread; never two at once.
  std::function<void(const VerifyProgress&)> progress = {};
  // Only these folders, when given (names relative to the destination).
  std::optional<std::vector<std::string>> only = std::nullopt;
};

// Checks the album folders directly under `dest` and `dest` itself (when it holds a manifest).
// Hidden folders and links are passed over. A folder without a manifest is reported only when it
// holds media files.
VerifyResult verify_archive(const std::filesystem::path& dest, const VerifyOptions& options);

// How many files to read at once under `path`: 1 on a spinning disk, 4 otherwise.
unsigned default_verify_jobs(const std::filesystem::path& path);

}  // namespace tessary::download
