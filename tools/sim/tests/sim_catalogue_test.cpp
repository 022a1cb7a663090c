// The catalogue, the Flickr method answers and the media bytes, without HTTP.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <openssl/evp.h>

#include <csetjmp>
#include <cstdio>
#include <set>

#include "catalogue.hpp"
#include "det.hpp"
#include "flickr_api.hpp"
#include "media.hpp"

namespace tessary::sim {
namespace {

// Nothing listens here: the address only prefixes generated URLs, and path_of takes it off again
// before the media host is asked.
const std::string kBase = "http://127.0.0.1:1234";

// A catalogue built from seed 1 with the media host and method calls over it. Equal arguments give
// equal content, so tests can rely on fixed positions such as photo 60 of member 0.
struct World {
  explicit World(uint64_t items = 700, MediaParams mp = {}) : cat({1, items}), media(cat, mp) {}
  // The caller is an index into the members; 0 is the signed-in member whose awkward photosets the
  // tests examine.
  Json call(const std::string& method, const Json& params, size_t caller = 0) const {
    return flickr_call(FlickrContext{cat, media, kBase, caller}, method, params);
  }
  const PhotoSet& set_tagged(const std::string& tag, size_t nth = 0) const {
    // The countdown runs only on a matching tag, because && stops early: nth = 1 skips the first
    // match and returns the second. The reference points into this World's catalogue.
    for (const auto& s : cat.sets())
      if (s.tag == tag && nth-- == 0) return s;
    throw std::runtime_error("no set tagged " + tag);
  }
  std::string special(const std::string& tag) const {
    for (const auto& [t, ids] : cat.special_items())
      if (t == tag) return ids.at(0);
    throw std::runtime_error("no special item " + tag);
  }
  // A path that is not served gives an empty string, so callers check for emptiness before judging
  // the bytes.
  std::string read_all(const std::string& path) const {
    auto b = media.open(path);
    if (!b) return "";
    std::string s(b->size(), '\0');
    b->read(0, s.data(), s.size());
    return s;
  }
  // Must stay declared before media: members are constructed in declaration order, and the media
  // host is built from the catalogue.
  Catalogue cat;
  MediaHost media;
};

// Expects an address that starts with kBase and does not check it; a string shorter than kBase
// makes substr throw.
std::string path_of(const std::string& url) {
  return url.substr(kBase.size());
}

// Decodes a whole JPEG; its dimensions, or {0, 0} when libjpeg rejects it.
std::pair<int, int> decode_jpeg(const std::string& bytes) {
  // The libjpeg manager has to be the first member, since the error handler casts the pointer to
  // it back to the whole struct.
  struct Err {
    jpeg_error_mgr mgr;
    jmp_buf jump;
  } err{};
  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err.mgr);
  // libjpeg's default handler ends the process. Jumping back instead turns a fatal decoding error
  // into {0, 0}.
  err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); };
  // Silences the text of warnings. They are not fatal, so data that libjpeg can patch up still
  // yields its dimensions.
  err.mgr.output_message = [](j_common_ptr) {};
  // Declared ahead of setjmp so that a jump does not skip its destructor; both returns release it.
  std::vector<unsigned char> row;
  // Zero on the direct call, non-zero when the error handler jumps here. It comes before
  // jpeg_create_decompress so that a failure there is caught too; destroying the zeroed struct
  // does no harm.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return {0, 0};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  // The output width and component count are known only after jpeg_start_decompress, so the row
  // cannot be sized earlier.
  row.resize(static_cast<size_t>(d.output_width) * static_cast<size_t>(d.output_components));
  // jpeg_read_scanlines advances output_scanline itself, which is what ends the loop. Decoding
  // each row makes errors in the image data surface, not just those in the header.
  while (d.output_scanline < d.output_height) {
    unsigned char* r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
  }
  std::pair<int, int> dims{static_cast<int>(d.output_width), static_cast<int>(d.output_height)};
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return dims;
}

std::string sha256_hex(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: byte 0x0a becomes "0a", so the result has 64
  // characters.
  for (unsigned i = 0; i < len; ++i) hex += hex_digits(md[i], 2);
  return hex;
}

// Keeps the order of the answer, so comparisons with it check the order of the sizes as well as
// their presence.
std::vector<std::string> labels(const Json& sizes) {
  std::vector<std::string> out;
  for (const auto& s : sizes["sizes"]["size"]) out.push_back(s["label"]);
  return out;
}

