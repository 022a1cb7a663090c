/*
 * Reads each folder's manifest and names once, notes files as they are saved, and lends the maps
 * to the checks.
 */
#include "download/run_folders.hpp"

#include "download/naming.hpp"

namespace tessary::download {

void RunFolders::load(const std::vector<std::string>& folders) {
  std::vector<const std::string*> fresh;
  for (const auto& folder : folders) {
    // Inserting first also drops repeats within one call: "A", "A" gives one read.
    if (loaded_.insert(folder).second) fresh.push_back(&folder);
  }
  // Each folder is read on the pool; the maps are filled here, on the run's thread.
  struct Loaded {
    Manifest manifest;
    FolderContents contents;
  };
  drive_bounded<Loaded>(
      fresh.size(), kStageLimit, post_,
      [&](size_t i) {
        const auto path = folder_path(dest_dir_, *fresh[i]);
        return Loaded{load_manifest(path), FolderContents::read(path)};
      },
      [&](size_t i, Loaded loaded) {
        manifests_[*fresh[i]] = std::move(loaded.manifest);
        contents_[*fresh[i]] = std::move(loaded.contents);
      });
}

void RunFolders::saved(const std::string& folder, const std::string& file) {
  // A folder not loaded yet is skipped; a later load reads its names from disk anyway.
  if (auto l = contents_.find(folder); l != contents_.end()) l->second.add(file);
}

void RunFolders::fill(ResolveContext& ctx) const {
  ctx.dest_dir = dest_dir_;
  // Only pointers are handed over, so this object must outlive the context.
  ctx.manifests = &manifests_;
  ctx.owners = &owners_;
  ctx.contents = &contents_;
}

}  // namespace tessary::download
