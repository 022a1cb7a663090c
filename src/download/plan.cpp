#include "download/plan.hpp"

#include <algorithm>
#include <optional>

#include "download/listing.hpp"
#include "download/naming.hpp"
#include "flickr/paging.hpp"
#include "util/log.hpp"

namespace tessary::download {
namespace {

constexpr const char* kPhotosetListing = "flickr.photosets.getPhotos";

// Where an album's items come from: the method that pages through them and its parameters.
struct AlbumSource {
  std::string method;
  Json extra;         // the album's own parameter, besides "page" and "per_page"
  const char* paged;  // the answer's member that holds "pages", "total" and the items
};

Result<AlbumSource> source_of(const DownloadAlbum& album, const std::optional<std::string>& owner) {
  if (is_photoset(album))
    return AlbumSource{kPhotosetListing, Json{{"photoset_id", album.id}}, "photoset"};
  const std::string& kind = album.kind;
  if (kind == "favorites" || kind == "photostream") {
    if (!owner) return err("missing owner for " + kind);
    return AlbumSource{
        kind == "favorites" ? "flickr.favorites.getPublicList" : "flickr.people.getPublicPhotos",
        Json{{"user_id", *owner}}, "photos"};
  }
  return AlbumSource{"flickr.photos.getNotInSet", Json::object(), "photos"};
}

// One listing page, read into tasks (without their place in the album yet).
struct ListedPage {
  Status status;
  std::vector<Task> tasks;
  flickr::PageInfo info;
};

ListedPage read_page(const PageCall& call, const AlbumSource& source, const std::string& folder,
                     uint32_t page) {
  Json params = source.extra;
  params["page"] = std::to_string(page);
  params["per_page"] = std::to_string(kListingPageSize);
  params["extras"] = kListingExtras;
  ListedPage out;
  // Read on this thread, straight from the answer's text.
  std::optional<ListingPage> answer;
  out.status =
      call(source.method, params, [&](std::string_view text) -> Result<flickr::AnswerHead> {
        auto read = read_listing_text(text, source.paged);
        if (!read) return read.failure();
        answer = std::move(read).value();
        return answer->head;
      });
  if (!out.status) return out;
  // An answer without the listing in it (no list object, or a list that is not one) is no
  // listing at all: read as an empty album, it would report the album backed up. An empty
  // array, or no array inside the list object, is an empty page.
  if (!answer || !answer->listed) {
    out.status = err("bad response: no list of items in the answer to " + source.method);
    return out;
  }
  // A photoset names its owner once, beside its entries.
  const std::string set_owner = answer->owner.value_or("");
  out.tasks.reserve(answer->entries.size());
  for (ListedEntry& e : answer->entries) {
    out.tasks.push_back(Task{e.id ? std::move(*e.id) : std::string(),
                             e.title ? std::move(*e.title) : std::string(), folder, 0,
                             listed_sizes(e), listed_meta(e, set_owner)});
  }
  out.info = answer->info;
  return out;
}

// Pages of 500 until the answer's "pages" (a short page in the middle is followed by the next
// one). Once the first page has told how many there are, up to four of the following pages are
// asked for at once, and their items still join in page order; pages asked for beyond where
// the listing ends are dropped. When the items gathered differ from the answer's
// "total", one line on standard error says so and the run goes on with what it has.
Status list_album(const PageCall& call, const Post& post, const AlbumSource& source,
                  const std::string& album_id, const std::string& folder, std::vector<Task>& out) {
  uint64_t index = 0;
  std::optional<uint32_t> total;
  std::optional<uint32_t> last_known;  // the last page the answers so far promise
  for (uint32_t page = 1;;) {
    const uint32_t batch = post && last_known && *last_known > page
                               ? std::min<uint32_t>(*last_known - page + 1, kStageLimit)
                               : 1;
    std::vector<ListedPage> pages(batch);
    if (batch == 1) {
      pages[0] = read_page(call, source, folder, page);
    } else {
      drive_bounded<ListedPage>(
          batch, kStageLimit, post,
          [&](size_t i) { return read_page(call, source, folder, page + i); },
          [&](size_t i, ListedPage listed) { pages[i] = std::move(listed); });
    }
    for (ListedPage& listed : pages) {
      if (!listed.status) return listed.status;
      const size_t held = listed.tasks.size();
      for (Task& t : listed.tasks) {
        t.index = ++index;
        out.push_back(std::move(t));
      }
      if (listed.info.total) total = listed.info.total;
      if (listed.info.pages && *listed.info.pages > 0) last_known = listed.info.pages;
      if (!flickr::more_pages(page, held, kListingPageSize, listed.info)) {
        if (total && *total != index) {
          logu::line("listing", "album " + album_id + ": expected " + std::to_string(*total) +
                                    " items, got " + std::to_string(index));
        }
        return {};
      }
      ++page;
    }
  }
}

}  // namespace

bool is_photoset(const DownloadAlbum& album) {
  const std::string& kind = album.kind;
  return kind != "favorites" && kind != "photostream" && kind != "notinset" &&
         !(kind.empty() && album.is_virtual);
}

PageCall reading_call(FlickrCall call) {
  return [call = std::move(call)](const std::string& method, const Json& params,
                                  const flickr::AnswerReader& read) -> Status {
    auto answer = call(method, params);
    if (!answer) return answer.failure();
    auto head = read(jsonu::dump_compact(*answer));
    if (!head) return err("bad response: " + head.error());
    return {};
  };
}

Result<std::vector<Task>> build_tasks(const DownloadRequest& request,
                                      const std::string& owner_display_name, const FlickrCall& call,
                                      const Post& post, const RememberedListing& remembered,
                                      std::vector<AlbumSpan>* spans) {
  return build_tasks(request, owner_display_name, reading_call(call), post, remembered, spans);
}

Result<std::vector<Task>> build_tasks(const DownloadRequest& request,
                                      const std::string& owner_display_name, const PageCall& call,
                                      const Post& post, const RememberedListing& remembered,
                                      std::vector<AlbumSpan>* spans) {
  std::vector<Task> tasks;
  if (!request.photos.empty()) {
    const std::string folder = album_folder(owner_display_name, std::nullopt);
    uint64_t index = 0;
    for (const auto& p : request.photos) tasks.push_back(Task{p.id, p.title, folder, ++index});
    return tasks;
  }
  for (const auto& album : request.albums) {
    auto source = source_of(album, request.owner_nsid);
    if (!source) return source.failure();
    const std::string folder = album_folder(owner_display_name, album.title);
    AlbumSpan span;
    span.begin = tasks.size();
    span.photoset = source->method == kPhotosetListing;
    const RememberedAlbum* memory =
        span.photoset && remembered ? remembered(album, folder) : nullptr;
    if (memory != nullptr) {
      span.remembered = true;
      uint64_t index = 0;
      for (const auto& item : memory->items)
        tasks.push_back(Task{item.id, item.title, folder, ++index});
    } else {
      auto st = list_album(call, post, *source, album.id, folder, tasks);
      if (!st) return st.failure();
    }
    span.end = tasks.size();
    if (spans != nullptr) spans->push_back(span);
  }
  return tasks;
}

Plan::Plan(std::vector<Task> tasks, std::vector<AlbumSpan> spans) : spans_(std::move(spans)) {
  items_.reserve(tasks.size());
  by_id_.reserve(tasks.size());
  for (Task& t : tasks) {
    by_id_[t.id] = items_.size();
    items_.push_back(PlannedItem{std::move(t)});
  }
  for (const AlbumSpan& span : spans_) {
    if (!span.remembered) continue;
    for (size_t i = span.begin; i < span.end && i < items_.size(); ++i)
      items_[i].known_on_disk = true;
  }
}

std::vector<std::string> Plan::folders() const {
  std::vector<std::string> out;
  const std::string* last = nullptr;  // an album's tasks share their folder
  for (const PlannedItem& item : items_) {
    if (last != nullptr && *last == item.task.folder) continue;
    last = &item.task.folder;
    if (std::find(out.begin(), out.end(), *last) == out.end()) out.push_back(*last);
  }
  return out;
}

std::set<std::string> Plan::checked_folders() const {
  std::set<std::string> out;
  for (const PlannedItem& item : items_)
    if (!item.known_on_disk) out.insert(item.task.folder);
  return out;
}

void Plan::mark_unnamed(const std::set<std::string>& checked) {
  for (PlannedItem& item : items_)
    item.unnamed = item.known_on_disk && checked.count(item.task.folder) == 0;
}

const Task* Plan::find(const std::string& photo_id) const {
  auto it = by_id_.find(photo_id);
  return it == by_id_.end() ? nullptr : &items_[it->second].task;
}

bool Plan::whole(const AlbumSpan& span) const {
  return std::all_of(items_.begin() + static_cast<std::ptrdiff_t>(span.begin),
                     items_.begin() + static_cast<std::ptrdiff_t>(span.end),
                     [](const PlannedItem& item) { return item.saved; });
}

}  // namespace tessary::download