// All items of a paged list method, following pages until a short one.
std::vector<std::string> list_all(const World& w, const std::string& method, Json params,
                                  const char* list_key) {
  std::vector<std::string> ids;
  for (int page = 1;; ++page) {
    params["page"] = std::to_string(page);
    // 500 is the largest page the methods give. The stop condition below uses the same number, so
    // the two must change together.
    params["per_page"] = "500";
    Json a = w.call(method, params);
    EXPECT_EQ(a["stat"], "ok") << a.dump();
    const Json& photos = a[list_key]["photo"];
    for (const auto& p : photos) ids.push_back(p["id"]);
    // A list of exactly 1000 items takes three calls: two full pages and an empty one. A failed
    // answer also ends the loop, as its missing list has size 0.
    if (photos.size() < 500) break;
  }
  return ids;
}

TEST(SimCatalogue, SignedInMemberHasEveryKindOfAwkwardPhotoset) {
  World w;
  const auto& me = w.cat.members()[0];
  // A multiset, because the test counts how often a title occurs; a plain set would hide the
  // repeated "Holiday".
  std::multiset<std::string> titles;
  std::set<std::string> tags;
  for (size_t k : me.sets) {
    titles.insert(w.cat.sets()[k].title);
    tags.insert(w.cat.sets()[k].tag);
  }
  for (const char* tag : {"ordinary", "big", "videos", "big_video", "dup_title", "odd_chars",
                          "dots", "long_title", "empty_title", "no_sizes", "png", "exif", "empty"})
    EXPECT_TRUE(tags.count(tag)) << tag;
  EXPECT_EQ(titles.count("Holiday"), 2u);
  EXPECT_EQ(titles.count(""), 1u);
  EXPECT_EQ(titles.count("..."), 1u);

  const std::string& long_title = w.set_tagged("long_title").title;
  EXPECT_EQ(long_title.size(), 300u);
  // UTF-8 continuation bytes have the top bits 10, so masking with 0xC0 leaves 0x80, while an
  // ASCII letter leaves 0x40 and a lead byte 0xC0. A cut after 255 bytes therefore splits a
  // character.
  EXPECT_EQ(static_cast<unsigned char>(long_title[255]) & 0xC0, 0x80)
      << "byte 255 must continue a character";
  const std::string& odd = w.set_tagged("odd_chars").title;
  // Path separators, characters that some file systems refuse, and control characters. The failure
  // message prints the code, since a control character would not be readable.
  for (char c : std::string("/\\:*?\"<>|\t\x01\x1f"))
    EXPECT_NE(odd.find(c), std::string::npos) << int(c);
  // U+0085 in UTF-8: a control character outside ASCII, which a check for bytes below 0x20 does
  // not see.
  EXPECT_NE(odd.find("\xC2\x85"), std::string::npos);

  // More than 500 items cannot fit in one page, so walking this photoset needs a second request.
  EXPECT_GT(w.set_tagged("big").items.size(), 500u);
  EXPECT_EQ(w.set_tagged("empty").items.size(), 0u);
  EXPECT_GT(me.not_in_set.size(), 0u);
}

TEST(SimCatalogue, IsAPureFunctionOfTheSeed) {
  // a and b share seed 1, while c differs from them in the seed alone.
  Catalogue a({1, 700}), b({1, 700}), c({2, 700});
  int differ = 0;
  for (uint64_t i = 0; i < 50; ++i) {
    Photo pa = a.photo_at(0, i), pb = b.photo_at(0, i), pc = c.photo_at(0, i);
    EXPECT_EQ(pa.title, pb.title);
    EXPECT_EQ(pa.secret, pb.secret);
    EXPECT_EQ(pa.look, pb.look);
    // Adds 1 for each index whose secret changes with the seed; the total of 50 below demands that
    // all of them do.
    differ += pa.secret != pc.secret;
  }
  EXPECT_EQ(differ, 50);
  EXPECT_EQ(a.sets().size(), b.sets().size());
}

TEST(SimCatalogue, PhotoIdsRoundTripAndRejectLookalikes) {
  World w;
  for (size_t m = 0; m < w.cat.members().size(); ++m) {
    // A member without items has no last photo, and items - 1 would wrap around to the largest
    // 64-bit value.
    if (w.cat.members()[m].items == 0) continue;
    const uint64_t last = w.cat.members()[m].items - 1;
    for (uint64_t i : {uint64_t{0}, last}) {
      auto p = w.cat.photo(w.cat.photo_id(m, i));
      ASSERT_TRUE(p);
      EXPECT_EQ(p->owner, m);
      EXPECT_EQ(p->index, i);
    }
  }
  const std::string first = w.cat.photo_id(0, 0);
  // Near misses of a real id: a leading zero, a trailing letter, index 700 in a catalogue built
  // with 700 items, and member 9. The last string is above 18446744073709551615, so it does not
  // fit in 64 bits.
  for (const std::string& bad :
       {std::string(""), "0" + first, first + "x", w.cat.photo_id(0, 700), w.cat.photo_id(9, 0),
        std::string("123"), std::string("99999999999999999999")})
    EXPECT_FALSE(w.cat.photo(bad)) << bad;
}

