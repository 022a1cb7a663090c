#pragma once
// The checking stage of a backup for one item: is it already on disk, does its owner allow
// downloads, who made it (other people's items), which of Flickr's sizes to fetch and under which
// name to save it. Runs on a blocking-pool thread of the run's checking stage, several items at
// once; everything it reads besides the task is shared read-only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "download/credits.hpp"
#include "download/folder_contents.hpp"
#include "download/manifest.hpp"
#include "download/sidecar.hpp"
#include "flickr/licenses.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::download {

// One item to back up.
struct Task {
  std::string id;
  std::string title;   // Flickr's title, possibly empty
  std::string folder;  // album folder name, relative to the destination
  uint64_t index = 0;  // 1-based position in its album listing (or in the photo selection)
  // A photo's size addresses as its listing entry gave them (label, address); empty for videos
  // and for entries without them.
  std::vector<std::pair<std::string, std::string>> listed_sizes = {};
  // What the listing entry said about the item, kept in its sidecar.
  ItemMeta meta = {};
  bool operator==(const Task&) const = default;
};

// One video rendition of an item: its getSizes label and address.
struct Rendition {
  std::string label;
  std::string url;
  bool operator==(const Rendition&) const = default;
};

// An item that is ready to download.
struct Resolved {
  std::string id;
  std::string source;     // media address chosen from getSizes
  std::string extension;  // of the saved file
  std::string folder;     // album folder name, relative to the destination
  std::filesystem::path folder_path;
  std::filesystem::path final_path;
  // The name that orders two items saved under one name in one folder (they take turns); the
  // media streams into a file of its own (PartFile), never at this name.
  std::filesystem::path temp_path;
  std::optional<std::string> version;
  // Other people's items only; its `file` is the saved file name.
  std::optional<CreditRow> credit;
  // Written beside the saved file.
  Sidecar sidecar;
  // Videos only: the chosen rendition's label, and the renditions to try, in order, when the
  // host refuses the chosen one.
  std::string label;
  std::vector<Rendition> fallbacks;
};

struct AlreadyOnDisk {
  // The file the name probe found, when the folder's manifest does not record the item under a
  // file that exists (a run that ended before merging its rows): the run records it.
  std::optional<std::string> unrecorded = std::nullopt;
};
struct OwnerDisabled {};
using ResolveOutcome = std::variant<Resolved, AlreadyOnDisk, OwnerDisabled>;

// One Flickr method call with the run's session copy; the run binds it to the service client.
using FlickrCall = std::function<Result<Json>(const std::string& method, const Json& params)>;

// What every check of a run shares. All of it is read-only while the checks run.
struct ResolveContext {
  std::filesystem::path dest_dir;
  std::string size;      // the wanted size label
  bool foreign = false;  // the items belong to someone else: read attribution
  const flickr::LicenseMap* licenses = nullptr;
  const Manifests* manifests = nullptr;
  const FileOwners* owners = nullptr;  // built from `manifests`
  // The album folders' contents as read for the run; without them (or a folder's entry) the skip
  // test probes the file system name by name.
  const FolderContentsMap* contents = nullptr;
  FlickrCall call;
};

// The outcome for one task, or the error of a failed Flickr call (e.g. "reauth_required") or
// "no downloadable size". An item already on disk costs no Flickr call; an own item costs one
// (getSizes), someone else's two (getInfo, getSizes).
//
// Albums whose titles sanitise alike share a folder, so a file under the item's usual name can
// be another photo's. It is, when the folder's manifest records that file for other photos only,
// or when `name_taken` (the run already gave that base name to another photo of the folder);
// then the item is looked for, and saved, under its own name (own_base_name). A file nothing is
// known about counts as the item's.
Result<ResolveOutcome> resolve(const Task& task, const ResolveContext& ctx,
                               bool name_taken = false);

struct PickedSource {
  std::string url;
  bool video = false;
  bool operator==(const PickedSource&) const = default;
};

// Chooses the media to fetch from a "flickr.photos.getSizes" answer: the best video rendition
// when the item is a video, else the wanted photo size, else the largest photo size there is.
std::optional<PickedSource> pick_source(const Json& sizes, std::string_view wanted);

// The video renditions of a getSizes answer in the order they are wanted: "Video Original",
// "HD MP4", "Site MP4", "Mobile MP4", then any other label but "Video Player". The first is the
// one pick_source chooses for a video.
std::vector<Rendition> video_renditions(const Json& sizes);

// The "extras" a listing asks for so that its entries carry what resolution needs.
extern const char* const kListingExtras;

// A photo's size addresses from its listing entry: only when the entry says it is a photo
// ("media" = "photo"); empty otherwise.
// A listing entry with every size's address answers the same size table getSizes would for a
// photo: every label of the fallback ladder has its field in kSizeFields.
std::vector<std::pair<std::string, std::string>> listed_sizes(const ListedEntry& entry);

// The version code in a media address ("<id>_<code>_<size>.<ext>" gives "<code>").
std::optional<std::string> version_from_url(std::string_view url);

}  // namespace tessary::download
