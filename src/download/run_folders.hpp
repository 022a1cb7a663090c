#pragma once
// What a run knows of its album folders on disk: each folder's manifest and the names in it,
// read once per run on the blocking pool, and whose each file is. Only the run's thread changes
// it, between the checking stages, which read it side by side.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "download/bounded.hpp"
#include "download/folder_contents.hpp"
#include "download/manifest.hpp"
#include "download/resolve.hpp"

namespace tessary::download {

class RunFolders {
 public:
  RunFolders(std::filesystem::path dest_dir, Post post)
      : dest_dir_(std::move(dest_dir)), post_(std::move(post)) {}

  // Loads the folders' manifests and reads their names, each folder once per run; several
  // folders at once (a library has hundreds, each with its manifest to parse).
  void load(const std::vector<std::string>& folders);
  // Whose each file of these folders is, as their manifests say.
  void learn_owners(const std::set<std::string>& folders) {
    owners_ = file_owners(manifests_, &folders);
  }
  // A file this run saved: a later chunk's skip test finds it, as a probe of the folder would.
  void saved(const std::string& folder, const std::string& file);

  // Every folder loaded so far.
  const std::set<std::string>& loaded() const { return loaded_; }
  const Manifests& manifests() const { return manifests_; }
  const FolderContentsMap& contents() const { return contents_; }
  const std::filesystem::path& dest_dir() const { return dest_dir_; }

  // What the checks read of the folders, with the rest of their context left to the caller.
  void fill(ResolveContext& ctx) const;

 private:
  std::filesystem::path dest_dir_;
  Post post_;
  std::set<std::string> loaded_;
  Manifests manifests_;
  FolderContentsMap contents_;
  FileOwners owners_;
};

}  // namespace tessary::download