TEST(SimCatalogue, IndexListPositionsAcrossSpans) {
  IndexList l;
  // The end is exclusive: 10 to 13 holds 10, 11 and 12. With 100 and 101 the size is 5, and
  // position 3 is already the first index of the later span.
  l.add(10, 13);
  l.add(5, 5);  // empty spans are ignored
  l.add(100, 102);
  ASSERT_EQ(l.size(), 5u);
  std::vector<uint64_t> got;
  for (uint64_t k = 0; k < l.size(); ++k) got.push_back(l.at(k));
  EXPECT_EQ(got, (std::vector<uint64_t>{10, 11, 12, 100, 101}));
  EXPECT_TRUE(l.contains(101));
  EXPECT_FALSE(l.contains(13));
}

TEST(SimFlickr, ListingsPageLikeFlickr) {
  World w;
  const PhotoSet& big = w.set_tagged("big");
  // Past the end: an empty page, not an error.
  Json beyond = w.call("flickr.photosets.getPhotos",
                       {{"photoset_id", big.id}, {"per_page", "500"}, {"page", "99"}});
  EXPECT_EQ(beyond["stat"], "ok");
  EXPECT_TRUE(beyond["photoset"]["photo"].empty());
  // The total still counts the whole photoset although the page is empty, and it is a string.
  EXPECT_EQ(beyond["photoset"]["total"], std::to_string(big.items.size()));

  // per_page is capped at 500; missing or bad values fall back to Flickr's defaults.
  Json capped = w.call("flickr.people.getPublicPhotos",
                       {{"user_id", w.cat.members()[0].nsid}, {"per_page", "900"}});
  EXPECT_EQ(capped["photos"]["perpage"], 500);
  EXPECT_EQ(capped["photos"]["photo"].size(), 500u);
  Json dflt = w.call("flickr.photos.getNotInSet", {{"per_page", "abc"}});
  EXPECT_EQ(dflt["photos"]["perpage"], 100);
  EXPECT_TRUE(dflt["photos"]["total"].is_string());
  // Rounds up: 101 items make (101 + 99) / 100 = 2 pages, while 100 make 1.
  EXPECT_EQ(dflt["photos"]["pages"], (w.cat.members()[0].not_in_set.size() + 99) / 100);

  // Walking every page yields each item exactly once.
  auto ids = list_all(w, "flickr.photosets.getPhotos", {{"photoset_id", big.id}}, "photoset");
  EXPECT_EQ(ids.size(), big.items.size());
  // A set drops repeats, so equal sizes mean that no id came twice.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// The metadata extras look as Flickr writes them and agree with getInfo. The owner is given every
// position with the flags that say who else may see it; anyone else gets a private or missing
// position as zeros, without flags.
TEST(SimFlickr, ListingMetadataExtrasAgreeWithGetInfo) {
  World w;
  const std::string owner_nsid = w.cat.members()[0].nsid;
  // The same listing is read as the owner, then as another member, since the expected position
  // fields depend on who asks.
  for (size_t caller : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(caller == 0 ? "the owner" : "another member");
    Json page = w.call("flickr.people.getPublicPhotos",
                       {{"user_id", owner_nsid},
                        {"per_page", "500"},
                        {"extras", "description,tags,date_taken,geo"}},
                       caller);
    ASSERT_EQ(page["stat"], "ok");
    // Counters that show each kind of photo really occurred; without them the checks in the loop
    // could pass on a catalogue lacking such photos.
    int tagged = 0, placed = 0, kept_private = 0, hidden = 0, described = 0;
    for (const Json& e : page["photos"]["photo"]) {
      const Photo ph = *w.cat.photo(e["id"].get<std::string>());
      Json info = w.call("flickr.photos.getInfo", {{"photo_id", ph.id}}, caller)["photo"];
      EXPECT_EQ(e["description"]["_content"], info["description"]["_content"]);
      EXPECT_EQ(e["datetaken"], info["dates"]["taken"]);
      // The listing gives the tags as one string with single spaces between them, whereas getInfo
      // gives a list; joining that list makes them comparable.
      std::string joined;
      for (const auto& t : info["tags"]["tag"])
        joined += (joined.empty() ? "" : " ") + t["_content"].get<std::string>();
      EXPECT_EQ(e["tags"], joined);
      ASSERT_TRUE(e["latitude"].is_number() && e["longitude"].is_number());
      ASSERT_TRUE(e["accuracy"].is_string());
      // The rule both methods must follow: the photo has a position, and it is either public or
      // requested by its owner.
      const bool shown = ph.geo_accuracy > 0 && (ph.geo_public || caller == 0);
      if (shown) {
        EXPECT_EQ(e["accuracy"], "16");
        EXPECT_NE(e["latitude"].get<double>(), 0.0);
        // getInfo writes the latitude as text with six decimals, as std::to_string does; the
        // listing carries a number.
        EXPECT_EQ(info["location"]["latitude"], std::to_string(ph.latitude));
        EXPECT_EQ(e["geo_is_public"], ph.geo_public ? 1 : 0) << ph.id;
        EXPECT_EQ(info.contains("geoperms"), caller == 0);
        if (caller == 0) {
          EXPECT_EQ(info["geoperms"]["ispublic"], e["geo_is_public"]);
        }
        placed += ph.geo_public;
        kept_private += !ph.geo_public;
      } else {
        EXPECT_EQ(e["accuracy"], "0");
        EXPECT_EQ(e["latitude"].get<double>(), 0.0);
        EXPECT_FALSE(e.contains("geo_is_public"));
        EXPECT_FALSE(info.contains("location"));
        // Counts positions that exist but are withheld from this caller, as opposed to photos
        // without any position.
        hidden += ph.geo_accuracy > 0;
      }
      tagged += !ph.tags.empty();
      described += !ph.description.empty();
    }
    EXPECT_GT(tagged, 0);
    EXPECT_GT(placed, 0);
    EXPECT_GT(caller == 0 ? kept_private : hidden, 0) << "private positions in the catalogue";
    // The opposite counter must stay at zero: the owner is refused no position, and another member
    // is shown no private one.
    EXPECT_EQ(caller == 0 ? hidden : kept_private, 0);
    EXPECT_GT(described, 0);
  }
}

TEST(SimFlickr, NotInSetHoldsExactlyTheItemsOfNoPhotoset) {
  World w(200);
  const Member& me = w.cat.members()[0];
  // A set, so an item that sits in several photosets counts once in the sum below.
  std::set<std::string> in_sets;
  for (size_t k : me.sets)
    w.cat.sets()[k].items.for_each([&](uint64_t i) { in_sets.insert(w.cat.photo_id(0, i)); });
  auto loose = list_all(w, "flickr.photos.getNotInSet", Json::object(), "photos");
  // The sum catches items missing from both sides, and the loop after it catches items that appear
  // on both.
  EXPECT_EQ(loose.size() + in_sets.size(), me.items);
  for (const auto& id : loose) EXPECT_FALSE(in_sets.count(id)) << id;
}

TEST(SimFlickr, GetListCountsAndCovers) {
  World w;
  Json mine = w.call("flickr.photosets.getList", {{"user_id", w.cat.members()[0].nsid}});
  Json theirs = w.call("flickr.photosets.getList", {{"user_id", w.cat.members()[1].nsid}});
  ASSERT_EQ(mine["photosets"]["photoset"].size(), w.cat.members()[0].sets.size());
  const Json& own = mine["photosets"]["photoset"][0];
  // Counts are numbers in the caller's own list but strings in another member's. The loop below
  // reads them as integers, so it uses the caller's own list.
  EXPECT_TRUE(own["photos"].is_number());
  EXPECT_TRUE(theirs["photosets"]["photoset"][0]["photos"].is_string());
  // The cover members name the primary photo, whose _z size the media host serves.
  auto cover = w.cat.photo(own["primary"].get<std::string>());
  ASSERT_TRUE(cover);
  EXPECT_EQ(own["secret"], cover->secret);
  EXPECT_EQ(own["server"], cover->server);
  EXPECT_TRUE(w.media.open("/" + own["server"].get<std::string>() + "/" + cover->id + "_" +
                           cover->secret + "_z.jpg"));
  for (const auto& s : mine["photosets"]["photoset"]) {
    const PhotoSet* ps = w.cat.set_by_id(s["id"].get<std::string>());
    ASSERT_TRUE(ps);
    // Videos are counted apart from photos; only the two together equal the number of items.
    EXPECT_EQ(s["photos"].get<uint64_t>() + s["videos"].get<uint64_t>(), ps->items.size())
        << ps->title;
    EXPECT_EQ(s["title"]["_content"], ps->title);
  }
}

TEST(SimFlickr, FailuresUseFlickrCodes) {
  World w;
  // Covers a missing argument as well as one that matches nothing: getSizes without a photo_id and
  // getInfo with an unknown one both answer code 1. A search text of blanks counts as no text and
  // gives code 3.
  struct Case {
    std::string method;
    Json params;
    int code;
  } cases[] = {
      {"flickr.photos.getSecrets", Json::object(), 112},
      {"flickr.photos.getInfo", {{"photo_id", "12"}}, 1},
      {"flickr.photos.getSizes", Json::object(), 1},
      {"flickr.photosets.getPhotos", {{"photoset_id", "72157000000000000"}}, 1},
      {"flickr.people.getInfo", {{"user_id", "1@N01"}}, 1},
      {"flickr.people.getPublicPhotos", {{"user_id", "nobody"}}, 1},
      {"flickr.people.findByUsername", {{"username", "nobody here"}}, 1},
      {"flickr.photos.search", {{"text", "  "}}, 3},
  };
  for (const auto& c : cases) {
    Json a = w.call(c.method, c.params);
    EXPECT_EQ(a["stat"], "fail") << c.method;
    EXPECT_EQ(a["code"], c.code) << c.method;
    EXPECT_TRUE(a["message"].is_string()) << c.method;
  }
}

TEST(SimFlickr, MembersAreFoundByAddressUsernameAndAlias) {
  World w;
  const std::string rich = w.cat.members()[1].nsid, video = w.cat.members()[4].nsid;
  struct Case {
    std::string url;
    std::string nsid;  // empty: not found
  } cases[] = {
      {"https://www.flickr.com/photos/jonasberg/52100000003/", rich},
      {"https://www.flickr.com/people/jonasberg/", rich},
      {"http://flickr.com/photos/JonasBerg", rich},
      {"https://www.flickr.com/photos/" + video + "/", video},
      {"https://www.flickr.com/photos/jberg_photos/", ""},  // a username is not an alias
      {"https://example.org/photos/jonasberg/", ""},
      {"https://www.flickr.com/groups/jonasberg/", ""},
      {"jonasberg", ""},
  };
  // An address may use http, omit www, end without a slash or continue to a single photo, and the
  // alias matches in any case. Another host, another section or a bare name must fail.
  for (const auto& c : cases) {
    Json a = w.call("flickr.urls.lookupUser", {{"url", c.url}});
    if (c.nsid.empty())
      EXPECT_EQ(a["stat"], "fail") << c.url;
    else
      EXPECT_EQ(a["user"]["id"], c.nsid) << c.url;
  }
  // Usernames also match in any case, but the alias of the same member does not count as a
  // username.
  EXPECT_EQ(w.call("flickr.people.findByUsername", {{"username", "JBERG_PHOTOS"}})["user"]["nsid"],
            rich);
  EXPECT_EQ(w.call("flickr.people.findByUsername", {{"username", "jonasberg"}})["stat"], "fail");

  // This member has no icon and no real name: the answer holds "0" and an empty string instead of
  // dropping the fields.
  Json quiet = w.call("flickr.people.getInfo", {{"user_id", w.cat.members()[2].nsid}});
  EXPECT_EQ(quiet["person"]["iconserver"], "0");
  EXPECT_EQ(quiet["person"]["realname"]["_content"], "");
  Json with_icon = w.call("flickr.people.getInfo", {{"user_id", rich}});
  const Member& r = w.cat.members()[1];
  EXPECT_EQ(with_icon["person"]["iconserver"], r.iconserver);
  EXPECT_TRUE(w.media.open(path_of(w.media.icon_url(r, kBase))));
}

TEST(SimFlickr, FavouritesAndDownloadPermission) {
  World w;
  const auto& m = w.cat.members();
  // Member 2's favourites come back as an empty list with a total of "0", in the same shape as a
  // filled one.
  Json priv = w.call("flickr.favorites.getPublicList", {{"user_id", m[2].nsid}, {"per_page", "1"}});
  EXPECT_EQ(priv["photos"]["total"], "0");
  EXPECT_TRUE(priv["photos"]["photo"].empty());

  auto favs = list_all(w, "flickr.favorites.getPublicList", {{"user_id", m[1].nsid}}, "photos");
  ASSERT_EQ(favs.size(), m[1].favorites.size());
  int blocked = 0;
  for (const auto& id : favs) {
    Json info = w.call("flickr.photos.getInfo", {{"photo_id", id}});
    const std::string cd = info["photo"]["usage"]["candownload"];
    // Member 3 is the owner whose photos may not be downloaded. The flag must follow the photo's
    // owner, not the member whose favourites are listed.
    const bool nodl = info["photo"]["owner"]["nsid"] == m[3].nsid;
    EXPECT_EQ(cd, nodl ? "0" : "1") << id;
    blocked += nodl;
    EXPECT_TRUE(info["photo"]["license"].is_string());
    // rfind with position 0 looks at the start only, so a result of 0 means the address begins
    // with this prefix.
    EXPECT_EQ(info["photo"]["urls"]["url"][0]["_content"].get<std::string>().rfind(
                  "https://www.flickr.com/photos/", 0),
              0u);
  }
  // Without a favourite owned by member 3 the "0" case above would go untested.
  EXPECT_GT(blocked, 0);
}

TEST(SimFlickr, SearchMatchesTitlesAndPages) {
  World w;
  Json params{{"text", "harbour"},
              {"per_page", "5"},
              {"page", "1"},
              {"media", "photos"},
              {"extras", "license,owner_name,url_q"}};
  Json first = w.call("flickr.photos.search", params);
  ASSERT_EQ(first["stat"], "ok");
  const uint64_t total = std::stoull(first["photos"]["total"].get<std::string>());
  // More than five matches at five per page guarantee that the loop below crosses a page boundary.
  ASSERT_GT(total, 5u);
  // Rounds up: 6 matches give (6 + 4) / 5 = 2 pages.
  EXPECT_EQ(first["photos"]["pages"], (total + 4) / 5);
  std::set<std::string> seen;
  for (int page = 1; page <= first["photos"]["pages"].get<int>(); ++page) {
    params["page"] = std::to_string(page);
    // Kept in a named variable because the range-for below walks a reference into it; a temporary
    // could be destroyed before the loop body runs.
    const Json answer = w.call("flickr.photos.search", params);
    for (const auto& p : answer["photos"]["photo"]) {
      std::string t = p["title"];
      // tolower needs a value in the range of unsigned char. Bytes of a non-ASCII title can be
      // negative as plain char, hence the cast.
      for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(t.find("harbour"), std::string::npos) << t;
      EXPECT_FALSE(w.cat.photo(p["id"].get<std::string>())->is_video());
      EXPECT_TRUE(p["license"].is_string());
      EXPECT_TRUE(p["ownername"].is_string());
      EXPECT_TRUE(w.media.open(path_of(p["url_q"])));
      seen.insert(p["id"]);
    }
  }
  // Equal to the reported total only if the pages repeat no photo and leave none out.
  EXPECT_EQ(seen.size(), total);
}

TEST(SimFlickr, VideoSizesComeInEveryCombination) {
  World w;
  // The still-image sizes that come ahead of the video entries in each case below.
  const std::vector<std::string> photo_sizes = {
      "Square",    "Large Square", "Thumbnail",  "Small",      "Small 320",
      "Small 400", "Medium",       "Medium 640", "Medium 800", "Large"};
  // Takes a copy of the shared list and appends the video labels, so the cases do not affect one
  // another.
  auto with = [&](std::vector<std::string> videos) {
    auto all = photo_sizes;
    all.insert(all.end(), videos.begin(), videos.end());
    return all;
  };
  struct Case {
    std::string tag;
    std::vector<std::string> labels;
  } cases[] = {
      {"video_all", with({"Video Player", "Site MP4", "Mobile MP4", "HD MP4", "Video Original"})},
      {"video_play_urls", with({"Site MP4", "Mobile MP4", "HD MP4"})},
      {"video_site_mobile", with({"Site MP4", "Mobile MP4"})},
      {"video_mobile_only", with({"Mobile MP4"})},
      {"video_player_only", with({"Video Player"})},
      {"video_other_labels", with({"720p", "360p"})},
      {"video_original_player", with({"Video Player", "Video Original"})},
  };
  for (const auto& c : cases) {
    Json a = w.call("flickr.photos.getSizes", {{"photo_id", w.special(c.tag)}});
    EXPECT_EQ(labels(a), c.labels) << c.tag;
    for (const auto& s : a["sizes"]["size"]) {
      const bool video = s["media"] == "video";
      // Video entries carry their width as a string and photo entries as a number, so the JSON
      // type must agree with the media field.
      EXPECT_EQ(video, s["width"].is_string()) << c.tag;
      if (s["label"] == "Video Player") continue;
      const std::string src = s["source"];
      EXPECT_TRUE(w.media.open(path_of(src))) << src;
      if (!video) continue;
      // For this item the video addresses go through /play/, so the .mp4 ending is checked just
      // for the others.
      if (c.tag == "video_play_urls") {
        EXPECT_NE(src.find("/play/"), std::string::npos);
      } else {
        EXPECT_EQ(src.substr(src.size() - 4), ".mp4");
      }
    }
  }
  EXPECT_TRUE(
      w.call("flickr.photos.getSizes", {{"photo_id", w.special("no_sizes")}})["sizes"]["size"]
          .empty());
  // Owners who disabled downloads have no Original in the list.
  auto nodl = labels(w.call("flickr.photos.getSizes", {{"photo_id", w.special("nodl")}}));
  EXPECT_EQ(std::count(nodl.begin(), nodl.end(), "Original"), 0);
}

TEST(SimMedia, EveryPhotoSizeDecodesAtTheAdvertisedDimensions) {
  World w;
  // Two ordinary photos, the one with EXIF data, and the still images of a video.
  for (const std::string& id :
       {w.cat.photo_id(0, 60), w.cat.photo_id(0, 61), w.special("exif"), w.special("video_all")}) {
    const Json sizes = w.call("flickr.photos.getSizes", {{"photo_id", id}});
    for (const auto& s : sizes["sizes"]["size"]) {
      if (s["media"] == "video") continue;
      const std::string bytes = w.read_all(path_of(s["source"]));
      ASSERT_FALSE(bytes.empty()) << s["source"];
      // Compares the decoded size with the advertised one. A JPEG that libjpeg rejects gives {0,
      // 0} and fails here too.
      EXPECT_EQ(decode_jpeg(bytes), std::make_pair(s["width"].get<int>(), s["height"].get<int>()))
          << s["source"];
    }
  }
}

TEST(SimMedia, OriginalsCarryTheirFormatAndMetadata) {
  // The 300 is the minimum size of a JPEG original in KiB, which the padding check below relies
  // on.
  World w(700, MediaParams{512, 8, 300});
  auto original = [&](const std::string& id) {
    auto p = w.cat.photo(id);
    return w.media.size_url(*p, "o", kBase);
  };
  const std::string png = w.read_all(path_of(original(w.special("png"))));
  // Width and height are read from bytes 16 to 23, so anything shorter would be read out of
  // bounds.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto p = w.cat.photo(w.special("png"));
  // Reads a big-endian number: bytes 00 00 04 00 give 1024. Going through uint8_t first stops a
  // byte such as 0x80 from being sign-extended into the higher bits.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The 8-byte signature, the 4-byte chunk length and the 4-byte type IHDR come first, which puts
  // the width at 16 and the height at 20.
  EXPECT_EQ(be32(16), uint32_t(p->width));
  EXPECT_EQ(be32(20), uint32_t(p->height));
  // A PNG original is not served under a .jpg name.
  std::string as_jpg = path_of(original(w.special("png")));
  as_jpg.replace(as_jpg.size() - 3, 3, "jpg");
  EXPECT_FALSE(w.media.open(as_jpg));

  // Padded to at least 300 KiB and still a valid JPEG that keeps its EXIF description.
  const std::string exif = w.read_all(path_of(original(w.special("exif"))));
  EXPECT_GE(exif.size(), 300u * 1024);
  EXPECT_GT(decode_jpeg(exif).first, 0);
  // The APP1 segment comes first, before any padding.
  EXPECT_EQ(exif.substr(2, 2), "\xFF\xE1");
  // Two bytes of start marker, two of segment marker and two of length come before the identifier.
  // The explicit length keeps its two zero bytes, at which a plain literal would be cut.
  EXPECT_EQ(exif.substr(6, 6), std::string("Exif\0\0", 6));
  EXPECT_NE(exif.substr(0, 300).find("OLYMPUS IMAGING CORP."), std::string::npos);
  // An ordinary original must not carry the metadata that belongs to the special item.
  const std::string plain = w.read_all(path_of(original(w.cat.photo_id(0, 60))));
  EXPECT_EQ(plain.find("Exif"), std::string::npos);
}

TEST(SimMedia, BodiesReadTheSameInAnyPieces) {
  World w(700, MediaParams{64, 3, 200});
  const std::vector<std::string> paths = {
      path_of(w.media.size_url(*w.cat.photo(w.special("exif")), "o", kBase)),  // padded JPEG
      path_of(
          w.call("flickr.photos.getSizes", {{"photo_id", w.special("video_all")}})["sizes"]["size"]
              .back()["source"]),
  };
  for (const auto& path : paths) {
    const std::string whole = w.read_all(path);
    ASSERT_FALSE(whole.empty()) << path;
    // Sizes such as 7, 4093 and 100003 are odd, so their reads begin at offsets that do not line
    // up with power-of-two blocks; 65536 gives the aligned case.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4093}, size_t{65536}, size_t{100003}}) {
      auto b = w.media.open(path);
      std::string joined(b->size(), '\0');
      // The last piece is cut to what remains: 10 bytes in pieces of 7 are read as 7 and then 3.
      for (size_t off = 0; off < joined.size(); off += piece)
        b->read(off, joined.data() + off, std::min(piece, joined.size() - off));
      // A plain comparison, since EXPECT_EQ would print both bodies on failure.
      EXPECT_TRUE(joined == whole) << path << " in pieces of " << piece;
      if (piece == 1 && whole.size() > 2000000) break;  // byte by byte is slow on big files
    }
    // The hash the media host reports must match one computed here from the bytes it served.
    EXPECT_EQ(*w.media.sha256(path), sha256_hex(whole)) << path;
  }
}

