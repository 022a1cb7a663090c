/*
 * Builds the made-up photo library that the simulator serves: six members, their sets and
 * favourites, and lists of special items for tests. Photos are not stored: photo_at and video_at
 * work each one out from the seed, the member and the item's index, so the same three give the
 * same photo on every call. The constructor fills the members first, then builds their sets, then
 * the favourites and special lists, and each step reads what the earlier ones left in members_.
 * Sets hold index ranges, and photo ids are plain arithmetic on member and index, which the lookup
 * by id turns back.
 */
#include "catalogue.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "det.hpp"

namespace tessary::sim {

namespace {

constexpr uint64_t kPhotoIdBase = 52'000'000'000ULL;
// An id is the base plus the member times this stride plus the index, so member 1, item 5 is
// 52100000005. A member must have fewer items than the stride, or its ids would run into the next
// member's.
constexpr uint64_t kPhotoIdMemberStride = 100'000'000ULL;
constexpr int64_t kEpoch = 1'420'070'400;  // 2015-01-01
constexpr int64_t kLibrarySpan = 8LL * 365 * 86400;

// These are positions in members_, so they must follow the order in which the constructor adds the
// members. They also enter the photo ids and the mixed values, so moving one changes that member's
// photos.
enum MemberIdx : size_t { kMe, kRich, kQuiet, kNoDl, kVideo, kEmpty };

// Item ranges of the special photosets of the signed-in member.
struct Range {
  // Half open: `b` is the first item and `e` is one past the last.
  uint64_t b, e;
};
// The ranges follow one another without a gap from item 0 to 49, so no item has two special parts.
constexpr Range kClips{0, 7}, kLong{7, 8}, kDup1{8, 13}, kDup2{13, 18}, kOdd{18, 22}, kDots{22, 25},
    kLongTitle{25, 28}, kEmptyTitle{28, 31}, kScans{31, 37}, kShots{37, 43}, kOldCam{43, 49};
// Must equal the end of the last range above, as ordinary items are numbered from here.
constexpr uint64_t kSpecialEnd = 49;
// One kind for each of the seven items in kClips, in their order. A longer kClips needs more
// entries here, because video_at indexes this table without a check.
constexpr VideoKind kClipKinds[] = {VideoKind::kAll,           VideoKind::kPlayUrls,
                                    VideoKind::kSiteMobile,    VideoKind::kMobileOnly,
                                    VideoKind::kPlayerOnly,    VideoKind::kOtherLabels,
                                    VideoKind::kOriginalPlayer};

bool in(const Range& r, uint64_t i) {
  return i >= r.b && i < r.e;
}

const char* const kNouns[] = {
    "harbour",       "old tram",    "lighthouse",     "birch forest",  "market stall",
    "rooftops",      "sea stack",   "glacier",        "fishing boats", "kitchen window",
    "train station", "garden path", "snowy ridge",    "river bend",    "stone bridge",
    "city lights",   "sunflowers",  "sand dunes",     "fog bank",      "café corner",
    "bicycle",       "wooden pier", "lavender field", "cathedral",     "back street",
    "tide pools",    "pine ridge",  "skyline",        "reflections",   "waterfall"};
const char* const kAdjectives[] = {"quiet", "early", "golden", "misty", "late",
                                   "blue",  "windy", "last",   "first", "frozen",
                                   "sunny", "rainy", "hazy",   "still", "bright"};
const char* const kTimes[] = {"dawn",    "dusk",   "noon",     "night",
                              "sunrise", "sunset", "low tide", "blue hour"};
const char* const kPlaces[] = {"Lisbon",  "Porto",     "Bergen",   "Kyoto",     "Reykjavík",
                               "Tromsø",  "Edinburgh", "Valencia", "Gdańsk",    "Tallinn",
                               "Lofoten", "Skye",      "Sapporo",  "Marseille", "Trieste",
                               "Hamburg", "Ålesund",   "Oaxaca",   "Hobart",    "Kraków"};
const char* const kSeasons[] = {"Spring", "Summer", "Autumn", "Winter"};
const char* const kEvents[] = {"Mia's birthday", "Garden",      "Film scans", "Family",
                               "Winter walks",   "Street",      "Wedding",    "Concerts",
                               "Allotment",      "Night skies", "Portraits",  "Coastline",
                               "Kitchen",        "Bike touring"};

std::string capitalised(std::string s) {
  // Only an ASCII letter is raised, so "café corner" becomes "Café corner" and a name that starts
  // with another character stays as it is.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// A tag as Flickr normalises it: lower case, no spaces or punctuation.
std::string lowered(std::string_view s) {
  std::string out;
  // Bytes outside ASCII pass unchanged: "old tram" gives "oldtram", and the í of "Reykjavík" is
  // kept.
  for (char c : s) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if (c != ' ' && c != '\'' && c != '-')
      out += c;
  }
  return out;
}

std::string photo_title(uint64_t seed, size_t m, uint64_t i) {
  uint64_t h = mix64(seed, m * 7919 + 17, i);
  // Out of 100 values, 0 to 7 give an empty title, 8 to 14 and 15 to 21 the two camera-style
  // names, and the rest a title made of words. The words are drawn from a second mix, so they do
  // not hang on the branch taken here.
  uint64_t r = h % 100;
  uint64_t h2 = mix64(h);
  if (r < 8) return "";
  // The remainder by 9000 plus 1000 keeps the number at four digits, 1000 to 9999.
  if (r < 15) return "IMG_" + std::to_string(1000 + (i * 7 + h2 % 97) % 9000);
  if (r < 22) return "DSC0" + std::to_string(1000 + (i * 3 + h2 % 89) % 9000);
  // The low bits choose the form, and each word is drawn from a differently shifted value, so that
  // the two words do not move together.
  switch (h2 % 4) {
    case 0:
      return capitalised(pick(kAdjectives, h2 >> 8)) + " " + pick(kNouns, h2 >> 20);
    case 1:
      return capitalised(pick(kNouns, h2 >> 8)) + " at " + pick(kTimes, h2 >> 20);
    case 2:
      return std::string(pick(kPlaces, h2 >> 8)) + ", " + pick(kNouns, h2 >> 20);
    default:
      return capitalised(pick(kNouns, h2 >> 8));
  }
}

// A title of exactly 300 bytes in which byte 255 falls inside a character.
std::string long_multibyte_title() {
  // The sum is 2 + 98 * 3 + 4 = 300. The three-byte characters start at 2, 5, 8 and so on; one
  // starts at 254 and covers 254 to 256, so a cut after 255 bytes splits it.
  std::string s = "é";                                      // 2 bytes
  for (int i = 0; i < 98; ++i) s += (i % 2) ? "の" : "旅";  // 3 bytes each
  s += "🌊";                                                 // 4 bytes
  return s;
}

std::string odd_chars_title() {
  // Holds the characters Windows refuses in file names, then a tab, two control bytes and U+0085,
  // a control character that takes two bytes in UTF-8.
  return std::string("Dock / Pier \\ Bay: *wet* ?\"tide\" <low> | 5") + "\t" + "\x01" + "\x1f" +
         "\xC2\x85";
}

}  // namespace

std::string_view video_kind_name(VideoKind k) {
  // There is no default, so a compiler can warn when a new kind has no name here. The names also
  // end up in the "video_" keys of the special lists.
  switch (k) {
    case VideoKind::kNone:
      return "none";
    case VideoKind::kAll:
      return "all";
    case VideoKind::kPlayUrls:
      return "play_urls";
    case VideoKind::kSiteMobile:
      return "site_mobile";
    case VideoKind::kMobileOnly:
      return "mobile_only";
    case VideoKind::kPlayerOnly:
      return "player_only";
    case VideoKind::kOtherLabels:
      return "other_labels";
    case VideoKind::kOriginalPlayer:
      return "original_player";
    case VideoKind::kBig:
      return "big";
  }
  return "none";
}

void IndexList::add(uint64_t begin, uint64_t end) {
  // Dropping empty spans keeps starts_ strictly rising, which the binary search in at() relies on.
  // After add(5, 8) and add(20, 22), starts_ is {0, 3} and total_ is 5.
  if (end <= begin) return;
  starts_.push_back(total_);
  spans_.emplace_back(begin, end);
  total_ += end - begin;
}

uint64_t IndexList::at(uint64_t k) const {
  // Finds the first span that starts after `k` and steps back one. With starts_ {0, 3} and spans
  // from 5 and 20, k = 2 gives 7 and k = 3 gives 20. `k` must be below total_: this is not
  // checked, and an empty list has no span to step back to.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), k);
  size_t s = static_cast<size_t>(it - starts_.begin()) - 1;
  return spans_[s].first + (k - starts_[s]);
}

bool IndexList::contains(uint64_t index) const {
  for (const auto& [b, e] : spans_)
    if (index >= b && index < e) return true;
  return false;
}

std::optional<uint64_t> IndexList::position(uint64_t index) const {
  // The reverse of at(): in the same example item 21 gives 3 + 1 = 4. Spans lie in the order they
  // were added, which need not be by index, so they are tried one by one, and where they overlap
  // the first one wins.
  for (size_t s = 0; s < spans_.size(); ++s)
    if (index >= spans_[s].first && index < spans_[s].second)
      return starts_[s] + (index - spans_[s].first);
  return std::nullopt;
}

Catalogue::Catalogue(const CatalogueParams& p) : seed_(p.seed), video_every_(p.video_every) {
  // Checked before anything is built. build_me subtracts the 49 special items from this unsigned
  // count, which would wrap round if it were smaller.
  if (p.items < kMinItems || p.items > kMaxItems)
    throw std::invalid_argument("items must be between " + std::to_string(kMinItems) + " and " +
                                std::to_string(kMaxItems));
  auto member = [](std::string role, std::string nsid, std::string username, std::string realname,
                   std::string alias, uint64_t items) {
    Member m;
    m.role = std::move(role);
    m.nsid = std::move(nsid);
    m.username = std::move(username);
    m.realname = std::move(realname);
    m.path_alias = std::move(alias);
    m.items = items;
    return m;
  };
  // The order of these calls must match MemberIdx, since the rest of the code finds the members by
  // those positions.
  members_.push_back(
      member("me", "61834412@N05", "fjordlight", "Anna Lindqvist", "annalindqvist", p.items));
  members_.push_back(
      member("rich", "21098765@N02", "jberg_photos", "Jonas Berg", "jonasberg", 150));
  members_.push_back(member("quiet", "47110815@N03", "mika_k", "", "", 30));
  members_.push_back(
      member("nodl", "33445566@N08", "studio.kestrel", "Studio Kestrel", "studiokestrel", 45));
  members_.push_back(member("video", "98765432@N06", "Søren Ødegaard", "Søren Ødegaard", "", 24));
  members_.push_back(member("empty", "12121212@N01", "new_member_2024", "Lee Park", "", 0));

  for (size_t m = 0; m < members_.size(); ++m) {
    Member& mb = members_[m];
    uint64_t h = mix64(seed_, 0x1C0, m);
    // The members without an icon get "0" and 0 for its server and farm.
    bool icon = m != kQuiet && m != kEmpty;
    mb.iconserver = icon ? std::to_string(1000 + h % 64000) : "0";
    mb.iconfarm = icon ? 66 : 0;
    mb.location = pick(kPlaces, h >> 16);
    // Each member joined 90 days before the one ahead of it, counting back from kEpoch. Uploads
    // start at kEpoch, so none comes before its owner joined.
    mb.joined = kEpoch - static_cast<int64_t>(m) * 86400 * 90;
  }
  // Must follow the loop above, which gives every member a location.
  members_[kQuiet].location.clear();
  members_[kQuiet].favorites_private = true;
  members_[kNoDl].can_download = false;
  for (size_t m = 1; m < members_.size(); ++m) members_[m].counts_as_strings = true;

  // A set's id contains its place in sets_, so changing the order of these calls changes the ids
  // of the sets built later.
  build_me(p.items, p.sets);
  // Items 120 to 149 lie behind the last span and so end up in no set.
  build_other(kRich, {{0, 40}, {40, 70}, {70, 95}, {95, 120}}, {});
  build_other(kNoDl, {{0, 20}, {20, 38}}, {});
  build_other(kVideo, {{0, 18}}, {"videos"});
  build_other(kQuiet, {}, {});
  build_other(kEmpty, {}, {});

  auto ids = [&](size_t m, uint64_t from, uint64_t count) {
    std::vector<std::string> v;
    for (uint64_t i = 0; i < count; ++i) v.push_back(photo_id(m, from + i));
    return v;
  };
  // Favourites: other members' photos, interleaved by owner.
  {
    // A reference into members_ is safe to hold, because no member is added after this point.
    auto& fav = members_[kRich].favorites;
    // The shorter video member drops out after 10 rounds, which gives 15 + 15 + 10 = 40
    // favourites.
    for (uint64_t i = 0; i < 15; ++i) {
      fav.push_back(photo_id(kQuiet, i));
      fav.push_back(photo_id(kNoDl, i));
      if (i < 10) fav.push_back(photo_id(kVideo, i));
    }
  }
  members_[kVideo].favorites = ids(kRich, 3, 12);
  members_[kMe].favorites = ids(kRich, 20, 10);
  members_[kNoDl].favorites = ids(kQuiet, 10, 5);
  members_[kQuiet].favorites = ids(kRich, 0, 4);  // private: never listed

  // Special items for tests.
  std::vector<std::string> none_sizes{photo_id(kMe, kScans.b + 1), photo_id(kMe, kScans.b + 3)};
  // The kind is looked up by the item itself, which agrees with video_at only because kClips
  // starts at 0.
  for (uint64_t i = kClips.b; i < kClips.e; ++i)
    special_.push_back(
        {"video_" + std::string(video_kind_name(kClipKinds[i])), {photo_id(kMe, i)}});
  special_.push_back({"big_video", {photo_id(kMe, kLong.b)}});
  // The two items must be the same ones that photo_at marks with no_sizes, at 1 and 3 from the
  // start of the scans.
  special_.push_back({"no_sizes", none_sizes});
  special_.push_back({"png", ids(kMe, kShots.b, kShots.e - kShots.b)});
  special_.push_back({"exif", ids(kMe, kOldCam.b, kOldCam.e - kOldCam.b)});
  special_.push_back({"dup_title_first", {photo_id(kMe, kDup1.b), photo_id(kMe, kDup2.b)}});
  std::vector<std::string> rich_png, rich_exif;
  // Goes through the finished photos instead of repeating the rules, so the two lists follow any
  // change made in photo_at.
  for (uint64_t i = 0; i < members_[kRich].items; ++i) {
    Photo ph = photo_at(kRich, i);
    if (ph.original_format == "png") rich_png.push_back(ph.id);
    if (ph.exif_description) rich_exif.push_back(ph.id);
  }
  special_.push_back({"rich_png", rich_png});
  special_.push_back({"rich_exif", rich_exif});
  special_.push_back({"nodl", ids(kNoDl, 0, 3)});
}

std::string Catalogue::photo_id(size_t member, uint64_t index) const {
  return std::to_string(kPhotoIdBase + member * kPhotoIdMemberStride + index);
}

std::string Catalogue::set_title(size_t owner, uint64_t ordinal) const {
  uint64_t h = mix64(seed_, 0x5E7 + owner, ordinal);
  // Gives a year from 2014 to 2023.
  std::string year = std::to_string(2014 + (h >> 40) % 10);
  // Titles can repeat, within one member too. build_me sorts that out for its ordinary sets by
  // asking again with other ordinals.
  switch (h % 5) {
    case 0:
      return std::string(pick(kPlaces, h >> 8)) + " " + year;
    case 1:
      return std::string(pick(kSeasons, h >> 8)) + " in " + pick(kPlaces, h >> 16);
    case 2:
      return std::string("Weekend in ") + pick(kPlaces, h >> 8);
    case 3:
      return pick(kEvents, h >> 8);
    default:
      return std::string(pick(kEvents, h >> 8)) + " " + year;
  }
}

size_t Catalogue::add_set(size_t owner, std::string title, std::string tag, IndexList items,
                          uint64_t primary) {
  PhotoSet s;
  // Taken before the set is added, so it is the set's own index in sets_, and it goes into the id,
  // the index and the owner's list.
  size_t k = sets_.size();
  // Twelve digits follow the prefix: set 20 of member 1 becomes 72157721000000020.
  s.id = "72157" + std::to_string(720'000'000'000ULL + owner * 1'000'000'000ULL + k);
  s.title = std::move(title);
  s.tag = std::move(tag);
  s.owner = owner;
  s.items = std::move(items);
  s.primary = primary;
  uint64_t h = mix64(seed_, 0xDE5C, k);
  if (h % 3 == 0) s.description = std::string("Photos from ") + pick(kPlaces, h >> 8) + ".";
  // Counted with the same video_at that photo_at uses, so the two counts agree with the photos
  // served.
  s.items.for_each([&](uint64_t i) {
    if (video_at(owner, i) != VideoKind::kNone)
      ++s.videos;
    else
      ++s.photos;
  });
  s.created = kEpoch + static_cast<int64_t>(h % static_cast<uint64_t>(kLibrarySpan));
  // Must come before the move below, which empties `s`.
  set_index_[s.id] = k;
  sets_.push_back(std::move(s));
  members_[owner].sets.push_back(k);
  return k;
}

void Catalogue::build_me(uint64_t items, uint64_t sets) {
  const uint64_t n = items - kSpecialEnd;                      // ordinary items
  // About 15 in 100 items stay outside the sets, but at least one. With 1049 items `n` is 1000,
  // `loose` is 150 and `in_sets` is 850.
  const uint64_t loose = std::max<uint64_t>(1, n * 15 / 100);  // in no set
  const uint64_t in_sets = n - loose;
  // Six tenths of the items in sets, but no fewer than 520 unless there are not that many. With
  // 850 that is max(520, 510) = 520; with 10 it is 10.
  const uint64_t big_len = std::min(in_sets, std::max<uint64_t>(520, in_sets * 6 / 10));
  // A number given by the caller wins; otherwise there is about one set for 80 items, between 5
  // and 300. With `n` at 1000 that is 1040 / 80 = 13.
  uint64_t k = sets > 0 ? sets : std::clamp<uint64_t>((n + 40) / 80, 5, 300);
  // No more sets than items, as each set is to have at least one.
  k = std::min(k, in_sets);

  auto span = [](uint64_t b, uint64_t e) {
    IndexList l;
    l.add(b, e);
    return l;
  };
  // Ordinary sets, newest first as Flickr lists them.
  std::vector<uint64_t> weights(k);
  uint64_t wsum = 0;
  // The weights run from 1 to 3, so the sets differ in size.
  for (uint64_t j = 0; j < k; ++j) wsum += weights[j] = 1 + mix64(seed_, 0x3E16, j) % 3;
  std::vector<std::pair<uint64_t, uint64_t>> parts;
  uint64_t at = kSpecialEnd, acc = 0;
  for (uint64_t j = 0; j < k; ++j) {
    acc += weights[j];
    // Each end comes from the running sum of weights, so rounding does not pile up. With 10 items
    // and weights 1, 3, 1 the ends lie 2, 8 and 10 past the start. The last set takes the end of
    // the range itself.
    uint64_t end = (j + 1 == k) ? kSpecialEnd + in_sets : kSpecialEnd + in_sets * acc / wsum;
    // Keeps a small share that rounds to nothing from making an empty set.
    end = std::max(end, at + 1);
    parts.emplace_back(at, end);
    at = end;
  }
  // The fixed titles used further down are entered beforehand, so no ordinary set takes one and
  // "Holiday" stays the title that two sets share on purpose.
  std::set<std::string> used{"Holiday",     "Clips",      "Long takes", "Scans",
                             "Screenshots", "Old camera", "To sort",    "Camera roll"};
  // Counts down from k - 1 to 0; the test comes before the decrement, as an unsigned j cannot go
  // below 0. Higher items are uploaded later, so this puts the newest set first.
  for (uint64_t j = k; j-- > 0;) {
    std::string t = set_title(kMe, j);
    for (uint64_t retry = 1; used.count(t) && retry < 12; ++retry)
      t = set_title(kMe, j + retry * 1000);
    // After eleven more tries the title gets the set's number instead.
    if (used.count(t)) t += " " + std::to_string(j + 1);
    used.insert(t);
    add_set(kMe, t, "ordinary", span(parts[j].first, parts[j].second), parts[j].first);
  }
  // Covers items that the ordinary sets hold as well, so a photo can be in two sets.
  add_set(kMe, "Camera roll", "big", span(kSpecialEnd, kSpecialEnd + big_len), kSpecialEnd);
  add_set(kMe, "Clips", "videos", span(kClips.b, kClips.e), kClips.b);
  add_set(kMe, "Long takes", "big_video", span(kLong.b, kLong.e), kLong.b);
  add_set(kMe, "Holiday", "dup_title", span(kDup1.b, kDup1.e), kDup1.b);
  // The primary is the second item here, so the primary of a set is not simply its first item.
  add_set(kMe, "Holiday", "dup_title", span(kDup2.b, kDup2.e), kDup2.b + 1);
  add_set(kMe, odd_chars_title(), "odd_chars", span(kOdd.b, kOdd.e), kOdd.b);
  add_set(kMe, "...", "dots", span(kDots.b, kDots.e), kDots.b);
  add_set(kMe, long_multibyte_title(), "long_title", span(kLongTitle.b, kLongTitle.e),
          kLongTitle.b);
  add_set(kMe, "", "empty_title", span(kEmptyTitle.b, kEmptyTitle.e), kEmptyTitle.b);
  add_set(kMe, "Scans", "no_sizes", span(kScans.b, kScans.e), kScans.b);
  add_set(kMe, "Screenshots", "png", span(kShots.b, kShots.e), kShots.b);
  add_set(kMe, "Old camera", "exif", span(kOldCam.b, kOldCam.e), kOldCam.b);
  // The set has no items, yet it names a primary: item 10, which belongs to the first "Holiday".
  add_set(kMe, "To sort", "empty", IndexList{}, kDup1.b + 2);
  members_[kMe].not_in_set.add(kSpecialEnd + in_sets, items);
}

void Catalogue::build_other(size_t m, const std::vector<std::pair<uint64_t, uint64_t>>& spans,
                            const std::vector<std::string>& tags) {
  // The end of the furthest span. What lies behind it is listed as in no set, so spans should
  // start at 0 and leave no gap: items in a gap would be in neither list.
  uint64_t covered = 0;
  for (size_t j = 0; j < spans.size(); ++j) {
    IndexList l;
    l.add(spans[j].first, spans[j].second);
    std::string title = set_title(m, j);
    // Tags may be fewer than spans; the sets beyond them are ordinary.
    std::string tag = j < tags.size() ? tags[j] : "ordinary";
    if (tag == "videos") title = "Clips & screens";
    // Every second set has its second item as primary, so such a span needs at least two items.
    add_set(m, title, tag, std::move(l), spans[j].first + (j % 2));
    covered = std::max(covered, spans[j].second);
  }
  // Without spans this takes all of the member's items. For a member with none the range is empty
  // and add() drops it.
  members_[m].not_in_set.add(covered, members_[m].items);
}

std::optional<size_t> Catalogue::member_by_nsid(std::string_view nsid) const {
  for (size_t m = 0; m < members_.size(); ++m)
    if (members_[m].nsid == nsid) return m;
  return std::nullopt;
}

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded; other bytes must match exactly, so "Ø" and "ø" count as different.
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<size_t> Catalogue::member_by_username(std::string_view username) const {
  for (size_t m = 0; m < members_.size(); ++m)
    if (iequal(members_[m].username, username)) return m;
  return std::nullopt;
}

std::optional<size_t> Catalogue::member_by_url_name(std::string_view name) const {
  // A member without an alias is skipped in the first test, or an empty name would match it. The
  // nsid is compared exactly.
  for (size_t m = 0; m < members_.size(); ++m)
    if ((!members_[m].path_alias.empty() && iequal(members_[m].path_alias, name)) ||
        members_[m].nsid == name)
      return m;
  return std::nullopt;
}

std::optional<size_t> Catalogue::find_member(std::string_view key) const {
  // The first match wins, in this order, so a role is tried only when the key is no member's nsid,
  // username or alias.
  if (auto m = member_by_nsid(key)) return m;
  if (auto m = member_by_username(key)) return m;
  if (auto m = member_by_url_name(key)) return m;
  for (size_t m = 0; m < members_.size(); ++m)
    if (members_[m].role == key) return m;
  return std::nullopt;
}

const PhotoSet* Catalogue::set_by_id(std::string_view id) const {
  // The pointer leads into sets_ and holds only while no set is added, which happens in the
  // constructor alone.
  auto it = set_index_.find(std::string(id));
  return it == set_index_.end() ? nullptr : &sets_[it->second];
}

std::optional<Photo> Catalogue::photo(std::string_view id) const {
  // Nineteen digits fit into 64 bits whatever they are, so the sum below cannot overflow.
  if (id.empty() || id.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Comes before the subtraction, which would wrap round for a smaller number.
  if (v < kPhotoIdBase) return std::nullopt;
  // Undoes photo_id: 52100000005 less the base is 100000005, which gives member 1 and item 5.
  uint64_t m = (v - kPhotoIdBase) / kPhotoIdMemberStride;
  uint64_t i = (v - kPhotoIdBase) % kPhotoIdMemberStride;
  if (m >= members_.size() || i >= members_[m].items) return std::nullopt;
  if (photo_id(m, i) != id) return std::nullopt;  // leading zeros and the like
  return photo_at(m, i);
}

VideoKind Catalogue::video_at(size_t m, uint64_t i) const {
  if (m == kMe) {
    if (in(kClips, i)) return kClipKinds[i - kClips.b];
    if (in(kLong, i)) return VideoKind::kBig;
    const uint64_t h = mix64(seed_, m + 1, i);
    // With video_every_ at 10, items 58, 68 and so on are videos; at 0 about one in 25 is. For an
    // item below 49 the subtraction wraps round, but the next test leaves such items out.
    const bool video = video_every_ > 0 ? (i - kSpecialEnd) % video_every_ == video_every_ - 1
                                        : mix64(h, 8) % 25 == 0;
    if (i >= kSpecialEnd && video)
      return (mix64(h, 9) & 1) ? VideoKind::kAll : VideoKind::kSiteMobile;
  }
  // Items 0, 3, 6 and so on are videos, and their kinds go round the table of four.
  if (m == kVideo && i % 3 == 0) {
    static const VideoKind kKinds[] = {VideoKind::kAll, VideoKind::kSiteMobile,
                                       VideoKind::kPlayUrls, VideoKind::kMobileOnly};
    return kKinds[(i / 3) % 4];
  }
  return VideoKind::kNone;
}

Photo Catalogue::photo_at(size_t m, uint64_t i) const {
  Photo p;
  p.owner = m;
  p.index = i;
  p.id = photo_id(m, i);
  // Each field mixes `h` with a number of its own, so a new field leaves the others as they are if
  // it takes a number not used yet. video_at starts from the same `h` and uses 8 and 9.
  const uint64_t h = mix64(seed_, m + 1, i);
  p.secret = hex_digits(mix64(h, 1), 10);
  p.originalsecret = hex_digits(mix64(h, 2), 10);
  p.server = std::to_string(1000 + mix64(h, 3) % 64000);
  p.look = mix64(h, 4);
  p.title = photo_title(seed_, m, i);
  if (mix64(h, 5) % 6 == 0)
    p.description = "Taken on a " + std::string(pick(kAdjectives, h)) + " day.";
  if (mix64(h, 11) % 3 != 0) {
    p.tags = {lowered(pick(kPlaces, mix64(h, 12))), lowered(pick(kNouns, mix64(h, 13)))};
  }
  if (const uint64_t g = mix64(h, 14); g % 4 == 0) {
    // Six decimals, as Flickr gives them; one in three positions is kept private.
    p.latitude = static_cast<double>(static_cast<int64_t>(g >> 8) % 170'000'000) / 1e6 - 85.0;
    p.longitude = static_cast<double>(static_cast<int64_t>(g >> 36) % 360'000'000) / 1e6 - 180.0;
    p.geo_accuracy = 16;
    p.geo_public = (g >> 4) % 3 != 0;
  }
  static const int kDims[][2] = {{1024, 768}, {1024, 683}, {768, 1024}, {683, 1024}, {1024, 1024}};
  const auto& d = pick(kDims, mix64(h, 6));
  p.width = d[0];
  p.height = d[1];
  // A member without items would otherwise cause a division by zero below.
  const uint64_t n = std::max<uint64_t>(members_[m].items, 1);
  // Uploads are spread evenly over the library's span in the order of the index, shifted by an
  // hour for each member, so a higher index is never uploaded earlier.
  p.uploaded = kEpoch + static_cast<int64_t>(i * static_cast<uint64_t>(kLibrarySpan) / n) +
               static_cast<int64_t>(m) * 3600;
  // Up to three days before the upload and never after it.
  p.taken = p.uploaded - static_cast<int64_t>(mix64(h, 7) % (86400 * 3));

  p.video = video_at(m, i);
  static const uint32_t kRichLicences[] = {4, 1, 2, 3, 5, 6, 9, 10, 0, 4, 7, 4};
  switch (m) {
    case kMe:
      if (i == kScans.b + 1 || i == kScans.b + 3) p.no_sizes = true;
      if (in(kShots, i)) p.original_format = "png";
      if (in(kOldCam, i)) p.exif_description = true;
      // Replaces the title drawn above, so that two sets of one name begin with photos of one
      // name.
      if (i == kDup1.b || i == kDup2.b) p.title = "Beach";
      break;
    case kRich:
      if (i % 17 == 5) p.original_format = "png";
      if (i % 11 == 3) p.exif_description = true;
      p.license = kRichLicences[i % 12];
      break;
    case kQuiet:
      p.license = (i % 5 == 0) ? 0 : 4;
      break;
    case kNoDl:
      p.license = 0;
      break;
    case kVideo:
      // Videos fall on the items with remainder 0, so remainder 1 does not meet them.
      if (i % 3 == 1) p.original_format = "png";
      p.license = 5;
      break;
    default:
      break;
  }
  // Must come after the switch: a video replaces the size, format and description that were set
  // before.
  if (p.is_video()) {
    p.width = 1024;
    p.height = 576;
    // Gives 5 to 119 seconds.
    p.duration = 5 + static_cast<int>(mix64(h, 10) % 115);
    p.original_format = "jpg";
    p.exif_description = false;
  }
  return p;
}

}  // namespace tessary::sim
