/*
 * Answers a Flickr method call by looking its name up in a table of handlers, which read the
 * catalogue and the media host and build the JSON reply. Listings share one path: the paging
 * parameters are cleaned up, a window of item numbers is cut out, and each photo in it becomes an
 * entry that the requested extras are added to. Handlers keep nothing between calls. What does
 * change is held in SetTouches, behind its mutex: edits made there show up in the album lists, the
 * album contents, the "not in set" listing and the album dates. An unknown method, user, photo or
 * album gives a normal reply with "stat" set to "fail", not an exception.
 */
#include "flickr_api.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <map>

namespace tessary::sim {

namespace {

// A coordinate as Flickr writes it in a string, six decimals with a point whatever the locale.
std::string six_decimals(double v) {
  // to_chars writes no terminating zero, so the string is built from the end pointer it returns.
  // Coordinates fit the buffer easily: -122.4194 becomes "-122.419400", 11 characters.
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr);
}

// A failure has the same outer shape as a success, so a caller tells them apart by "stat" and then
// reads the numeric code. The code's meaning depends on the method: 1 is used for a missing user,
// photo or album alike.
Json fail(int code, const std::string& message) {
  return Json{{"stat", "fail"}, {"code", code}, {"message", message}};
}

// Takes the body by value so it can add the field to its own copy. The JSON type keeps insertion
// order, so "stat" comes after the payload: {"photo": ...} becomes {"photo": ..., "stat": "ok"}.
Json ok(Json body) {
  body["stat"] = "ok";
  return body;
}

// Wraps a text in the object form some fields use; other fields carry the bare string, so a
// handler has to choose per field.
Json content(const std::string& s) {
  return Json{{"_content", s}};
}

// Missing, null and empty parameters all come back as "", and so does everything when params is no
// object, so handlers need one test for "not given". Strings come back without quotes, while other
// values are dumped as JSON text: 5 gives "5" and true gives "true".
std::string param(const Json& params, const char* name) {
  if (!params.is_object()) return "";
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Flickr's reading of a whole number parameter: leading digits, anything else is "not given".
long long number(const std::string& s, long long fallback) {
  // The limit of 12 characters keeps the sum below far from overflow, the largest result being
  // 999999999999. A single non-digit anywhere rejects the whole text, so "-3" and "12a" both give
  // the fallback.
  if (s.empty() || s.size() > 12) return fallback;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Uses UTC, so the same timestamp gives the same text whatever the machine's time zone.
std::string date_text(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

using text::lower;

// Splits at either separator and also at tabs and newlines, and drops empty pieces. With ',' and '
// ' the text "a,, b" gives "a" and "b". A caller that needs a single separator has to pass it
// twice.
std::vector<std::string> words(const std::string& s, char sep1, char sep2) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep1 || c == sep2 || c == '\t' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct Paging {
  long long page, per_page;
};

// Turns untrusted text into a page of at least 1 and a size from 1 to 500: per_page "0" gives the
// default and "900" gives 500. With number()'s limit on the page, (page - 1) * per_page stays
// below 5 * 10^14 and can't overflow. The page is not cut to the last one that exists, so a caller
// must cope with a window that starts past the end.
Paging paging(const Json& params, long long default_per_page) {
  long long per = number(param(params, "per_page"), default_per_page);
  if (per < 1) per = default_per_page;
  per = std::min<long long>(per, 500);
  long long page = std::max<long long>(1, number(param(params, "page"), 1));
  return {page, per};
}

// Maps the suffix of a "url_" extra to a size label. The label has to equal the one the media host
// gives, character for character; without a match the entry gets no field and no error.
const std::pair<const char*, const char*> kUrlExtras[] = {
    {"sq", "Square"},    {"q", "Large Square"}, {"t", "Thumbnail"},  {"s", "Small"},
    {"n", "Small 320"},  {"w", "Small 400"},    {"m", "Medium"},     {"z", "Medium 640"},
    {"c", "Medium 800"}, {"l", "Large"},        {"h", "Large 1600"}, {"k", "Large 2048"},
    {"o", "Original"}};

// Lives for one call and only refers to the context, so the context must outlive it. Each handler
// takes the parameter object and returns a complete answer, which lets one table of member
// pointers serve them all.
class Api {
 public:
  explicit Api(const FlickrContext& c) : c_(c) {}

  Json call(const std::string& method, const Json& p) {
    // Built once, on the first call, and only read afterwards, so request threads can share it
    // without a lock. A new handler becomes reachable only through an entry here. Names are
    // matched exactly, upper and lower case included.
    static const std::map<std::string, Json (Api::*)(const Json&)> kMethods = {
        {"flickr.photosets.getList", &Api::sets_get_list},
        {"flickr.photosets.getPhotos", &Api::sets_get_photos},
        {"flickr.photos.getNotInSet", &Api::not_in_set},
        {"flickr.people.getPublicPhotos", &Api::public_photos},
        {"flickr.favorites.getPublicList", &Api::public_favorites},
        {"flickr.photos.search", &Api::search},
        {"flickr.photos.getInfo", &Api::photo_info},
        {"flickr.photos.getSizes", &Api::photo_sizes},
        {"flickr.photos.licenses.getInfo", &Api::licenses},
        {"flickr.people.getInfo", &Api::person_info},
        {"flickr.people.findByUsername", &Api::find_by_username},
        {"flickr.urls.lookupUser", &Api::lookup_user},
        {"flickr.test.login", &Api::test_login},
    };
    auto it = kMethods.find(method);
    if (it == kMethods.end()) return fail(112, "Method \"" + method + "\" not found");
    return (this->*(it->second))(p);
  }

 private:
  // The index isn't checked: it has to come from a catalogue lookup, a photo's owner field or the
  // context's caller.
  const Member& member(size_t m) const { return c_.cat.members()[m]; }
  // Without a SetTouches in the context no album has additions, so handlers needn't test the
  // pointer themselves.
  std::vector<uint64_t> added(const std::string& set_id) const {
    return c_.touches ? c_.touches->added(set_id) : std::vector<uint64_t>{};
  }

  // No user_id means the caller, while an unknown one gives nothing, which the handler must turn
  // into a failure. The public listings don't use this, since they need a user_id to be given.
  std::optional<size_t> user_param(const Json& p) const {
    std::string id = param(p, "user_id");
    if (id.empty()) return c_.caller;
    return c_.cat.member_by_nsid(id);
  }

  std::vector<std::string> extras(const Json& p) const {
    if (!c_.extras) return {};
    return words(param(p, "extras"), ',', ' ');
  }

  // Adds fields to an entry in the order the extras were asked for. An unrecognised name is passed
  // over silently, and a repeated one just writes the same fields again.
  void add_extras(Json& e, const Photo& ph, const std::vector<std::string>& ex) const {
    const Member& owner = member(ph.owner);
    std::vector<SizeEntry> sizes;
    bool have_sizes = false;
    for (const auto& x : ex) {
      if (x == "license") {
        e["license"] = std::to_string(ph.license);
      } else if (x == "owner_name") {
        e["ownername"] = owner.username;
      } else if (x == "date_upload") {
        e["dateupload"] = std::to_string(ph.uploaded);
      } else if (x == "date_taken") {
        e["datetaken"] = date_text(ph.taken);
        e["datetakengranularity"] = 0;
        e["datetakenunknown"] = "0";
      } else if (x == "original_format") {
        // The original's secret and format are left out when the owner forbids downloads, and for
        // videos; photo_info applies the same condition, so change both together.
        if (owner.can_download && !ph.is_video()) {
          e["originalsecret"] = ph.originalsecret;
          e["originalformat"] = ph.original_format;
        }
      } else if (x == "media") {
        e["media"] = ph.is_video() ? "video" : "photo";
        e["media_status"] = "ready";
      } else if (x == "path_alias") {
        // A member without an alias gets JSON null here, not an empty string.
        e["pathalias"] = owner.path_alias.empty() ? Json(nullptr) : Json(owner.path_alias);
      } else if (x == "description") {
        e["description"] = content(ph.description);
      } else if (x == "tags") {
        std::string joined;
        for (const auto& t : ph.tags) joined += (joined.empty() ? "" : " ") + t;
        e["tags"] = joined;
      } else if (x == "geo") {
        // Flickr gives a hidden or missing position as zeros and leaves out the place fields.
        // The owner sees their own positions, private ones too, with the flags that say who else
        // may: a private one is kept for friends and family.
        const bool shown = ph.geo_accuracy > 0 && (ph.geo_public || ph.owner == c_.caller);
        // Listings give the coordinates as numbers and the accuracy as text, whereas photo_info
        // gives all of them as text.
        e["latitude"] = shown ? ph.latitude : 0.0;
        e["longitude"] = shown ? ph.longitude : 0.0;
        e["accuracy"] = shown ? std::to_string(ph.geo_accuracy) : std::string("0");
        e["context"] = 0;
        if (shown) {
          e["geo_is_public"] = ph.geo_public ? 1 : 0;
          e["geo_is_contact"] = 0;
          e["geo_is_friend"] = ph.geo_public ? 0 : 1;
          e["geo_is_family"] = ph.geo_public ? 0 : 1;
        }
      } else if (x == "icon_server") {
        e["iconserver"] = owner.iconserver;
        e["iconfarm"] = owner.iconfarm;
      } else if (x.rfind("url_", 0) == 0) {
        // "url_m" gives the key "m", which selects "Medium" and fills url_m, height_m and width_m.
        std::string key = x.substr(4);
        for (const auto& [k, label] : kUrlExtras) {
          if (key != k) continue;
          // The sizes are fetched at the first known "url_" extra and kept for the rest, so an
          // entry asks the media host once at most, and not at all when no such extra is wanted.
          if (!have_sizes) sizes = c_.media.sizes(ph, c_.base), have_sizes = true;
          for (const auto& s : sizes)
            if (!s.video && s.label == label) {
              e["url_" + key] = s.source;
              e["height_" + key] = s.height;
              e["width_" + key] = s.width;
            }
        }
      }
    }
  }

  // The common entry for photo_page's listings. The album listing builds its own, because it needs
  // "isprimary" and carries no "owner" on each photo.
  Json list_entry(const Photo& ph, const std::vector<std::string>& ex) const {
    Json e{{"id", ph.id},         {"owner", member(ph.owner).nsid},
           {"secret", ph.secret}, {"server", ph.server},
           {"farm", ph.farm},     {"title", ph.title},
           {"ispublic", 1},       {"isfriend", 0},
           {"isfamily", 0}};
    add_extras(e, ph, ex);
    return e;
  }

  // A "photos" page in Flickr's list format over `count` items, item k given by `at`.
  Json photo_page(const Json& p, uint64_t count, const std::function<Photo(uint64_t)>& at,
                  const std::function<void(Json&, uint64_t)>& decorate = nullptr) const {
    // The one place where these listings are paged; a handler supplies only a count and a way to
    // fetch item k. `at` is called just for items inside the window, so a long list costs no more
    // than one page of photos.
    Paging pg = paging(p, 100);
    auto ex = extras(p);
    Json list = Json::array();
    // Zero-based place of the page's first item: page 3 with 100 per page starts at 200. If that
    // is at or past `count`, the loop doesn't run and the answer is a success with an empty
    // "photo" array.
    const uint64_t first = static_cast<uint64_t>((pg.page - 1) * pg.per_page);
    for (uint64_t k = first; k < count && k < first + static_cast<uint64_t>(pg.per_page); ++k) {
      Json e = list_entry(at(k), ex);
      // k counts from the start of the whole listing, not of the page, so a value derived from it
      // doesn't change with the page size.
      if (decorate) decorate(e, k);
      list.push_back(std::move(e));
    }
    // Rounds up: 250 items at 100 per page give 349 / 100 = 3 pages, and no items give 0 pages.
    const uint64_t pages =
        (count + static_cast<uint64_t>(pg.per_page) - 1) / static_cast<uint64_t>(pg.per_page);
    return ok(Json{{"photos",
                    {{"page", pg.page},
                     {"pages", pages},
                     {"perpage", pg.per_page},
                     {"total", std::to_string(count)},
                     {"photo", std::move(list)}}}});
  }

  Json sets_get_list(const Json& p) {
    auto m = user_param(p);
    if (!m) return fail(1, "User not found");
    const Member& mb = member(*m);
    const bool strings = mb.counts_as_strings;
    // Some members have their counts sent as text, others as numbers, so a client meets both
    // forms. Only the photo and video counts go through this; "total" stays a number.
    auto count = [&](uint64_t v) { return strings ? Json(std::to_string(v)) : Json(v); };
    const uint64_t total = mb.sets.size();
    // Without paging parameters the whole list is one page and "perpage" reports the number of
    // albums. Giving either parameter switches to normal paging with a default of 500.
    uint64_t first = 0, per = total, page = 1;
    if (!param(p, "per_page").empty() || !param(p, "page").empty()) {
      Paging pg = paging(p, 500);
      per = static_cast<uint64_t>(pg.per_page);
      page = static_cast<uint64_t>(pg.page);
      first = (page - 1) * per;
    }
    Json list = Json::array();
    for (uint64_t k = first; k < total && k < first + per; ++k) {
      const PhotoSet& s = c_.cat.sets()[mb.sets[k]];
      const Photo cover = c_.cat.photo_at(s.owner, s.primary);
      uint32_t photos = s.photos, videos = s.videos;
      // Photos added later aren't in the catalogue's own counts, so each is looked up and counted
      // under its kind; an album with 4 photos and 1 video that gains a video reports 4 and 2.
      for (uint64_t idx : added(s.id))
        ++(c_.cat.video_at(s.owner, idx) == VideoKind::kNone ? photos : videos);
      list.push_back(Json{{"id", s.id},
                          {"owner", mb.nsid},
                          {"username", mb.username},
                          {"primary", cover.id},
                          {"secret", cover.secret},
                          {"server", cover.server},
                          {"farm", cover.farm},
                          {"count_views", std::to_string(s.items.size() * 3 + 7)},
                          {"count_comments", "0"},
                          {"count_photos", count(photos)},
                          {"count_videos", count(videos)},
                          {"title", content(s.title)},
                          {"description", content(s.description)},
                          {"can_comment", 0},
                          {"date_create", std::to_string(s.created)},
                          {"date_update", std::to_string(set_date_update(s, c_.touches))},
                          {"photos", count(photos)},
                          {"videos", count(videos)},
                          {"visibility_can_see_set", 1},
                          {"needs_interstitial", 0}});
    }
    // per is 0 when a member has no albums and no paging was asked for, and the test avoids
    // dividing by it. With paging, an empty list works out as 499 / 500 = 0 for the default size,
    // which the maximum below raises to 1.
    const uint64_t pages = per ? (total + per - 1) / per : 1;
    return ok(Json{{"photosets",
                    {{"page", page},
                     {"pages", std::max<uint64_t>(pages, 1)},
                     {"perpage", per},
                     {"total", total},
                     {"photoset", std::move(list)}}}});
  }

  Json sets_get_photos(const Json& p) {
    const PhotoSet* s = c_.cat.set_by_id(param(p, "photoset_id"));
    if (!s) return fail(1, "Photoset not found");
    const Member& owner = member(s->owner);
    const uint64_t primary_id_index = s->primary;
    Paging pg = paging(p, 500);
    auto ex = extras(p);
    Json list = Json::array();
    // Photos added through the admin API follow the set's own, as Flickr puts an added photo last.
    const std::vector<uint64_t> more = added(s->id);
    const uint64_t own = s->items.size();
    const uint64_t count = own + more.size();
    const uint64_t first = static_cast<uint64_t>((pg.page - 1) * pg.per_page);
    for (uint64_t k = first; k < count && k < first + static_cast<uint64_t>(pg.per_page); ++k) {
      // Places below `own` come from the catalogue and the rest from the additions: with 5 own
      // items, k = 6 reads more[1].
      const uint64_t idx = k < own ? s->items.at(k) : more[k - own];
      const Photo ph = c_.cat.photo_at(s->owner, idx);
      // "isprimary" compares item indexes within the owner's photos, not places in the album, so
      // it holds on whichever page the cover falls.
      Json e{{"id", ph.id},         {"secret", ph.secret},
             {"server", ph.server}, {"farm", ph.farm},
             {"title", ph.title},   {"isprimary", idx == primary_id_index ? "1" : "0"},
             {"ispublic", 1},       {"isfriend", 0},
             {"isfamily", 0}};
      add_extras(e, ph, ex);
      list.push_back(std::move(e));
    }
    const uint64_t pages =
        (count + static_cast<uint64_t>(pg.per_page) - 1) / static_cast<uint64_t>(pg.per_page);
    // The page size and the total are text here, while "page" and "pages" are numbers; the size is
    // given under two names.
    return ok(Json{{"photoset",
                    {{"id", s->id},
                     {"primary", c_.cat.photo_id(s->owner, s->primary)},
                     {"owner", owner.nsid},
                     {"ownername", owner.username},
                     {"photo", std::move(list)},
                     {"page", pg.page},
                     {"per_page", std::to_string(pg.per_page)},
                     {"perpage", std::to_string(pg.per_page)},
                     {"pages", pages},
                     {"title", s->title},
                     {"total", std::to_string(count)}}}});
  }

  Json not_in_set(const Json& p) {
    // Lists the caller's own photos whatever user_id says.
    const size_t m = c_.caller;
    const IndexList& l = member(m).not_in_set;
    // Newest first, without the items added to a set through the admin API: their places
    // counted from the newest end, in order, each one pushing the later items one on.
    std::vector<uint64_t> gone;
    // Turns an index into its place from the newest end: in a list of 10, the item at position 9
    // has place 0. An item that isn't in the list has no position and is skipped, so it doesn't
    // lower the count either.
    for (uint64_t idx : c_.touches ? c_.touches->moved(m) : std::set<uint64_t>{})
      if (auto at = l.position(idx)) gone.push_back(l.size() - 1 - *at);
    // The shifting below is right only in ascending order. With places 0 and 2 gone, k = 1 becomes
    // 2, then 3; taken as 2 and 0 it would stop at 2, which is a removed item.
    std::sort(gone.begin(), gone.end());
    const uint64_t n = l.size() - gone.size();
    return photo_page(p, n, [&](uint64_t k) {
      for (uint64_t g : gone) k += g <= k ? 1 : 0;
      return c_.cat.photo_at(m, l.at(l.size() - 1 - k));
    });
  }

  Json public_photos(const Json& p) {
    auto m = c_.cat.member_by_nsid(param(p, "user_id"));
    if (!m) return fail(1, "User not found");
    const uint64_t n = member(*m).items;
    // Runs from the highest index down: with 100 items, k = 0 is item 99.
    return photo_page(p, n, [&](uint64_t k) { return c_.cat.photo_at(*m, n - 1 - k); });
  }

  Json public_favorites(const Json& p) {
    auto m = c_.cat.member_by_nsid(param(p, "user_id"));
    if (!m) return fail(1, "User not found");
    const Member& mb = member(*m);
    const auto& favs = mb.favorites;
    // Private favourites give a successful empty listing, not a failure, so a client can't tell
    // them from having none.
    const uint64_t n = mb.favorites_private ? 0 : favs.size();
    // The lookup's result is used without a test, so every favourite must name a photo the
    // catalogue has.
    return photo_page(
        p, n, [&](uint64_t k) { return *c_.cat.photo(favs[k]); },
        [&](Json& e, uint64_t k) {
          // The dates are made up from the place in the list, one day earlier per item: the first
          // gets 1600000000 and the second 1599913600. They therefore fall steadily across page
          // borders.
          e["date_faved"] = std::to_string(1'600'000'000 - 86'400 * static_cast<int64_t>(k));
        });
  }

  Json search(const Json& p) {
    const std::string text = param(p, "text");
    const std::string user = param(p, "user_id");
    std::vector<std::string> terms;
    // Terms are compared in lower case, as the titles are below. Each has to occur somewhere in
    // the title, inside a word too, so "sun" finds "Sunday"; descriptions and tags aren't
    // searched.
    for (auto& w : words(text, ' ', ',')) terms.push_back(lower(w));
    // A user alone is enough: with no terms the test below holds for each title, so all of that
    // user's photos match.
    if (terms.empty() && user.empty())
      return fail(
          3,
          "Parameterless searches have been disabled. Please use flickr.photos.getRecent instead.");
    std::optional<size_t> only;
    if (!user.empty()) {
      only = c_.cat.member_by_nsid(user);
      if (!only) return fail(2, "Unknown user");
    }
    // Only "photos" and "videos" filter; other values, or none, keep both kinds.
    const std::string media = param(p, "media");
    std::vector<std::pair<size_t, uint64_t>> hits;
    for (size_t m = 0; m < c_.cat.members().size(); ++m) {
      if (only && *only != m) continue;
      // Tests before it decrements, so the unsigned counter visits items - 1 down to 0 and a
      // member without items is skipped.
      for (uint64_t i = member(m).items; i-- > 0;) {
        Photo ph = c_.cat.photo_at(m, i);
        if (media == "photos" && ph.is_video()) continue;
        if (media == "videos" && !ph.is_video()) continue;
        const std::string t = lower(ph.title);
        bool all = std::all_of(terms.begin(), terms.end(), [&](const std::string& w) {
          return t.find(w) != std::string::npos;
        });
        if (all) hits.emplace_back(m, i);
      }
    }
    // Newest upload first, except when asked for the oldest.
    auto up = [&](const std::pair<size_t, uint64_t>& h) {
      return c_.cat.photo_at(h.first, h.second).uploaded;
    };
    // The upload time is fetched once per hit and stored beside it, because the sort would
    // otherwise build photos again for each comparison.
    std::vector<std::pair<int64_t, std::pair<size_t, uint64_t>>> keyed;
    keyed.reserve(hits.size());
    for (auto& h : hits) keyed.emplace_back(up(h), h);
    const bool asc = param(p, "sort") == "date-posted-asc";
    // Stable, so hits with the same upload time keep the scan order, by member and then from the
    // highest index down, in both directions. That keeps pages consistent from one request to the
    // next.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return asc ? a.first < b.first : a.first > b.first;
    });
    return photo_page(p, keyed.size(), [&](uint64_t k) {
      return c_.cat.photo_at(keyed[k].second.first, keyed[k].second.second);
    });
  }

  Json photo_info(const Json& p) {
    auto ph = c_.cat.photo(param(p, "photo_id"));
    if (!ph) return fail(1, "Photo not found");
    const Member& owner = member(ph->owner);
    const std::string yes_no = owner.can_download ? "1" : "0";
    Json photo{{"id", ph->id},
               {"secret", ph->secret},
               {"server", ph->server},
               {"farm", ph->farm},
               {"dateuploaded", std::to_string(ph->uploaded)},
               {"isfavorite", 0},
               {"license", std::to_string(ph->license)},
               {"safety_level", "0"},
               {"rotation", 0}};
    // Both fields are absent, not empty, when the original is withheld, so a client has to test
    // for the key.
    if (owner.can_download && !ph->is_video()) {
      photo["originalsecret"] = ph->originalsecret;
      photo["originalformat"] = ph->original_format;
    }
    photo["owner"] =
        Json{{"nsid", owner.nsid},
             {"username", owner.username},
             {"realname", owner.realname},
             {"location", owner.location},
             {"iconserver", owner.iconserver},
             {"iconfarm", owner.iconfarm},
             {"path_alias", owner.path_alias.empty() ? Json(nullptr) : Json(owner.path_alias)}};
    photo["title"] = content(ph->title);
    photo["description"] = content(ph->description);
    photo["visibility"] = Json{{"ispublic", 1}, {"isfriend", 0}, {"isfamily", 0}};
    photo["dates"] = Json{{"posted", std::to_string(ph->uploaded)},
                          {"taken", date_text(ph->taken)},
                          {"takengranularity", 0},
                          {"takenunknown", 0},
                          {"lastupdate", std::to_string(ph->uploaded + 3600)}};
    // A made-up figure that stays the same for a photo, from 3 to 99: index 100 gives 100 % 97 + 3
    // = 6.
    photo["views"] = std::to_string(ph->index % 97 + 3);
    photo["editability"] = Json{{"cancomment", 0}, {"canaddmeta", 0}};
    photo["publiceditability"] = Json{{"cancomment", 1}, {"canaddmeta", 0}};
    photo["usage"] =
        Json{{"candownload", yes_no}, {"canblog", "0"}, {"canprint", "0"}, {"canshare", "1"}};
    photo["comments"] = content("0");
    photo["notes"] = Json{{"note", Json::array()}};
    photo["people"] = Json{{"haspeople", 0}};
    Json tags = Json::array();
    // The tag id joins photo id and tag text, so it is the same on each call and differs between
    // photos.
    for (const auto& t : ph->tags)
      tags.push_back(Json{{"id", ph->id + "-" + t},
                          {"author", owner.nsid},
                          {"authorname", owner.username},
                          {"raw", t},
                          {"_content", t},
                          {"machine_tag", 0}});
    photo["tags"] = Json{{"tag", std::move(tags)}};
    const bool own = ph->owner == c_.caller;
    // Unlike the listings, which send zeros, a hidden or missing position leaves out "location"
    // altogether.
    if (ph->geo_accuracy > 0 && (ph->geo_public || own)) {
      photo["location"] = Json{{"latitude", six_decimals(ph->latitude)},
                               {"longitude", six_decimals(ph->longitude)},
                               {"accuracy", std::to_string(ph->geo_accuracy)},
                               {"context", "0"}};
      // Who may see the position, told to the owner only.
      if (own) {
        // A private position gives pub = 0, so friends and family both get 1; a public one gives
        // them 0.
        const int pub = ph->geo_public ? 1 : 0;
        photo["geoperms"] =
            Json{{"ispublic", pub}, {"iscontact", 0}, {"isfriend", 1 - pub}, {"isfamily", 1 - pub}};
      }
    }
    photo["urls"] =
        Json{{"url", Json::array({Json{{"type", "photopage"},
                                       {"_content", "https://www.flickr.com/photos/" +
                                                        owner.url_name() + "/" + ph->id + "/"}}})}};
    photo["media"] = ph->is_video() ? "video" : "photo";
    if (ph->is_video())
      photo["video"] = Json{{"ready", 1},      {"failed", 0},
                            {"pending", 0},    {"duration", std::to_string(ph->duration)},
                            {"width", "1920"}, {"height", "1080"}};
    return ok(Json{{"photo", std::move(photo)}});
  }

  Json photo_sizes(const Json& p) {
    auto ph = c_.cat.photo(param(p, "photo_id"));
    if (!ph) return fail(1, "Photo not found");
    // Only sets the "candownload" flag; which sizes are listed is up to the media host.
    const bool can = member(ph->owner).can_download;
    Json list = Json::array();
    for (const auto& s : c_.media.sizes(*ph, c_.base)) {
      // Flickr gives video dimensions as text and photo dimensions as numbers.
      Json w = s.video ? Json(std::to_string(s.width)) : Json(s.width);
      Json h = s.video ? Json(std::to_string(s.height)) : Json(s.height);
      list.push_back(Json{{"label", s.label},
                          {"width", w},
                          {"height", h},
                          {"source", s.source},
                          {"url", s.page},
                          {"media", s.video ? "video" : "photo"}});
    }
    return ok(Json{{"sizes",
                    {{"canblog", 0},
                     {"canprint", 0},
                     {"candownload", can ? 1 : 0},
                     {"size", std::move(list)}}}});
  }

  Json licenses(const Json&) {
    static const std::pair<int, const char*> kLicences[] = {
        {0, "All Rights Reserved"},
        {1, "Attribution-NonCommercial-ShareAlike License"},
        {2, "Attribution-NonCommercial License"},
        {3, "Attribution-NonCommercial-NoDerivs License"},
        {4, "Attribution License"},
        {5, "Attribution-ShareAlike License"},
        {6, "Attribution-NoDerivs License"},
        {7, "No known copyright restrictions"},
        {8, "United States Government Work"},
        {9, "Public Domain Dedication (CC0)"},
        {10, "Public Domain Mark"}};
    // Indexed by licence id, so the two tables must stay in step: a new id needs its address at
    // exactly that place. Id 0 has none and sends an empty text.
    static const char* kUrls[] = {"",
                                  "https://creativecommons.org/licenses/by-nc-sa/2.0/",
                                  "https://creativecommons.org/licenses/by-nc/2.0/",
                                  "https://creativecommons.org/licenses/by-nc-nd/2.0/",
                                  "https://creativecommons.org/licenses/by/2.0/",
                                  "https://creativecommons.org/licenses/by-sa/2.0/",
                                  "https://creativecommons.org/licenses/by-nd/2.0/",
                                  "https://www.flickr.com/commons/usage/",
                                  "http://www.usa.gov/copyright.shtml",
                                  "https://creativecommons.org/publicdomain/zero/1.0/",
                                  "https://creativecommons.org/publicdomain/mark/1.0/"};
    Json list = Json::array();
    for (const auto& [id, name] : kLicences)
      list.push_back(Json{{"id", id}, {"name", name}, {"url", kUrls[id]}});
    return ok(Json{{"licenses", {{"license", std::move(list)}}}});
  }

  Json person_info(const Json& p) {
    auto m = c_.cat.member_by_nsid(param(p, "user_id"));
    if (!m) return fail(1, "User not found");
    const Member& mb = member(*m);
    const std::string web = "https://www.flickr.com/";
    // "ispro" is 1 just for the member at index 1, so the catalogue's order decides who has it.
    Json person{{"id", mb.nsid},
                {"nsid", mb.nsid},
                {"ispro", *m == 1 ? 1 : 0},
                {"is_deleted", 0},
                {"iconserver", mb.iconserver},
                {"iconfarm", mb.iconfarm},
                {"path_alias", mb.path_alias.empty() ? Json(nullptr) : Json(mb.path_alias)},
                {"has_stats", 0},
                {"username", content(mb.username)},
                {"realname", content(mb.realname)},
                {"location", content(mb.location)},
                {"description", content("")},
                {"photosurl", content(web + "photos/" + mb.url_name() + "/")},
                {"profileurl", content(web + "people/" + mb.url_name() + "/")},
                {"mobileurl", content("https://m.flickr.com/photostream.gne?id=" + mb.nsid)}};
    // A member without photos gets an empty "firstdatetaken", but still a "firstdate" from the
    // joining time.
    Json photos{{"firstdatetaken", content(mb.items ? date_text(mb.joined) : "")},
                {"firstdate", content(std::to_string(mb.joined))},
                {"count", content(std::to_string(mb.items))}};
    person["photos"] = std::move(photos);
    return ok(Json{{"person", std::move(person)}});
  }

  Json find_by_username(const Json& p) {
    auto m = c_.cat.member_by_username(param(p, "username"));
    if (!m) return fail(1, "User not found");
    const Member& mb = member(*m);
    return ok(
        Json{{"user", {{"id", mb.nsid}, {"nsid", mb.nsid}, {"username", content(mb.username)}}}});
  }

  Json lookup_user(const Json& p) {
    std::string url = param(p, "url");
    // The scheme is optional and matched in lower case only, whereas the host is lowered before it
    // is compared.
    for (const char* scheme : {"https://", "http://"})
      if (url.rfind(scheme, 0) == 0) url = url.substr(std::char_traits<char>::length(scheme));
    const size_t slash = url.find('/');
    const std::string host = lower(url.substr(0, slash));
    const bool flickr = host == "flickr.com" ||
                        (host.size() > 11 && host.substr(host.size() - 11) == ".flickr.com");
    // An address without a path has to leave here, since substr below would throw for a start of
    // npos.
    if (!flickr || slash == std::string::npos) return fail(1, "User not found");
    // Cutting at '?' too keeps a query out of the name: "/photos/some-name?x=1" gives "photos",
    // "some-name" and "x=1". Only the first two pieces are used, so links to a photo or album find
    // its owner as well.
    auto segs = words(url.substr(slash), '/', '?');
    if (segs.size() < 2 || (segs[0] != "photos" && segs[0] != "people"))
      return fail(1, "User not found");
    auto m = c_.cat.member_by_url_name(segs[1]);
    if (!m) return fail(1, "User not found");
    const Member& mb = member(*m);
    return ok(Json{{"user", {{"id", mb.nsid}, {"username", content(mb.username)}}}});
  }

  // Here a missing alias is sent as an empty string, not as null as in person_info.
  Json test_login(const Json&) {
    const Member& mb = member(c_.caller);
    return ok(Json{
        {"user",
         {{"id", mb.nsid}, {"username", content(mb.username)}, {"path_alias", mb.path_alias}}}});
  }

  const FlickrContext& c_;
};

}  // namespace

// A new Api for each call, so concurrent calls share only what the context refers to.
Json flickr_call(const FlickrContext& ctx, const std::string& method, const Json& params) {
  return Api(ctx).call(method, params);
}

// An id seen for the first time starts at 0 and becomes 1. It isn't checked against the catalogue,
// so an unknown id is simply counted.
void SetTouches::touch(const std::string& set_id) {
  std::lock_guard lock(mu_);
  ++touches_[set_id];
}

// Looks up with find, since indexing the map would create an entry for each album merely asked
// about.
uint64_t SetTouches::count(const std::string& set_id) const {
  std::lock_guard lock(mu_);
  auto it = touches_.find(set_id);
  return it == touches_.end() ? 0 : it->second;
}

// One lock covers the search and all three updates, so two threads can't be given the same item.
// `not_in_set` has to be the list of the set's owner, because moved items are recorded under that
// member.
std::optional<uint64_t> SetTouches::add_item(const PhotoSet& set, const IndexList& not_in_set) {
  std::lock_guard lock(mu_);
  std::set<uint64_t>& moved = moved_[set.owner];
  for (uint64_t k = not_in_set.size(); k > 0; --k) {
    const uint64_t index = not_in_set.at(k - 1);
    // insert reports false for an item moved before, to this album or another of the same owner,
    // so an item is added to one album at most.
    if (!moved.insert(index).second) continue;
    added_[set.id].push_back(index);
    // Counts the touch directly: calling touch() would lock the mutex a second time in the same
    // thread.
    ++touches_[set.id];
    return index;
  }
  return std::nullopt;
}

// Returns a copy, so the caller can walk it after the lock is released while other threads go on
// adding.
std::vector<uint64_t> SetTouches::added(const std::string& set_id) const {
  std::lock_guard lock(mu_);
  auto it = added_.find(set_id);
  return it == added_.end() ? std::vector<uint64_t>{} : it->second;
}

std::set<uint64_t> SetTouches::moved(size_t member) const {
  std::lock_guard lock(mu_);
  auto it = moved_.find(member);
  return it == moved_.end() ? std::set<uint64_t>{} : it->second;
}

// All three go under one lock, because an item dropped from `added_` but left in `moved_` would be
// in no listing of either kind.
void SetTouches::clear() {
  std::lock_guard lock(mu_);
  touches_.clear();
  added_.clear();
  moved_.clear();
}

int64_t set_date_update(const PhotoSet& set, const SetTouches* touches) {
  // An hour on per touch: far from any other set's stamp, and always later than the last one.
  const uint64_t n = touches == nullptr ? 0 : touches->count(set.id);
  // Starts 30 days after creation, so an untouched album already has an update date later than its
  // creation; two touches give created + 2592000 + 7200. Clearing the touches moves the date back
  // to the starting value.
  return set.created + 86400 * 30 + static_cast<int64_t>(n) * 3600;
}

}  // namespace tessary::sim
