// The simulated Flickr world: members, their photosets, favourites and photos. Members and
// photosets are built once at start; photos are computed on demand from (member, index), so a
// library of millions of items costs nothing until it is listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessary::sim {

enum class VideoKind {
  kNone,
  kAll,             // Video Original, HD MP4, Site MP4, Mobile MP4, Video Player
  kPlayUrls,        // HD/Site/Mobile MP4 with extension-less ".../play/..." sources
  kSiteMobile,      // Site MP4, Mobile MP4
  kMobileOnly,      // Mobile MP4
  kPlayerOnly,      // Video Player only: a photo size has to be chosen
  kOtherLabels,     // "720p", "360p"
  kOriginalPlayer,  // Video Original, Video Player
  kBig,             // like kAll, with a Video Original of --big-video-mb
};

std::string_view video_kind_name(VideoKind k);

// An ordered list of item indexes, stored as half-open spans.
class IndexList {
 public:
  void add(uint64_t begin, uint64_t end);
  uint64_t size() const { return total_; }
  uint64_t at(uint64_t k) const;  // k < size()
  bool contains(uint64_t index) const;
  // Where the index is in the list, when it is in it.
  std::optional<uint64_t> position(uint64_t index) const;
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [b, e] : spans_)
      for (uint64_t i = b; i < e; ++i) f(i);
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
  std::vector<uint64_t> starts_;  // position of each span's first item in the list
  uint64_t total_ = 0;
};

struct PhotoSet {
  std::string id;
  std::string title;
  std::string description;
  std::string tag;  // what the set is there to exercise: "ordinary", "big", "empty", ...
  size_t owner = 0;
  IndexList items;
  uint64_t primary = 0;  // item index of the cover photo
  uint32_t photos = 0;
  uint32_t videos = 0;
  int64_t created = 0;
};

struct Member {
  std::string role;
  std::string nsid;
  std::string username;
  std::string realname;
  std::string path_alias;
  std::string location;
  std::string iconserver = "0";  // "0": no buddy icon of their own
  int iconfarm = 0;
  bool can_download = true;
  bool favorites_private = false;
  bool counts_as_strings = false;  // photosets.getList counts as strings (older answers)
  uint64_t items = 0;
  std::vector<size_t> sets;  // indexes into Catalogue::sets(), in getList order
  IndexList not_in_set;
  std::vector<std::string> favorites;  // photo ids, most recently faved first
  int64_t joined = 0;

  // The part of Flickr's web addresses that names the member: alias, else nsid.
  const std::string& url_name() const { return path_alias.empty() ? nsid : path_alias; }
};

struct Photo {
  size_t owner = 0;
  uint64_t index = 0;
  std::string id;
  std::string secret;
  std::string originalsecret;
  std::string server;
  int farm = 66;
  std::string title;
  std::string description;
  std::vector<std::string> tags;  // Flickr's normalised (lower-case, no spaces) tag words
  // Geo position in degrees; served only when `geo_public`, otherwise Flickr answers zeros.
  double latitude = 0;
  double longitude = 0;
  int geo_accuracy = 0;  // 0: no position
  bool geo_public = false;
  VideoKind video = VideoKind::kNone;
  std::string original_format = "jpg";  // "jpg" or "png"
  bool exif_description = false;        // JPEGs already carry an EXIF ImageDescription
  bool no_sizes = false;                // getSizes lists nothing
  uint32_t license = 0;
  int width = 0;  // original picture (for a video: its still)
  int height = 0;
  int duration = 0;  // seconds, videos only
  int64_t uploaded = 0;
  int64_t taken = 0;
  uint64_t look = 0;  // seed of the picture

  bool is_video() const { return video != VideoKind::kNone; }
};

struct CatalogueParams {
  uint64_t seed = 1;
  uint64_t items = 700;
  uint64_t sets = 0;         // ordinary sets of `me`; 0: about one per 80 items (5 to 300)
  uint64_t video_every = 0;  // every Nth ordinary item of `me` is a video; 0: about 1 in 25
};

class Catalogue {
 public:
  static constexpr uint64_t kMinItems = 60;
  static constexpr uint64_t kMaxItems = 50'000'000;

  explicit Catalogue(const CatalogueParams& p);

  uint64_t seed() const { return seed_; }
  const std::vector<Member>& members() const { return members_; }
  const std::vector<PhotoSet>& sets() const { return sets_; }

  // Finds a member by nsid, username (case-insensitive), path alias or role.
  std::optional<size_t> find_member(std::string_view key) const;
  std::optional<size_t> member_by_nsid(std::string_view nsid) const;
  std::optional<size_t> member_by_username(std::string_view username) const;
  std::optional<size_t> member_by_url_name(std::string_view alias_or_nsid) const;

  const PhotoSet* set_by_id(std::string_view id) const;
  std::optional<Photo> photo(std::string_view id) const;
  Photo photo_at(size_t member, uint64_t index) const;
  // The video kind of an item alone (cheap: for counting the videos of a set).
  VideoKind video_at(size_t member, uint64_t index) const;
  std::string photo_id(size_t member, uint64_t index) const;

  // Special items by tag ("video_all", "no_sizes", "png", ...), for tests.
  const std::vector<std::pair<std::string, std::vector<std::string>>>& special_items() const {
    return special_;
  }

 private:
  void build_me(uint64_t items, uint64_t sets);
  void build_other(size_t m, const std::vector<std::pair<uint64_t, uint64_t>>& set_spans,
                   const std::vector<std::string>& tags);
  size_t add_set(size_t owner, std::string title, std::string tag, IndexList items,
                 uint64_t primary);
  void finish_member(size_t m);
  std::string set_title(size_t owner, uint64_t ordinal) const;

  uint64_t seed_;
  uint64_t video_every_ = 0;
  std::vector<Member> members_;
  std::vector<PhotoSet> sets_;
  std::unordered_map<std::string, size_t> set_index_;
  std::vector<std::pair<std::string, std::vector<std::string>>> special_;
};

}  // namespace tessary::sim
