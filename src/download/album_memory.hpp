#pragma once
// Which albums a run may take as an earlier run left them, and what the manifests remember of
// each photoset after the run. Goes by Flickr's album list as this run read it, never by the
// facts a request carries: a plan or a pending job replays those of the day it was made.

#include <map>
#include <string>
#include <vector>

#include "download/manifest.hpp"
#include "download/plan.hpp"
#include "download/records.hpp"
#include "download/run_folders.hpp"
#include "flickr/catalogue.hpp"
#include "util/result.hpp"

namespace tessary::download {

class AlbumMemory {
 public:
  explicit AlbumMemory(const DownloadRequest& request) : req_(request) {}

  // Whether the run reads Flickr's album list: whenever the request has a photoset, check_all
  // or not, since what the run remembers must be Flickr's facts too; the list costs one call
  // per 500 albums where listing even one album costs a call of its own.
  bool wants_album_list() const;
  // Keeps what the album list says of the request's photosets. A failed album list leaves
  // nothing, so that every album is listed in full; only a refused session is an error (the
  // listings would be refused too).
  Status take_album_list(Result<std::vector<flickr::Album>> albums);

  // The listing an earlier run remembered of a photoset, when nothing says the album changed
  // since: Flickr's album list gives the stamp and counts the folder's manifest remembers, the
  // wanted size is the same and every file of the album is still in the folder. Nothing when
  // the request asks to check everything, or the album list did not name the album with a stamp.
  const RememberedAlbum* unchanged(const DownloadAlbum& album, const std::string& folder,
                                   const RunFolders& folders) const;

  // What the manifests should remember of each photoset of the request after this run: its
  // listing with the stamp and counts of Flickr's album list when every item of it was saved or
  // found, otherwise nothing. A cancelled run leaves the albums it did not finish as they were.
  // Folders whose manifest, as the run loaded it, remembers all that already are left out:
  // folding a journal keeps what a manifest remembers, so those need neither a read nor a write.
  AlbumMemories to_remember(const Plan& plan, bool cancelled, const RunFolders& folders) const;

 private:
  AlbumMemories memories(const Plan& plan, bool cancelled) const;

  const DownloadRequest& req_;
  // The request's photosets as Flickr's album list gave them at the start of the run, by id.
  std::map<std::string, flickr::Album> albums_now_;
  bool album_list_read_ = false;
};

}  // namespace tessary::download