TEST(SimMedia, HugeVideosNeedNoMemory) {
  // The second parameter is in MiB: 5 * 1024 of them make the 5368709120 bytes checked below.
  World w(700, MediaParams{512, 5 * 1024, 0});  // a 5 GiB Video Original
  Json sizes = w.call("flickr.photos.getSizes", {{"photo_id", w.special("big_video")}});
  const std::string path = path_of(sizes["sizes"]["size"].back()["source"]);
  auto b = w.media.open(path);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 5ULL << 30);
  // Just 48 bytes at the start and 4096 at the end are read, so the test never holds the whole
  // video.
  std::string head(48, '\0'), tail(4096, '\0'), again(4096, '\0');
  b->read(0, head.data(), head.size());
  // An MP4 box begins with a 4-byte size and a 4-byte type, so the first type is at offset 4.
  EXPECT_EQ(head.substr(4, 4), "ftyp");
  // The first box takes 32 bytes, which puts the next one's size at 32 and its type at 36.
  EXPECT_EQ(head.substr(36, 4), "mdat");  // 64-bit box size follows
  // A size of 1 means the real one follows as a 64-bit number at offset 40; 5 GiB is more than 32
  // bits can express.
  EXPECT_EQ(head.substr(32, 4), std::string("\0\0\0\x01", 4));
  b->read(b->size() - tail.size(), tail.data(), tail.size());
  // A newly opened body must give the same tail, and reading near the end must work without
  // reading what precedes it.
  w.media.open(path)->read(b->size() - again.size(), again.data(), again.size());
  EXPECT_EQ(tail, again);
  // Two all-zero tails would also be equal, so this makes sure the end holds generated data.
  EXPECT_NE(tail, std::string(4096, '\0'));
}

