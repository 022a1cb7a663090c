/*
 * Settles the fate of one backup item: already on disk, closed to download by its owner, or ready
 * with an address, a file name, a sidecar and perhaps a credit row. resolve does the disk tests
 * first, then reads attribution for someone else's item, then takes the sizes from the listing or
 * from a getSizes call. Both sources share one JSON shape, so the same picking code serves them. A
 * failed call ends the check with that call's error. The manifests, owner index and folder
 * contents reached through the context are only read here, and each of them may be absent.
 */
#include "download/resolve.hpp"

#include <array>
#include <map>

#include "download/naming.hpp"
#include "flickr/count.hpp"

namespace tessary::download {
namespace {

// The order is the preference: ordered_renditions walks this array first, so the earliest label
// present becomes the chosen rendition and the rest become fallbacks.
constexpr std::array<std::string_view, 4> kVideoLabels = {"Video Original", "HD MP4", "Site MP4",
                                                          "Mobile MP4"};
// Left out of the renditions altogether. An item whose only video entry has this label yields no
// rendition, and pick_source goes on to its photo sizes.
constexpr std::string_view kVideoPlayer = "Video Player";
// Tried from the top once the wanted label is missing, so the order decides which size wins.
constexpr std::array<std::string_view, 12> kPhotoLadder = {
    "Original", "Large 2048", "Large 1600", "Large",        "Medium 800", "Medium 640",
    "Medium",   "Small 320",  "Small",      "Large Square", "Thumbnail",  "Square"};

bool listed_label(std::string_view label) {
  for (const auto& f : kSizeFields) {
    if (f.label == label) return true;
  }
  return false;
}

// The sizes answer of a photo, built from its listing entry's addresses.
Json sizes_from_listing(const std::vector<std::pair<std::string, std::string>>& listed) {
  // The "photo" media value keeps these entries out of the video table when size_tables sorts
  // them.
  Json list = Json::array();
  for (const auto& [label, url] : listed) {
    list.push_back({{"label", label}, {"source", url}, {"media", "photo"}});
  }
  return Json{{"sizes", {{"size", std::move(list)}}}};
}

// Returns a reference in every case, with one shared empty manifest standing in for a missing map
// or folder, so callers can search the result without a null test.
const Manifest& manifest_of(const ResolveContext& ctx, const std::string& folder) {
  static const Manifest kEmpty;
  if (ctx.manifests == nullptr) return kEmpty;
  auto it = ctx.manifests->find(folder);
  return it == ctx.manifests->end() ? kEmpty : it->second;
}

// The name probe of the skip test, through the folder's listing when the run has one.
std::optional<std::string> probe(const ResolveContext& ctx, const Task& task,
                                 const std::filesystem::path& folder, std::string_view base) {
  if (ctx.contents != nullptr) {
    auto it = ctx.contents->find(task.folder);
    if (it != ctx.contents->end()) return it->second.probe(folder, base);
  }
  return probe_name(folder, base);
}

// The item is already on disk as `found`: hands the name back when the manifest does not
// record the item under a file that exists.
AlreadyOnDisk found_on_disk(const ResolveContext& ctx, const Task& task,
                            const std::filesystem::path& folder, const std::string& found) {
  const Manifest& m = manifest_of(ctx, task.folder);
  auto it = m.photos.find(task.id);
  // Either the row names the very file found, or the item is recorded under another file that
  // exists. With a row for "a.jpg" and a probe hit on "b.jpg", the name is handed back only if
  // in_manifest does not confirm the row.
  if (it != m.photos.end() && (it->second.file == found || in_manifest(folder, task.id, m))) {
    return {};
  }
  return {found};
}

// Whether the manifest of the task's folder records `file` for other photos only.
bool belongs_to_another(const ResolveContext& ctx, const Task& task, const std::string& file) {
  if (ctx.owners == nullptr) return false;
  auto folder = ctx.owners->find(task.folder);
  if (folder == ctx.owners->end()) return false;
  auto owners = folder->second.find(file);
  if (owners == folder->second.end()) return false;
  // One file name can be recorded for several photos, so this item being among them is enough to
  // make the file its own.
  return owners->second.count(task.id) == 0;
}

// The attribution row of someone else's item from its getInfo answer; its `file` is filled in
// once the file name is known.
CreditRow credit_from_info(const Json& info, const Task& task, const flickr::LicenseMap* licenses) {
  CreditRow row;
  row.folder = task.folder;
  auto realname = jsonu::str(info, "/photo/owner/realname");
  // An empty real name counts as none, and the user name is taken instead.
  if (realname && !realname->empty()) {
    row.author = *realname;
  } else {
    row.author = jsonu::str_or(info, "/photo/owner/username");
  }
  uint32_t license = flickr::count_at(info, "/photo/license").value_or(0);
  row.license =
      flickr::license_name(licenses != nullptr ? *licenses : flickr::LicenseMap{}, license);
  row.source = jsonu::str_or(info, "/photo/urls/url/0/_content");
  return row;
}

}  // namespace

namespace {

// The getSizes entries split into a video and a photo table, by label (a later entry replaces
// an earlier one).
struct SizeTables {
  std::map<std::string, std::string, std::less<>> videos;
  std::map<std::string, std::string, std::less<>> photos;
};

SizeTables size_tables(const Json& list) {
  SizeTables t;
  for (const Json& entry : list) {
    auto label = jsonu::member_str(entry, "label");
    auto source = jsonu::member_str(entry, "source");
    if (!label || !source) continue;
    auto media = jsonu::member_str(entry, "media");
    // An entry without a media value lands in the photo table; only an exact "video" goes to the
    // other.
    auto& table = (media && *media == "video") ? t.videos : t.photos;
    table[*label] = *source;
  }
  return t;
}

std::vector<Rendition> ordered_renditions(const SizeTables& t) {
  std::vector<Rendition> out;
  for (auto label : kVideoLabels) {
    auto it = t.videos.find(label);
    if (it != t.videos.end()) out.push_back({it->first, it->second});
  }
  // Labels outside the preferred list follow in the map's byte order, not in the order of the
  // answer.
  for (const auto& [label, source] : t.videos) {
    bool preferred = false;
    for (auto l : kVideoLabels) preferred = preferred || label == l;
    if (!preferred && label != kVideoPlayer) out.push_back({label, source});
  }
  return out;
}

}  // namespace

std::vector<Rendition> video_renditions(const Json& sizes) {
  const Json* list = jsonu::at(sizes, "/sizes/size");
  if (list == nullptr || !list->is_array()) return {};
  return ordered_renditions(size_tables(*list));
}

std::optional<PickedSource> pick_source(const Json& sizes, std::string_view wanted) {
  const Json* list = jsonu::at(sizes, "/sizes/size");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  const SizeTables t = size_tables(*list);
  // Any video rendition wins before the photo sizes are looked at, so the wanted label has no
  // effect on a video.
  if (auto renditions = ordered_renditions(t); !renditions.empty()) {
    return PickedSource{renditions.front().url, true};
  }

  const auto& photos = t.photos;
  if (auto it = photos.find(wanted); it != photos.end()) return PickedSource{it->second, false};
  // The fallback can be larger than the size asked for: with "Small" wanted but only "Original"
  // and "Thumbnail" present, "Original" is taken.
  for (auto label : kPhotoLadder) {
    auto it = photos.find(label);
    if (it != photos.end()) return PickedSource{it->second, false};
  }
  return std::nullopt;
}

const char* const kListingExtras =
    "media,original_format,url_sq,url_q,url_t,url_s,url_n,url_w,url_m,url_z,url_c,url_l,url_h,"
    "url_k,url_o,license,owner_name,path_alias,date_taken,description,tags,geo";

std::vector<std::pair<std::string, std::string>> listed_sizes(const ListedEntry& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  if (entry.media != "photo") return out;
  // The urls of an entry run parallel to kSizeFields, so one index serves both; a size without an
  // address is skipped.
  for (size_t i = 0; i < kSizeFields.size(); ++i) {
    if (entry.urls[i]) out.emplace_back(std::string(kSizeFields[i].label), *entry.urls[i]);
  }
  return out;
}

// "x/123_abc_b.jpg" is cut to "123_abc_b.jpg", then "123_abc_b", then "abc_b", and gives "abc".
// "123.jpg" has no underscore and "123__b.jpg" has an empty middle piece, so both give nothing.
std::optional<std::string> version_from_url(std::string_view url) {
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  last = last.substr(0, last.find('.'));
  auto first = last.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = last.substr(first + 1);
  auto piece = rest.substr(0, rest.find('_'));
  if (piece.empty()) return std::nullopt;
  return std::string(piece);
}

// The sidecar carries the licence by name, as the attribution row does.
Sidecar sidecar_of(const Task& task, const flickr::LicenseMap* licenses) {
  const ItemMeta& m = task.meta;
  // These values are matched by position, so their order must follow Sidecar's own.
  Sidecar s{task.title,
            m.description,
            m.tags,
            m.date_taken,
            m.latitude,
            m.longitude,
            photo_page(m.owner, task.id),
            {}};
  if (m.license) {
    s.license =
        flickr::license_name(licenses != nullptr ? *licenses : flickr::LicenseMap{}, *m.license);
  }
  return s;
}

Result<ResolveOutcome> resolve(const Task& task, const ResolveContext& ctx, bool name_taken) {
  std::string base = base_name(task.index, task.title);
  const std::filesystem::path folder = folder_path(ctx.dest_dir, task.folder);

  // The skip test, with a probe hit counting only when nothing says the file is another's.
  std::optional<std::string> hit;
  // When the run has already given this base name to another photo, a file found under it would
  // prove nothing, so the probe is skipped.
  if (!name_taken) hit = probe(ctx, task, folder, base);
  if (hit && !belongs_to_another(ctx, task, *hit)) {
    return ResolveOutcome{found_on_disk(ctx, task, folder, *hit)};
  }
  // A hit that gets this far belongs to another photo. The changed base stays in force below, so
  // the item is also saved under its own name, not over the other's file.
  if (name_taken || hit) {
    base = own_base_name(base, task.id);
    if (auto own = probe(ctx, task, folder, base)) {
      return ResolveOutcome{found_on_disk(ctx, task, folder, *own)};
    }
  }
  // Catches an item saved under a name neither probe would find, for instance after its title or
  // album position changed. Its row already exists, so there is no name to hand back.
  if (in_manifest(folder, task.id, manifest_of(ctx, task.folder))) {
    return ResolveOutcome{AlreadyOnDisk{}};
  }

  std::optional<CreditRow> credit;
  // Asked before the sizes, so an item its owner has closed to download costs no getSizes call.
  if (ctx.foreign) {
    auto info = ctx.call("flickr.photos.getInfo", Json{{"photo_id", task.id}});
    if (!info) return info.failure();
    auto candownload = jsonu::str(*info, "/photo/usage/candownload");
    // Only an exact "0" blocks the item; a missing value lets it through.
    if (candownload && *candownload == "0") return ResolveOutcome{OwnerDisabled{}};
    credit = credit_from_info(*info, task, ctx.licenses);
  }

  // A photo whose listing entry carried its sizes needs no getSizes call, as long as the wanted
  // label is one the listing can carry (else getSizes might list it where the listing cannot).
  Result<Json> sizes = Json();
  if (!task.listed_sizes.empty() && listed_label(ctx.size)) {
    sizes = sizes_from_listing(task.listed_sizes);
  } else {
    sizes = ctx.call("flickr.photos.getSizes", Json{{"photo_id", task.id}});
    if (!sizes) return sizes.failure();
  }
  auto picked = pick_source(*sizes, ctx.size);
  if (!picked) return err(ErrorCode::kNoSize, "no downloadable size");

  Resolved r;
  r.id = task.id;
  r.source = picked->url;
  r.extension = extension_for(picked->url, picked->video);
  r.folder = task.folder;
  r.folder_path = folder;
  // The final and the temporary name come from the same base, address and video flag, so they must
  // change together.
  const std::string file = file_name(base, picked->url, picked->video);
  r.final_path = folder / file;
  r.temp_path = folder / temp_name(base, picked->url, picked->video);
  r.version = version_from_url(picked->url);
  if (picked->video) {
    auto renditions = video_renditions(*sizes);
    // Guards front() and begin() + 1. The first rendition is the one already picked, so the
    // fallbacks start at the second.
    if (!renditions.empty()) {
      r.label = renditions.front().label;
      r.fallbacks.assign(renditions.begin() + 1, renditions.end());
    }
  }
  r.sidecar = sidecar_of(task, ctx.licenses);
  if (credit) {
    // The credit row was built before the extension was known, so its file name can be filled in
    // only here.
    credit->file = file;
    r.credit = std::move(credit);
  }
  return ResolveOutcome{std::move(r)};
}

}  // namespace tessary::download
