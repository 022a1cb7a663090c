/*
 * Decides which photosets can skip a fresh listing and what each folder's manifest should remember
 * afterwards. The album list has to be taken in first, because both decisions compare against the
 * stamps and counts it leaves in albums_now_. Before the downloads, unchanged() matches those
 * facts with the loaded manifests; after them, to_remember() builds new memories from the plan and
 * drops the folders that would gain nothing.
 */
#include "download/album_memory.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "download/naming.hpp"
#include "util/log.hpp"

namespace tessary::download {

bool AlbumMemory::wants_album_list() const {
  return req_.photos.empty() && std::any_of(req_.albums.begin(), req_.albums.end(), is_photoset);
}

Status AlbumMemory::take_album_list(Result<std::vector<flickr::Album>> albums) {
  if (!albums) {
    // This failure leaves album_list_read_ false, as the tolerated ones below do, but it is passed
    // up to the caller.
    if (albums.code() == ErrorCode::kReauth) return albums.failure();
    logu::line("listing", "album list: " + albums.error() + "; every album is listed in full");
    return {};
  }
  album_list_read_ = true;
  std::set<std::string> wanted;
  for (const auto& album : req_.albums)
    if (is_photoset(album)) wanted.insert(album.id);
  for (flickr::Album& album : *albums) {
    if (wanted.count(album.id) != 0) albums_now_.insert_or_assign(album.id, std::move(album));
  }
  return {};
}

const RememberedAlbum* AlbumMemory::unchanged(const DownloadAlbum& album, const std::string& folder,
                                              const RunFolders& folders) const {
  if (req_.check_all) return nullptr;
  auto now = albums_now_.find(album.id);
  // Without a stamp a change could go unseen, so the album counts as changed.
  if (now == albums_now_.end() || !now->second.date_update) return nullptr;
  auto manifest = folders.manifests().find(folder);
  if (manifest == folders.manifests().end()) return nullptr;
  auto memory = manifest->second.albums.find(album.id);
  if (memory == manifest->second.albums.end()) return nullptr;
  const RememberedAlbum& r = memory->second;
  if (r.date_update != *now->second.date_update || r.photos != now->second.photos ||
      r.videos != now->second.videos || r.size != req_.size)
    return nullptr;
  // at() throws for a folder without contents, so every folder with a loaded manifest needs its
  // contents loaded too.
  if (!still_whole(r, manifest->second, folder_path(folders.dest_dir(), folder),
                   folders.contents().at(folder)))
    return nullptr;
  return &r;
}

AlbumMemories AlbumMemory::memories(const Plan& plan, bool cancelled) const {
  AlbumMemories out;
  const auto& spans = plan.spans();
  for (size_t a = 0; a < spans.size() && a < req_.albums.size(); ++a) {
    const AlbumSpan& span = spans[a];
    if (!span.photoset) continue;
    const DownloadAlbum& album = req_.albums[a];
    const std::string& folder =
        span.begin < span.end ? plan[span.begin].task.folder : std::string();
    if (folder.empty()) continue;  // an empty album has nothing to remember and costs one call
    std::optional<RememberedAlbum> memory;
    const bool whole = plan.whole(span);
    // If one of three items failed, a finished run goes on to store an empty memory, which makes
    // the manifest forget the album; a cancelled run stores no entry, so the old memory stays.
    if (!whole && cancelled) continue;
    auto now = albums_now_.find(album.id);
    // Without the album list nothing says which facts go with this listing; what an earlier run
    // remembered still holds, since any change since then has moved Flickr's stamp past it.
    if (whole && !album_list_read_) continue;
    // A whole album that the list lacks, or gives without a stamp, also ends with an empty memory:
    // later runs would have no stamp to compare.
    if (whole && now != albums_now_.end() && now->second.date_update) {
      memory = RememberedAlbum{
          *now->second.date_update, now->second.photos, now->second.videos, req_.size, {}};
      memory->items.reserve(span.end - span.begin);
      for (size_t i = span.begin; i < span.end; ++i)
        memory->items.push_back(ListedItem{plan[i].task.id, plan[i].task.title});
    }
    out[folder][album.id] = std::move(memory);
  }
  return out;
}

AlbumMemories AlbumMemory::to_remember(const Plan& plan, bool cancelled,
                                       const RunFolders& folders) const {
  AlbumMemories memories = this->memories(plan, cancelled);
  // A folder is dropped only when all its albums match the manifest; one differing album keeps the
  // whole folder in.
  std::erase_if(memories, [&](const auto& folder_albums) {
    const auto& [folder, albums] = folder_albums;
    auto loaded = folders.manifests().find(folder);
    if (loaded == folders.manifests().end()) return false;
    const auto& known = loaded->second.albums;
    return std::all_of(albums.begin(), albums.end(), [&](const auto& id_album) {
      const auto& [id, album] = id_album;
      auto it = known.find(id);
      // A memory must equal the stored one, while an empty one matches only if the manifest does
      // not know the album.
      return album ? it != known.end() && it->second == *album : it == known.end();
    });
  });
  return memories;
}

}  // namespace tessary::download
