#include "download/run.hpp"

#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <semaphore>
#include <set>
#include <unordered_map>
#include <variant>

#include "download/bounded.hpp"
#include "download/credits.hpp"
#include "download/listing.hpp"
#include "download/manifest.hpp"
#include "download/naming.hpp"
#include "download/pending_job.hpp"
#include "download/report.hpp"
#include "download/stream.hpp"
#include "flickr/catalogue.hpp"
#include "flickr/licenses.hpp"
#include "flickr/paging.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessary::download {
namespace {

constexpr size_t kMaxReasonChars = 120;
constexpr const char* kPhotosetListing = "flickr.photosets.getPhotos";

// How one album is listed.
struct Listing {
  std::string method;
  Json extra;         // the album's own parameter, besides "page" and "per_page"
  const char* paged;  // the answer's member that holds "pages", "total" and the items
};

// Everything but the virtual albums is a photoset, listed by its id.
bool is_photoset(const DownloadAlbum& album) {
  const std::string& kind = album.kind;
  return kind != "favorites" && kind != "photostream" && kind != "notinset" &&
         !(kind.empty() && album.is_virtual);
}

Result<Listing> listing_for(const DownloadAlbum& album, const std::optional<std::string>& owner) {
  if (is_photoset(album))
    return Listing{kPhotosetListing, Json{{"photoset_id", album.id}}, "photoset"};
  const std::string& kind = album.kind;
  if (kind == "favorites" || kind == "photostream") {
    if (!owner) return err("missing owner for " + kind);
    return Listing{
        kind == "favorites" ? "flickr.favorites.getPublicList" : "flickr.people.getPublicPhotos",
        Json{{"user_id", *owner}}, "photos"};
  }
  return Listing{"flickr.photos.getNotInSet", Json::object(), "photos"};
}

// One listing page, read into tasks (without their place in the album yet).
struct ListedPage {
  Status status;
  std::vector<Task> tasks;
  flickr::PageInfo info;
};

ListedPage read_page(const PageCall& call, const Listing& listing, const std::string& folder,
                     uint32_t page) {
  Json params = listing.extra;
  params["page"] = std::to_string(page);
  params["per_page"] = std::to_string(kListingPageSize);
  params["extras"] = kListingExtras;
  ListedPage out;
  // Read on this thread, straight from the answer's text.
  std::optional<ListingPage> answer;
  out.status =
      call(listing.method, params, [&](std::string_view text) -> Result<flickr::AnswerHead> {
        auto read = read_listing_text(text, listing.paged);
        if (!read) return read.failure();
        answer = std::move(read).value();
        return answer->head;
      });
  if (!out.status) return out;
  // An answer without the listing in it (no list object, or a list that is not one) is no
  // listing at all: read as an empty album, it would report the album backed up. An empty
  // array, or no array inside the list object, is an empty page.
  if (!answer || !answer->listed) {
    out.status = err("bad response: no list of items in the answer to " + listing.method);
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
Status list_album(const PageCall& call, const Post& post, const Listing& listing,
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
      pages[0] = read_page(call, listing, folder, page);
    } else {
      drive_bounded<ListedPage>(
          batch, kStageLimit, post,
          [&](size_t i) { return read_page(call, listing, folder, page + i); },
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

// Cuts valid UTF-8 text to its first `keep` characters.
std::string first_chars(const std::string& s, size_t keep) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == keep) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// Everything a run owns. Only the run's thread touches it.
class Run {
 public:
  Run(const RunEnv& env, const DownloadRequest& request, const keychain::Session& session)
      : env_(env), req_(request), session_(session) {}

  Status go();

 private:
  void emit(const Progress& p) {
    if (p.done || p.cancelled || p.error || !p.fail_reasons.empty()) {
      env_.events.emit(kProgressEvent, write_progress(p));
      return;
    }
    // The events before the last differ in their counters only, two for every item: one record
    // whose numbers are set in place spares building a new one each time.
    if (tick_.is_null()) {
      tick_ = write_progress(p);
    } else {
      tick_["completed"] = p.completed;
      tick_["total"] = p.total;
      tick_["blocked"] = p.blocked;
      tick_["preparing"] = p.preparing;
      tick_["prepared"] = p.prepared;
    }
    env_.events.emit(kProgressEvent, tick_);
  }
  Progress counters(bool preparing, uint64_t prepared, uint64_t blocked) const {
    Progress p;
    p.completed = completed_;
    p.total = tasks_.size();
    p.blocked = blocked;
    p.preparing = preparing;
    p.prepared = prepared;
    return p;
  }
  void record(const std::string& id, RptStatus status,
              const std::optional<CreditRow>& credit = std::nullopt);
  void fail(const std::string& id, ErrorCode code, const std::string& reason);
  // A manifest row of this run. A photo found on disk after this run saved it (a later chunk,
  // another album in the folder) keeps the row of its download, which knows its version.
  void add_row(const std::string& folder, ManifestRow row, bool found_on_disk = false) {
    const bool fresh = rowed_[folder].insert(row.photo_id).second;
    if (found_on_disk && !fresh) return;
    manifest_rows_[folder].push_back(std::move(row));
  }
  // Hands the rows gathered so far to the folders' journals.
  void journal() {
    journal_rows(req_.dest_dir, req_.started_at.value_or(""), manifest_rows_);
    manifest_rows_.clear();
  }

  // One chunk; false when the run must stop after it.
  bool chunk(size_t begin, size_t end);
  Status end();

  // Loads the folders' manifests and reads their names, each folder once per run.
  void load_folders(const std::vector<std::string>& folders);
  // Flickr's album list of the request's owner, when the request has a photoset (nothing
  // otherwise); runs on the blocking pool.
  std::optional<Result<std::vector<flickr::Album>>> read_album_list() const;
  // Keeps what the album list says of the request's photosets in albums_now_. A failed album
  // list leaves that empty, so that every album is listed in full; only a refused session ends
  // the run (its listings would be refused too).
  Status take_album_list(Result<std::vector<flickr::Album>> albums);
  // The listing an earlier run remembered of a photoset, when nothing says the album changed
  // since: Flickr's album list, read by this run, gives the stamp and counts the manifest
  // remembers, the wanted size is the same and every file of the album is still in the folder.
  // Nothing when the request asks to check everything, or the album list did not name the
  // album with a stamp. The stamp and counts a request carries are never used: a plan or a
  // pending job replays those of the day it was made, which match the memory of that day.
  const RememberedAlbum* unchanged(const DownloadAlbum& album, const std::string& folder) const;
  // What the manifests should remember of each photoset of the request after this run: its
  // listing with the stamp and counts of Flickr's album list when every item of it was saved or
  // found, otherwise nothing. A cancelled run leaves the albums it did not finish as they were.
  AlbumMemories memories(bool cancelled) const;
  // Leaves out the folders whose manifest, as this run loaded it, remembers all that already:
  // folding a journal keeps what a manifest remembers, so those need neither a read nor a write.
  AlbumMemories news(AlbumMemories memories) const;

  const RunEnv& env_;
  const DownloadRequest& req_;
  const keychain::Session& session_;
  bool selection_ = false;
  bool foreign_ = false;
  // The request's photosets as Flickr's album list gave them at the start of this run, by id.
  std::map<std::string, flickr::Album> albums_now_;
  bool album_list_read_ = false;
  flickr::LicenseMap licenses_;
  Manifests manifests_;
  FileOwners owners_;
  FolderListings listings_;
  // Album folder to the base names this run gave out and the photo each went to: a later item
  // of another album in the folder with the same base name gets a name of its own.
  std::map<std::string, std::map<std::string, std::string>> given_names_;
  std::vector<Task> tasks_;
  std::vector<AlbumSpan> spans_;
  // Per task: saved by this run or found on disk.
  std::vector<char> saved_;
  // Per task: of an album taken as an earlier run left it, whose files were all found.
  std::vector<char> known_on_disk_;
  // Per task: known to be on disk, in a folder where no item is checked, so its name matters
  // to no other item.
  std::vector<char> unnamed_;
  // Photo id to the index of its last occurrence in tasks_, for report entries.
  std::unordered_map<std::string, size_t> by_id_;

  uint64_t completed_ = 0;
  uint64_t prepared_ = 0;
  uint64_t blocked_ = 0;
  uint64_t failed_ = 0;
  FailureTally tally_;
  std::vector<RptEntry> entries_;
  // Rows not yet in a journal, and the photos of each folder this run has rows for.
  ManifestRows manifest_rows_;
  std::map<std::string, std::set<std::string>> rowed_;
  std::set<std::string> folders_;
  std::map<std::string, std::vector<CreditRow>> credits_;
  bool reauth_ = false;
  bool cancelled_seen_ = false;
  OrderedJson tick_;  // the last event that was not the last one
};

void Run::record(const std::string& id, RptStatus status, const std::optional<CreditRow>& credit) {
  RptEntry e;
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    e.folder = tasks_[it->second].folder;
    e.title = tasks_[it->second].title;
  }
  std::optional<std::string> source;
  if (credit) source = credit->source;
  e.link = rpt_link(id, source, req_.owner_nsid, session_.user_nsid, selection_);
  e.status = status;
  entries_.push_back(std::move(e));
}

void Run::fail(const std::string& id, ErrorCode code, const std::string& reason) {
  record(id, RptStatus::kFailed);
  entries_.back().reason = code;
  // One line of the report: a line break in a host's words would start a line of its own.
  std::string detail = text::trim(reason);
  for (char& c : detail)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  entries_.back().detail = std::move(detail);
  tally_.note(code, reason, 1);
  ++failed_;
}

bool Run::chunk(size_t begin, size_t end) {
  const size_t n = end - begin;
  const uint64_t blocked_at_start = blocked_;

  ResolveContext ctx;
  ctx.dest_dir = req_.dest_dir;
  ctx.size = req_.size;
  ctx.foreign = foreign_;
  ctx.licenses = &licenses_;
  ctx.manifests = &manifests_;
  ctx.owners = &owners_;
  ctx.listings = &listings_;
  ctx.call = [this](const std::string& method, const Json& params) {
    return env_.service.call(session_, method, params);
  };
  Post post = [this](std::function<void()> job) { (void)env_.runtime.blocking(std::move(job)); };

  // Base names are given out in listing order, before the checks run side by side.
  std::vector<char> name_taken(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const Task& t = tasks_[begin + i];
    if (unnamed_[begin + i] != 0) continue;
    auto [given, fresh] = given_names_[t.folder].try_emplace(base_name(t.index, t.title), t.id);
    name_taken[i] = !fresh && given->second != t.id;
  }

  // Checking stage: events as each check completes; outcomes kept in completion order.
  std::vector<std::pair<size_t, Result<ResolveOutcome>>> outcomes;
  outcomes.reserve(n);
  auto checked = [&](size_t i, Result<ResolveOutcome> outcome) {
    ++prepared_;
    emit(counters(true, prepared_, blocked_at_start));
    outcomes.emplace_back(begin + i, std::move(outcome));
  };
  // An item of an album taken as it was has had its file found already (the album is whole):
  // its check would only find it again, so it completes here, without a trip to the pool.
  std::vector<size_t> to_check;
  to_check.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (known_on_disk_[begin + i] != 0)
      checked(i, ResolveOutcome{AlreadyOnDisk{}});
    else
      to_check.push_back(i);
  }
  drive_bounded<Result<ResolveOutcome>>(
      to_check.size(), kStageLimit, post,
      [&](size_t k) {
        const size_t i = to_check[k];
        return resolve(tasks_[begin + i], ctx, name_taken[i] != 0);
      },
      [&](size_t k, Result<ResolveOutcome> outcome) { checked(to_check[k], std::move(outcome)); });

  std::vector<Resolved> ready;
  std::vector<size_t> ready_task;  // the task index of each ready item
  for (auto& [index, outcome] : outcomes) {
    const std::string& id = tasks_[index].id;
    if (!outcome) {
      if (outcome.code() == ErrorCode::kReauth) {
        reauth_ = true;
        return false;
      }
      fail(id, outcome.code(), outcome.error());
    } else if (std::holds_alternative<OwnerDisabled>(*outcome)) {
      record(id, RptStatus::kOwnerDisabled);
      ++blocked_;
    } else if (auto* on_disk = std::get_if<AlreadyOnDisk>(&*outcome)) {
      record(id, RptStatus::kAlreadyOnDisk);
      saved_[index] = 1;
      // Saved by a run that never merged its rows: recorded with what is known.
      if (on_disk->unrecorded) add_row(tasks_[index].folder, {id, *on_disk->unrecorded, {}}, true);
    } else {
      ready.push_back(std::get<Resolved>(std::move(*outcome)));
      ready_task.push_back(index);
      continue;
    }
    ++completed_;
    emit(counters(false, 0, blocked_));
  }

  // Download stage: done and failed items count and report as they complete; cancelled ones
  // only stop the run after this chunk.
  if (!ready.empty()) {
    const uint64_t blocked_at_stage = blocked_;
    // One photo in two albums whose titles sanitise alike has one file name in their shared
    // folder; two downloads must not stream into one ".part" file at the same time, so each shared
    // name has a turn that an item holds from its request to its rename (the later one replaces the
    // earlier file, as it would in a later chunk). A semaphore, because the rename happens on
    // another thread than the request.
    std::map<std::filesystem::path, int> uses;
    for (const auto& r : ready) ++uses[r.temp_path];
    std::map<std::filesystem::path, std::binary_semaphore> turns;
    for (const auto& [path, count] : uses) {
      if (count > 1) turns.try_emplace(path, 1);
    }
    auto turn_of = [&](size_t i) -> std::binary_semaphore* {
      auto turn = turns.find(ready[i].temp_path);
      return turn == turns.end() ? nullptr : &turn->second;
    };
    // The request and the body hold one of the four places; the flush to the disk and the
    // rename do not, so a slow disk does not hold back the next request.
    drive_bounded_then<DlResult, FetchedFile>(
        ready.size(), kStageLimit, post,
        [&](size_t i) {
          std::binary_semaphore* turn = turn_of(i);
          if (turn != nullptr) turn->acquire();
          Fetched fetched = fetch_one(ready[i], env_.service.http(), env_.cancel, env_.sleeper);
          // An item that ended here renames nothing: its turn ends now.
          if (turn != nullptr && std::holds_alternative<DlResult>(fetched)) turn->release();
          return fetched;
        },
        [&](size_t i, FetchedFile file) {
          DlResult result = finish_one(ready[i], std::move(file));
          if (std::binary_semaphore* turn = turn_of(i)) turn->release();
          return result;
        },
        [&](size_t i, DlResult result) {
          if (auto* done = std::get_if<DlDone>(&result)) {
            record(done->id, RptStatus::kDownloaded, done->credit);
            saved_[ready_task[i]] = 1;
            if (!done->file.empty()) {
              add_row(done->folder, {done->id, done->file, done->version});
              // A later chunk's skip test finds it, as a probe of the folder would.
              if (auto l = listings_.find(done->folder); l != listings_.end())
                l->second.add(done->file);
            }
            if (done->credit) credits_[done->credit->folder].push_back(*done->credit);
          } else if (auto* failed = std::get_if<DlFailed>(&result)) {
            fail(failed->id, failed->code, failed->reason);
          } else {
            cancelled_seen_ = true;
            return;
          }
          ++completed_;
          emit(counters(false, 0, blocked_at_stage));
        });
  }

  return !(cancelled_seen_ || env_.cancel.load(std::memory_order_seq_cst));
}

Status Run::end() {
  for (const auto& [folder, rows] : credits_) {
    append_credits(folder_path(req_.dest_dir, folder), rows);
  }
  const bool cancelled = env_.cancel.load(std::memory_order_seq_cst);

  // Whatever way the run ends, the manifests learn of every item it saved or found.
  journal();
  fold_journals(req_.dest_dir, folders_);
  // Which albums the next run may take as they are: only after a run that kept its sign-in.
  if (!reauth_) remember_albums(req_.dest_dir, news(memories(cancelled)));

  Progress last = counters(false, 0, blocked_);
  last.done = true;
  if (reauth_) {
    last.error = flickr::kReauthText;
    last.error_code = ErrorCode::kReauth;
    emit(last);
    return flickr::reauth_required();
  }

  last.fail_reasons = tally_.reasons();
  last.error = FailureTally::summary(failed_, last.fail_reasons);
  if (!last.fail_reasons.empty()) last.error_code = last.fail_reasons.front().code;
  last.cancelled = cancelled;
  last.prepared = prepared_;
  emit(last);

  write_reports(req_.dest_dir, req_.started_at, req_.lang.value_or("en"), entries_,
                cancelled ? RunEnd::kCancelled : RunEnd::kFinished);
  if (!cancelled) {
    clear_job(env_.config);
    if (req_.open_when_done) (void)env_.opener.open(req_.dest_dir);
  }
  return {};
}

void Run::load_folders(const std::vector<std::string>& folders) {
  std::vector<const std::string*> fresh;
  for (const auto& folder : folders) {
    if (folders_.insert(folder).second) fresh.push_back(&folder);
  }
  // Each folder is read on the pool, several at once (a library has hundreds, each with its
  // manifest to parse); the maps are filled here, on the run's thread.
  struct Loaded {
    Manifest manifest;
    FolderListing listing;
  };
  drive_bounded<Loaded>(
      fresh.size(), kStageLimit,
      [this](std::function<void()> job) { (void)env_.runtime.blocking(std::move(job)); },
      [&](size_t i) {
        const auto path = folder_path(req_.dest_dir, *fresh[i]);
        return Loaded{load_manifest(path), FolderListing::read(path)};
      },
      [&](size_t i, Loaded loaded) {
        manifests_[*fresh[i]] = std::move(loaded.manifest);
        listings_[*fresh[i]] = std::move(loaded.listing);
      });
}

std::optional<Result<std::vector<flickr::Album>>> Run::read_album_list() const {
  // Read whenever the request has a photoset, check_all or not: what this run remembers must be
  // Flickr's facts too, and the list costs one call per 500 albums where listing even one album
  // costs a call of its own. Read before any album is listed: a photo added while the run lists
  // moves the album's stamp past the one remembered, so the next run lists the album again.
  if (selection_ || std::none_of(req_.albums.begin(), req_.albums.end(), is_photoset))
    return std::nullopt;
  return flickr::list_photosets(env_.service, session_,
                                req_.owner_nsid ? *req_.owner_nsid : session_.user_nsid);
}

Status Run::take_album_list(Result<std::vector<flickr::Album>> albums) {
  if (!albums) {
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

const RememberedAlbum* Run::unchanged(const DownloadAlbum& album, const std::string& folder) const {
  if (req_.check_all) return nullptr;
  auto now = albums_now_.find(album.id);
  if (now == albums_now_.end() || !now->second.date_update) return nullptr;
  auto manifest = manifests_.find(folder);
  if (manifest == manifests_.end()) return nullptr;
  auto memory = manifest->second.albums.find(album.id);
  if (memory == manifest->second.albums.end()) return nullptr;
  const RememberedAlbum& r = memory->second;
  if (r.date_update != *now->second.date_update || r.photos != now->second.photos ||
      r.videos != now->second.videos || r.size != req_.size)
    return nullptr;
  if (!still_whole(r, manifest->second, folder_path(req_.dest_dir, folder), listings_.at(folder)))
    return nullptr;
  return &r;
}

AlbumMemories Run::memories(bool cancelled) const {
  AlbumMemories out;
  for (size_t a = 0; a < spans_.size() && a < req_.albums.size(); ++a) {
    const AlbumSpan& span = spans_[a];
    if (!span.photoset) continue;
    const DownloadAlbum& album = req_.albums[a];
    const std::string& folder = span.begin < span.end ? tasks_[span.begin].folder : std::string();
    if (folder.empty()) continue;  // an empty album has nothing to remember and costs one call
    std::optional<RememberedAlbum> memory;
    const bool whole = std::all_of(saved_.begin() + static_cast<std::ptrdiff_t>(span.begin),
                                   saved_.begin() + static_cast<std::ptrdiff_t>(span.end),
                                   [](char saved) { return saved != 0; });
    if (!whole && cancelled) continue;
    auto now = albums_now_.find(album.id);
    // Without the album list nothing says which facts go with this listing; what an earlier run
    // remembered still holds, since any change since then has moved Flickr's stamp past it.
    if (whole && !album_list_read_) continue;
    if (whole && now != albums_now_.end() && now->second.date_update) {
      memory = RememberedAlbum{
          *now->second.date_update, now->second.photos, now->second.videos, req_.size, {}};
      memory->items.reserve(span.end - span.begin);
      for (size_t i = span.begin; i < span.end; ++i)
        memory->items.push_back(ListedItem{tasks_[i].id, tasks_[i].title});
    }
    out[folder][album.id] = std::move(memory);
  }
  return out;
}

AlbumMemories Run::news(AlbumMemories memories) const {
  std::erase_if(memories, [this](const auto& folder_albums) {
    const auto& [folder, albums] = folder_albums;
    auto loaded = manifests_.find(folder);
    if (loaded == manifests_.end()) return false;
    const auto& known = loaded->second.albums;
    return std::all_of(albums.begin(), albums.end(), [&](const auto& id_album) {
      const auto& [id, album] = id_album;
      auto it = known.find(id);
      return album ? it != known.end() && it->second == *album : it == known.end();
    });
  });
  return memories;
}

Status Run::go() {
  save_job(env_.config, req_);
  const std::string owner = req_.owner_name ? *req_.owner_name : session_.username;
  selection_ = !req_.photos.empty();
  foreign_ = req_.owner_nsid.has_value() || selection_;
  // Every run names the licences: other people's items in their attribution rows, every item
  // in its sidecar. Asked while the album list is read on the blocking pool.
  auto album_list = env_.runtime.blocking([this] { return read_album_list(); });
  licenses_ = flickr::license_map(env_.service, session_);
  if (auto albums = album_list.get()) {
    auto taken = take_album_list(std::move(*albums));
    if (!taken) return taken;
  }

  // The album folders are read before the listings: what they hold decides which albums need
  // listing at all.
  if (!selection_) {
    std::vector<std::string> folders;
    folders.reserve(req_.albums.size());
    for (const auto& album : req_.albums) folders.push_back(album_folder(owner, album.title));
    load_folders(folders);
  }
  auto tasks = build_tasks(
      req_, owner,
      PageCall(
          [this](const std::string& method, const Json& params, const flickr::AnswerReader& read) {
            return env_.service.call_reading(session_, method, params, read);
          }),
      [this](std::function<void()> job) { (void)env_.runtime.blocking(std::move(job)); },
      [this](const DownloadAlbum& album, const std::string& folder) {
        return unchanged(album, folder);
      },
      &spans_);
  if (!tasks) return tasks.failure();
  tasks_ = std::move(tasks).value();
  saved_.assign(tasks_.size(), 0);
  known_on_disk_.assign(tasks_.size(), 0);
  for (const AlbumSpan& span : spans_) {
    if (span.remembered)
      std::fill(known_on_disk_.begin() + static_cast<std::ptrdiff_t>(span.begin),
                known_on_disk_.begin() + static_cast<std::ptrdiff_t>(span.end), 1);
  }
  by_id_.reserve(tasks_.size());
  for (size_t i = 0; i < tasks_.size(); ++i) by_id_[tasks_[i].id] = i;
  entries_.reserve(tasks_.size());

  emit(counters(true, 0, 0));

  {
    std::vector<std::string> folders;
    const std::string* last = nullptr;  // an album's tasks share their folder
    for (const auto& t : tasks_) {
      if (last != nullptr && *last == t.folder) continue;
      last = &t.folder;
      if (folders_.count(t.folder) == 0 &&
          std::find(folders.begin(), folders.end(), t.folder) == folders.end())
        folders.push_back(t.folder);
    }
    load_folders(folders);
  }
  // Whose a file is matters only to the checks of items not yet known to be on disk.
  std::set<std::string> checked;
  const std::string* last = nullptr;
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (known_on_disk_[i] != 0 || (last != nullptr && *last == tasks_[i].folder)) continue;
    last = &tasks_[i].folder;
    checked.insert(*last);
  }
  owners_ = file_owners(manifests_, &checked);
  unnamed_.assign(tasks_.size(), 0);
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (known_on_disk_[i] == 0) continue;
    if (i == 0 || tasks_[i - 1].folder != tasks_[i].folder)
      unnamed_[i] = checked.count(tasks_[i].folder) == 0;
    else
      unnamed_[i] = unnamed_[i - 1];
  }

  for (size_t begin = 0; begin < tasks_.size(); begin += kChunkSize) {
    if (env_.cancel.load(std::memory_order_seq_cst)) break;
    const bool go_on = chunk(begin, std::min(begin + kChunkSize, tasks_.size()));
    // A crash or a kill from here on loses none of this chunk's records.
    journal();
    if (!go_on) break;
  }
  return end();
}

}  // namespace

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
    auto listing = listing_for(album, request.owner_nsid);
    if (!listing) return listing.failure();
    const std::string folder = album_folder(owner_display_name, album.title);
    AlbumSpan span;
    span.begin = tasks.size();
    span.photoset = listing->method == kPhotosetListing;
    const RememberedAlbum* memory =
        span.photoset && remembered ? remembered(album, folder) : nullptr;
    if (memory != nullptr) {
      span.remembered = true;
      uint64_t index = 0;
      for (const auto& item : memory->items)
        tasks.push_back(Task{item.id, item.title, folder, ++index});
    } else {
      auto st = list_album(call, post, *listing, album.id, folder, tasks);
      if (!st) return st.failure();
    }
    span.end = tasks.size();
    if (spans != nullptr) spans->push_back(span);
  }
  return tasks;
}

