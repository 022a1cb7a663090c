#pragma once
// The plan of a run: the request's albums listed into tasks, in listing order, each album's
// place among them, and what the run learns of each item as it goes. Built on the run's task;
// listing pages may be asked for on the blocking pool, but their items join on the calling
// thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "download/bounded.hpp"
#include "download/manifest.hpp"
#include "download/records.hpp"
#include "download/resolve.hpp"
#include "flickr/relay_client.hpp"
#include "util/result.hpp"

namespace tessary::download {

inline constexpr uint32_t kListingPageSize = 500;

// Everything but the virtual albums is a photoset, listed by its id.
bool is_photoset(const DownloadAlbum& album);

// Lists every album of the request (or takes the photo selection) into tasks, in listing order.
// The first failed listing call ends it with that call's error. Pages are asked for through
// `post`, several at once; without one, one after the other on the calling thread.
//
// `remembered`, when given, is asked for every photoset before it is listed (with the album and
// its folder name): a listing it answers stands in for the album's own, and asks Flickr nothing.
// `spans`, when given, receives each album's place in the tasks, in request order.
using RememberedListing =
    std::function<const RememberedAlbum*(const DownloadAlbum& album, const std::string& folder)>;
struct AlbumSpan {
  size_t begin = 0;  // the album's tasks are [begin, end)
  size_t end = 0;
  bool photoset = false;    // listed through flickr.photosets.getPhotos
  bool remembered = false;  // taken from an earlier run instead of listed
};
// One listing page asked of Flickr: the answer's text goes to `read` on the calling thread
// (the service client's call_reading with the run's session).
using PageCall = std::function<Status(const std::string& method, const Json& params,
                                      const flickr::AnswerReader& read)>;
// A PageCall over a call that answers with trees, such as a stand-in for Flickr: the tree's
// text is read.
PageCall reading_call(FlickrCall call);
Result<std::vector<Task>> build_tasks(const DownloadRequest& request,
                                      const std::string& owner_display_name, const PageCall& call,
                                      const Post& post = {},
                                      const RememberedListing& remembered = {},
                                      std::vector<AlbumSpan>* spans = nullptr);
Result<std::vector<Task>> build_tasks(const DownloadRequest& request,
                                      const std::string& owner_display_name, const FlickrCall& call,
                                      const Post& post = {},
                                      const RememberedListing& remembered = {},
                                      std::vector<AlbumSpan>* spans = nullptr);

// One task of a run and what the run knows of it.
struct PlannedItem {
  Task task;
  // Of an album taken as an earlier run left it, whose files were all found.
  bool known_on_disk = false;
  // Known to be on disk, in a folder where no item is checked, so its name matters to no other
  // item.
  bool unnamed = false;
  // Saved by this run or found on disk.
  bool saved = false;
};

class Plan {
 public:
  Plan() = default;
  // The tasks and spans of build_tasks; the items of a remembered album are known to be on disk.
  Plan(std::vector<Task> tasks, std::vector<AlbumSpan> spans);

  size_t size() const { return items_.size(); }
  PlannedItem& operator[](size_t i) { return items_[i]; }
  const PlannedItem& operator[](size_t i) const { return items_[i]; }
  const std::vector<AlbumSpan>& spans() const { return spans_; }

  // The album folders of the items, each once, in plan order.
  std::vector<std::string> folders() const;
  // The folders with an item not known to be on disk: whose a file is matters to their checks.
  std::set<std::string> checked_folders() const;
  // Marks the items known to be on disk in folders none of `checked` names.
  void mark_unnamed(const std::set<std::string>& checked);
  // The last task listed under a photo id, for its report entry; nothing for an unknown id.
  const Task* find(const std::string& photo_id) const;
  // Whether every item of the span was saved or found.
  bool whole(const AlbumSpan& span) const;

 private:
  std::vector<PlannedItem> items_;
  std::vector<AlbumSpan> spans_;
  std::unordered_map<std::string, size_t> by_id_;
};

}  // namespace tessary::download
