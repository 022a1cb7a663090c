#pragma once
// The names inside the album folders of a run, each folder read once, so
// that the skip test of an item is a few lookups in memory instead of eight file system probes.
// Read on the run's task at its start; the checking stage only looks names up (read-only, so
// safe from several item checks at once); the run's task adds the names of the files it saves
// between two checking stages, so that a later chunk finds them as a probe would.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tessary::download {

class FolderContents {
 public:
  // Lists the folder. A folder that does not exist holds no names; one that cannot be listed
  // completely leaves every lookup that misses to the file system.
  static FolderContents read(const std::filesystem::path& folder_path);

  // The answer of probe_name() for this folder: the first "<base>.<ext>" of kProbeExtensions
  // that exists in it. A name the contents hold exists; a name they lack is asked of the file
  // system only where that may find it under another spelling (a file system that ignores case
  // or Unicode normalisation, or a folder that could not be listed completely).
  std::optional<std::string> probe(const std::filesystem::path& folder_path,
                                   std::string_view base) const;

  // Whether an entry of that exact name is in the folder (asked of the file system only where a
  // miss in the contents does not settle it).
  bool holds(const std::filesystem::path& folder_path, const std::string& name) const;

  // A file this run has put into the folder.
  void add(std::string name) { names_.insert(std::move(name)); }

  // Whether a miss in the contents settles that a name does not exist. False on file systems
  // not known to look names up byte for byte.
  bool exact() const { return exact_; }

  // For tests: contents with the given names whose misses are (or are not) final.
  static FolderContents of(std::unordered_set<std::string> names, bool exact) {
    FolderContents f;
    f.names_ = std::move(names);
    f.exact_ = exact;
    return f;
  }

 private:
  std::unordered_set<std::string> names_;
  bool exact_ = true;
};

// Album folder name (relative to the destination) to its names, as read for a run.
using FolderContentsMap = std::map<std::string, FolderContents>;

// Whether the file system holding this existing folder looks names up byte for byte (no case
// folding, no Unicode normalisation), so that a name missing from its contents cannot exist.
bool looks_up_names_exactly(const std::filesystem::path& folder_path);

}  // namespace tessary::download