TEST(SimMedia, AddressesMustMatchThePhoto) {
  World w;
  Photo p = *w.cat.photo(w.cat.photo_id(0, 60));
  const std::string good = "/" + p.server + "/" + p.id + "_" + p.secret + "_z.jpg";
  // Shows that the pattern itself is served, so the refusals below come from the part that was
  // changed.
  ASSERT_TRUE(w.media.open(good));
  for (const std::string& bad : {
           "/" + p.server + "/" + p.id + "_" + p.originalsecret + "_z.jpg",  // wrong secret
           "/1/" + p.id + "_" + p.secret + "_z.jpg",                         // wrong server
           "/" + p.server + "/" + p.id + "_" + p.secret + "_x.jpg",          // no such size
           "/" + p.server + "/" + p.id + "_" + p.secret + "_z.png",
           "/" + p.server + "/" + p.id + "_" + p.secret +
               "_o.jpg",  // originals use the original secret
           "/" + p.server + "/" + p.id + "_" + p.secret + "_hd.mp4",  // not a video
           "/" + p.server + "/" + p.id + "_" + p.secret + "_.jpg",
           std::string("/nothing"),
       })
    EXPECT_FALSE(w.media.open(bad)) << bad;
  // The id is recovered from the path alone, without opening the body.
  EXPECT_EQ(w.media.photo_of(good), p.id);
}

}  // namespace
}  // namespace tessary::sim