void FailureTally::note(ErrorCode code, std::string_view reason, uint64_t count) {
  std::string key = text::utf8_lossy(text::trim(reason));
  if (key.size() > 7 && key.rfind("attempt ", 0) == 0) {
    auto sep = key.find(": ");
    if (sep != std::string::npos) key = key.substr(sep + 2);
  }
  if (text::utf8_length(key) > kMaxReasonChars) key = first_chars(key, kMaxReasonChars - 1) + "…";
  counts_[{code, std::move(key)}] += count;
}

std::vector<FailReason> FailureTally::reasons() const {
  std::vector<FailReason> out;
  out.reserve(counts_.size());
  for (const auto& [key, count] : counts_) out.push_back(FailReason{key.second, count, key.first});
  sort_fail_reasons(out);
  return out;
}

std::optional<std::string> FailureTally::summary(uint64_t failed,
                                                 const std::vector<FailReason>& sorted) {
  if (failed == 0) return std::nullopt;
  std::string s = std::to_string(failed);
  if (sorted.empty()) return s + " file(s) failed";
  if (sorted.size() == 1) return s + " file(s) failed: " + sorted.front().reason;
  return s + " file(s) failed (mostly: " + sorted.front().reason + ")";
}

Status run_backup(const RunEnv& env, const DownloadRequest& request,
                  const keychain::Session& session) {
  return Run(env, request, session).go();
}

}  // namespace tessary::download
