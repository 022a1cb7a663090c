#include "download/run_folders.hpp"

#include "download/naming.hpp"

namespace tessary::download {

void RunFolders::load(const std::vector<std::string>& folders) {
  std::vector<const std::string*> fresh;
  for (const auto& folder : folders) {
    if (loaded_.insert(folder).second) fresh.push_back(&folder);
  }
  // Each folder is read on the pool; the maps are filled here, on the run's thread.
  struct Loaded {
    Manifest manifest;
    FolderListing listing;
  };
  drive_bounded<Loaded>(
      fresh.size(), kStageLimit, post_,
      [&](size_t i) {
        const auto path = folder_path(dest_dir_, *fresh[i]);
        return Loaded{load_manifest(path), FolderListing::read(path)};
      },
      [&](size_t i, Loaded loaded) {
        manifests_[*fresh[i]] = std::move(loaded.manifest);
        listings_[*fresh[i]] = std::move(loaded.listing);
      });
}

void RunFolders::saved(const std::string& folder, const std::string& file) {
  if (auto l = listings_.find(folder); l != listings_.end()) l->second.add(file);
}

void RunFolders::fill(ResolveContext& ctx) const {
  ctx.dest_dir = dest_dir_;
  ctx.manifests = &manifests_;
  ctx.owners = &owners_;
  ctx.listings = &listings_;
}

}  // namespace tessary::download
