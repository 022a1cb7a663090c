// Album lists, member lookup, photo search and the avatar against a scripted Flickr relay: how
// Flickr's answers (with their missing, mistyped and oddly shaped members) become records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "flickr/catalogue.hpp"
#include "flickr/count.hpp"
#include "flickr/hosts.hpp"
#include "flickr/licenses.hpp"
#include "flickr/search.hpp"
#include "flickr/users.hpp"
#include "support/service_rig.hpp"

namespace tessary {
namespace {

using testing::ScriptedReply;

// The user id the expectations use for the session's own member: it must be the `user_id` sent for
// the session's own albums and the file name in its buddy icon path, so it has to agree with the
// id in `rig_session()`.
const std::string kMe = "61834412@N05";

// Builds the body of a refused call. The refusal is in `stat` and not in the HTTP status, and the
// tests expect the `message` text to come back to the caller behind the prefix "flickr error: ".
Json flickr_fail(const std::string& message) {
  return {{"stat", "fail"}, {"code", 1}, {"message", message}};
}

// The relay answers each Flickr method from a table; a method it has no answer for fails the way
// Flickr fails an unknown method.
struct Relay : testing::ServiceRig {
  // Keyed by method name alone, so a method gets the same answer whatever its parameters are. A
  // test that needs answers to vary by page or status installs its own handler instead.
  std::map<std::string, Json> answers;

  // The media base is a parameter so that a test can check that cover and icon addresses follow
  // the client's setting. The default keeps Flickr's own hosts.
  explicit Relay(const std::string& media_base = std::string(flickr::hosts::kMediaBase))
      : ServiceRig(testing::rig_session(), "", media_base) {
    // The handler captures `this` and reads `answers` when a call arrives, so a test can fill or
    // change the table after construction, even between two calls. It also ties the handler to
    // this object's address, so a Relay must stay where it was built.
    server.relay([this](const std::string& method, const Json&) {
      auto it = answers.find(method);
      // A refusal also travels with HTTP 200, so the client has to look at `stat` in the body to
      // notice it.
      return ScriptedReply::json(
          200, it != answers.end() ? it->second : flickr_fail("Method not found"));
    });
  }

  // The methods relayed so far, in order, with their parameters.
  std::vector<std::pair<std::string, Json>> calls() const {
    // Rebuilt from the server's request log on each call. A request without a method or params
    // shows up as an empty name or a null value, so a comparison with the expected calls fails
    // visibly instead of throwing on the missing member.
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& r : server.requests("/api")) {
      Json body = r.json();
      out.emplace_back(body.value("method", ""), body.value("params", Json()));
    }
    return out;
  }
};

using Calls = std::vector<std::pair<std::string, Json>>;

// ---- the count and cover rules ----

TEST(CountRule, ReadsNonNegativeIntegersAndDecimalStringsOnly) {
  // `count` is empty where the value has to be refused, which differs from a count of 0: the
  // number 0 reads as 0, while the empty string reads as nothing.
  struct Case {
    Json value;
    std::optional<uint32_t> count;
  };
  // Integers and strings part ways above 32 bits: the integer 4294967303 wraps to 7, but the
  // string "4294967296", one past the largest uint32_t, is refused. 3.0 is refused although it is
  // whole, because the JSON library stores it as a floating-point value. In strings a leading plus
  // and leading zeros are accepted; spaces, exponents and trailing letters are not.
  const std::vector<Case> cases = {
      {12, 12u},
      {0, 0u},
      {4294967295ULL, 4294967295u},
      {4294967296ULL + 7, 7u},  // a JSON integer keeps its low 32 bits
      {"12", 12u},
      {"+12", 12u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {-1, std::nullopt},
      {2.5, std::nullopt},
      {3.0, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  // The dumped JSON is added to the message because the loop gives the cases no names.
  for (const auto& c : cases) EXPECT_EQ(flickr::as_u32(c.value), c.count) << c.value.dump();
}

// With a base given, the base replaces scheme and host while the path stays the same. The farm
// number is part of the host name only, so farm 5 shows in "farm5.staticflickr.com" and disappears
// under a local base. Trailing slashes on the base are dropped, even two of them, so the path
// never starts with a double slash.
TEST(StaticMedia, FlickrsHostsOrTheBuildsMediaBaseWithTheSamePath) {
  using flickr::hosts::buddy_icon_url;
  using flickr::hosts::static_photo_url;
  struct Case {
    std::string base, photo, icon;
  } cases[] = {
      {"", "https://live.staticflickr.com/65535/52001_ab_z.jpg",
       "https://farm5.staticflickr.com/1234/buddyicons/12@N01.jpg"},
      {"http://127.0.0.1:47811", "http://127.0.0.1:47811/65535/52001_ab_z.jpg",
       "http://127.0.0.1:47811/1234/buddyicons/12@N01.jpg"},
      {"http://127.0.0.1:47811//", "http://127.0.0.1:47811/65535/52001_ab_z.jpg",
       "http://127.0.0.1:47811/1234/buddyicons/12@N01.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_photo_url("65535", "52001", "ab", "z", c.base), c.photo) << c.base;
    EXPECT_EQ(buddy_icon_url(5, "1234", "12@N01", c.base), c.icon) << c.base;
  }
}

// `primary` names the cover photo of an album, and `id` stands in when `primary` is absent or not
// a string, which also lets a plain photo object serve as its own cover source.
TEST(CoverRule, NeedsServerSecretAndAnIdAllAsStrings) {
  const std::string z = "https://live.staticflickr.com/65535/";
  struct Case {
    Json object;
    std::optional<std::string> cover;
  };
  // In the first case "111" wins over "999" and gives "111_ab_z.jpg". With `primary` as the number
  // 111 the same object gives "999_ab_z.jpg", since numbers are not converted here, unlike in the
  // count rule. A numeric `server` or an absent `secret` leaves no cover at all, and an array is
  // refused without an error.
  const std::vector<Case> cases = {
      {{{"primary", "111"}, {"id", "999"}, {"server", "65535"}, {"secret", "ab"}},
       z + "111_ab_z.jpg"},
      {{{"id", "999"}, {"server", "65535"}, {"secret", "ab"}}, z + "999_ab_z.jpg"},
      {{{"primary", 111}, {"id", "999"}, {"server", "65535"}, {"secret", "ab"}},
       z + "999_ab_z.jpg"},
      {{{"id", "999"}, {"server", "65535"}}, std::nullopt},
      {{{"id", "999"}, {"server", 65535}, {"secret", "ab"}}, std::nullopt},
      {{{"primary", 111}, {"server", "65535"}, {"secret", "ab"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flickr::build_cover(c.object), c.cover) << c.object.dump();
}

// ---- album lists ----

TEST(ListAlbums, PhotosetsThenNotInAnySetWithTheDocumentedDefaults) {
  Relay relay;
  // Brace depth decides the JSON shape: a list made up of pairs that start with a string becomes
  // an object, and one more pair of braces around it makes an array holding that object. Keep the
  // depth when editing these literals, or a list of sets silently turns into a single set.
  relay.answers["flickr.photosets.getList"] = {
      {"photosets",
       {{"photoset",
         {{{"id", "72157001"},
           {"title", {{"_content", "Harbour"}}},
           {"photos", 40},
           {"videos", 2},
           {"primary", "52001"},
           {"server", "65535"},
           {"secret", "s1"},
           {"date_update", "1700000000"}},
          // string count, no videos, no primary (cover from its own id)
          {{"id", "72157002"},
           {"title", {{"_content", "Dunes"}}},
           {"photos", "12"},
           {"server", "7"},
           {"secret", "s2"},
           {"date_update", 1700000500}},
          // nothing readable
          {{"id", 72157003},
           {"title", "flat"},
           {"photos", -3},
           {"videos", 1.5},
           {"date_update", true}},
          "not an object"}}}},
      {"stat", "ok"}};
  // The listing asks for one photo per page, so `total` supplies the count and the single photo
  // supplies the cover.
  relay.answers["flickr.photos.getNotInSet"] = {
      {"photos",
       {{"total", "37"}, {"photo", {{{"id", "52009"}, {"server", "1"}, {"secret", "s9"}}}}}},
      {"stat", "ok"}};

  auto albums = flickr::list_albums(relay.client, testing::rig_session());
  ASSERT_TRUE(albums.ok()) << albums.error();
  // Both sides are dumped compactly from ordered JSON, so the layout of the literal does not
  // matter but the order of the members does. Unreadable entries still produce a row, even the
  // bare string: text becomes "", counts become 0 and the cover null. `date_update` is written as
  // a string whether it came as a string or a number, and is left out when it is neither, as with
  // `true`.
  EXPECT_EQ(jsonu::dump_compact(flickr::write_albums(*albums)),
            jsonu::dump_compact(OrderedJson::parse(R"([
    {"id":"72157001","title":"Harbour","photos":40,"videos":2,"is_virtual":false,"kind":"set",
     "cover_url":"https://live.staticflickr.com/65535/52001_s1_z.jpg","date_update":"1700000000"},
    {"id":"72157002","title":"Dunes","photos":12,"videos":0,"is_virtual":false,"kind":"set",
     "cover_url":"https://live.staticflickr.com/7/72157002_s2_z.jpg","date_update":"1700000500"},
    {"id":"","title":"","photos":0,"videos":0,"is_virtual":false,"kind":"set","cover_url":null},
    {"id":"","title":"","photos":0,"videos":0,"is_virtual":false,"kind":"set","cover_url":null},
    {"id":"notinset","title":"Not in any set","photos":37,"videos":0,"is_virtual":true,
     "kind":"notinset","cover_url":"https://live.staticflickr.com/1/52009_s9_z.jpg"}])")));
  // No page count was given and the page held fewer than 500 entries, so one request for the sets
  // is enough. Parameters are compared whole, so an extra or a missing one fails, and numbers must
  // be sent as strings. The outer parentheses keep the commas inside the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(
      relay.calls(),
      (Calls{{"flickr.photosets.getList", {{"user_id", kMe}, {"page", "1"}, {"per_page", "500"}}},
             {"flickr.photos.getNotInSet", {{"per_page", "1"}}}}));
}

TEST(ListAlbums, CoversAndTheBuddyIconComeFromTheClientsMediaBase) {
  // The trailing slash is deliberate input: the addresses expected below have a single slash after
  // the port.
  Relay relay("http://127.0.0.1:41000/");
  relay.answers["flickr.photosets.getList"] = {{"photosets",
                                                {{"photoset",
                                                  {{{"id", "72157001"},
                                                    {"title", {{"_content", "Harbour"}}},
                                                    {"primary", "52001"},
                                                    {"server", "65535"},
                                                    {"secret", "s1"}}}}}},
                                               {"stat", "ok"}};
  relay.answers["flickr.photos.getNotInSet"] = {
      {"photos",
       {{"total", "3"}, {"photo", {{{"id", "52009"}, {"server", "1"}, {"secret", "s9"}}}}}},
      {"stat", "ok"}};
  relay.answers["flickr.people.getInfo"] = {{"person", {{"iconserver", "1234"}, {"iconfarm", 5}}},
                                            {"stat", "ok"}};

  auto albums = flickr::list_albums(relay.client, testing::rig_session());
  ASSERT_TRUE(albums.ok()) << albums.error();
  // One real set plus the virtual row for photos in no set, in that order. The indexes below rely
  // on it.
  ASSERT_EQ(albums->size(), 2u);
  EXPECT_EQ((*albums)[0].cover_url, "http://127.0.0.1:41000/65535/52001_s1_z.jpg");
  EXPECT_EQ((*albums)[1].cover_url, "http://127.0.0.1:41000/1/52009_s9_z.jpg");
  auto icon = flickr::get_avatar(relay.client, testing::rig_session());
  ASSERT_TRUE(icon.ok()) << icon.error();
  // The farm number 5 from the answer does not appear, because the media base takes the place of
  // the host that would carry it.
  EXPECT_EQ(*icon, "http://127.0.0.1:41000/1234/buddyicons/" + kMe + ".jpg");
}

// The virtual row depends on a `total` above zero, and rows for sets are read from an array only.
// An object under `photoset` gives no rows instead of an error, and so do two wholly empty
// answers.
TEST(ListAlbums, NoVirtualRowWithoutATotalAndNoRowsFromAnObject) {
  struct Case {
    std::string name;
    Json photosets;
    Json not_in_set;
    // Expected rows in all. A virtual row would raise the number, and the loop over `is_virtual`
    // further down tells it apart from a real set.
    size_t rows;
  };
  const Json one_set = {{"photoset", {{{"id", "1"}, {"title", {{"_content", "A"}}}}}}};
  const std::vector<Case> cases = {
      {"total_zero", one_set, {{"total", 0}, {"photo", Json::array()}}, 1},
      {"total_missing", one_set, {{"photo", Json::array()}}, 1},
      {"photoset_is_object", {{"photoset", {{"id", "1"}}}}, {{"total", "0"}}, 0},
      {"nothing_at_all", Json::object(), Json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, so neither answers nor the request log carry over from the one
    // before.
    Relay relay;
    relay.answers["flickr.photosets.getList"] = {{"photosets", c.photosets}, {"stat", "ok"}};
    relay.answers["flickr.photos.getNotInSet"] = {{"photos", c.not_in_set}, {"stat", "ok"}};
    auto albums = flickr::list_albums(relay.client, testing::rig_session());
    ASSERT_TRUE(albums.ok()) << albums.error();
    EXPECT_EQ(albums->size(), c.rows);
    for (const auto& a : *albums) EXPECT_FALSE(a.is_virtual);
  }
}

// A count without a photo list still earns a row; just the cover is lost. Here `total` is a
// number, while other tests send it as a string, and both must be read.
TEST(ListAlbums, NotInSetWithoutFirstPhotoHasNoCover) {
  Relay relay;
  relay.answers["flickr.photosets.getList"] = {{"photosets", {{"photoset", Json::array()}}},
                                               {"stat", "ok"}};
  relay.answers["flickr.photos.getNotInSet"] = {{"photos", {{"total", 3}}}, {"stat", "ok"}};
  auto albums = flickr::list_albums(relay.client, testing::rig_session());
  ASSERT_TRUE(albums.ok()) << albums.error();
  ASSERT_EQ(albums->size(), 1u);
  EXPECT_EQ((*albums)[0].id, "notinset");
  EXPECT_EQ((*albums)[0].photos, 3u);
  EXPECT_EQ((*albums)[0].cover_url, std::nullopt);
}

TEST(ListAlbums, EitherListingFailingFailsTheCommandWithItsMessage) {
  {
    Relay relay;
    // The 401 comes from the relay itself and not from Flickr, so its error is passed on as
    // "reauth_required", without the "flickr error: " prefix that a refused method gets.
    relay.server.script("/api", {ScriptedReply::json(401, {{"error", "flickr_reauth_required"}})});
    auto albums = flickr::list_albums(relay.client, testing::rig_session());
    EXPECT_EQ(albums.error(), "reauth_required");
  }
  {
    Relay relay;
    // The sets are read successfully here, so the test shows that a failure of the second listing
    // discards them instead of returning a partial list.
    relay.answers["flickr.photosets.getList"] = {{"photosets", {{"photoset", {{{"id", "1"}}}}}},
                                                 {"stat", "ok"}};
    relay.answers["flickr.photos.getNotInSet"] = flickr_fail("Insufficient permissions");
    auto albums = flickr::list_albums(relay.client, testing::rig_session());
    EXPECT_EQ(albums.error(), "flickr error: Insufficient permissions");
  }
}

// Album pages as Flickr writes them: `held` photosets, then "pages" (and "total") when given.
Json album_page(size_t first, size_t held, std::optional<uint32_t> pages) {
  Json sets = Json::array();
  for (size_t i = 0; i < held; ++i) {
    sets.push_back({{"id", std::to_string(first + i)},
                    {"title", {{"_content", "A" + std::to_string(first + i)}}}});
  }
  Json photosets = {{"photoset", sets}};
  if (pages) photosets["pages"] = *pages;
  return {{"photosets", photosets}, {"stat", "ok"}};
}

// Paging follows the answer's page count when there is one, and stops early at an empty page.
// Without a count, a full page of 500 is the sign that another may follow.
TEST(ListAlbums, ReadsEveryPageOfAlbumsUpToTheAnswersPageCount) {
  struct Case {
    std::string name;
    std::vector<size_t> held;  // photosets on each page served
    std::optional<uint32_t> pages;
    // Requests for sets alone; the one request for photos in no set is added where the log is
    // checked.
    size_t calls;
  };
  // In "short_middle_page" the 480 entries on page two must not end the reading, as the count says
  // 4. In "empty_page_before_the_count" the empty second page ends it, so the 500 entries on page
  // three are never asked for. In "full_page_without_page_count" page one is full, so page two is
  // requested, found empty, and reading stops after 2 calls.
  const std::vector<Case> cases = {
      {"three_pages", {500, 500, 234}, 3, 3},
      {"short_middle_page", {500, 480, 500, 12}, 4, 4},
      {"exactly_one_full_page", {500}, 1, 1},
      {"full_page_without_page_count", {500, 0}, std::nullopt, 2},
      {"empty_page_before_the_count", {500, 0, 500}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    // Replaces the table handler, because the answer now depends on the `page` parameter. Other
    // methods get a total of 0, so no virtual row is added and the album count equals the number
    // of sets. The captures by reference hold because the calls are made inside this loop pass.
    relay.server.relay([&](const std::string& method, const Json& params) {
      if (method != "flickr.photosets.getList") {
        return ScriptedReply::json(200, {{"photos", {{"total", 0}}}, {"stat", "ok"}});
      }
      const size_t page = std::stoul(params.at("page").get<std::string>());
      size_t first = 0;
      // Adds up the pages before this one, counting pages from 1. For page 3 of {500, 480, 500,
      // 12} that is 500 + 480 = 980, the first id on that page.
      for (size_t i = 0; i + 1 < page && i < c.held.size(); ++i) first += c.held[i];
      // A page past the end of the list is served empty, so asking for one page too many shows up
      // as a wrong call count and not as a failed request.
      const size_t held = page <= c.held.size() ? c.held[page - 1] : 0;
      return ScriptedReply::json(200, album_page(first, held, c.pages));
    });
    auto albums = flickr::list_albums(relay.client, testing::rig_session());
    ASSERT_TRUE(albums.ok()) << albums.error();
    size_t expected = 0;
    // Sums just the pages that should be requested: {500, 0, 500} with 2 calls gives 500 albums,
    // not 1000.
    for (size_t i = 0; i < c.calls; ++i) expected += c.held[i];
    ASSERT_EQ(albums->size(), expected);
    // Position equals id, which catches pages joined in the wrong order, read twice or skipped.
    for (size_t i = 0; i < albums->size(); ++i) EXPECT_EQ((*albums)[i].id, std::to_string(i));
    auto calls = relay.calls();
    ASSERT_EQ(calls.size(), c.calls + 1);
    for (size_t i = 0; i < c.calls; ++i) {
      EXPECT_EQ(calls[i].second,
                Json({{"user_id", kMe}, {"page", std::to_string(i + 1)}, {"per_page", "500"}}));
    }
  }
}

TEST(ListUserAlbums, PhotosetsThenPhotostreamThenFavourites) {
  // Differs from `kMe` on purpose, so the `user_id` values checked at the end prove that the
  // requested member is used and not the session's own.
  const std::string nsid = "21098765@N02";
  Relay relay;
  relay.answers["flickr.photosets.getList"] = {{"photosets",
                                                {{"photoset",
                                                  {{{"id", "72157010"},
                                                    {"title", {{"_content", "Fjords"}}},
                                                    {"photos", "30"},
                                                    {"videos", "0"},
                                                    {"primary", "52100"},
                                                    {"server", "2"},
                                                    {"secret", "p"}}}}}},
                                               {"stat", "ok"}};
  relay.answers["flickr.people.getPublicPhotos"] = {
      {"photos",
       {{"total", "150"}, {"photo", {{{"id", "52101"}, {"server", "3"}, {"secret", "q"}}}}}},
      {"stat", "ok"}};
  relay.answers["flickr.favorites.getPublicList"] = {
      {"photos", {{"total", 40}, {"photo", {{{"id", "52102"}, {"server", "4"}}}}}}, {"stat", "ok"}};

  auto albums = flickr::list_user_albums(relay.client, testing::rig_session(), nsid);
  ASSERT_TRUE(albums.ok()) << albums.error();
  ASSERT_EQ(albums->size(), 3u);
  EXPECT_EQ((*albums)[0].kind, "set");
  EXPECT_EQ((*albums)[0].photos, 30u);
  // The initialisers run through id, title, photos, videos, is_virtual, kind and cover. The update
  // date is not given and keeps its default, as a virtual row has none.
  EXPECT_EQ((*albums)[1],
            (flickr::Album{"photostream", "Photostream (all public)", 150, 0, true, "photostream",
                           "https://live.staticflickr.com/3/52101_q_z.jpg"}));
  // The first favourite has no secret: no cover, but the row is there.
  EXPECT_EQ((*albums)[2],
            (flickr::Album{"favorites", "Favorites", 40, 0, true, "favorites", std::nullopt}));
  EXPECT_EQ(
      relay.calls(),
      (Calls{{"flickr.photosets.getList", {{"user_id", nsid}, {"page", "1"}, {"per_page", "500"}}},
             {"flickr.people.getPublicPhotos", {{"user_id", nsid}, {"per_page", "1"}}},
             {"flickr.favorites.getPublicList", {{"user_id", nsid}, {"per_page", "1"}}}}));
}

// The two public listings are optional extras: a refusal or a total of zero drops the row. This
// differs from the session's own album list, where a failed second listing fails the whole
// command.
TEST(ListUserAlbums, FailedOrEmptyPublicListingsAreLeftOutSilently) {
  Relay relay;
  relay.answers["flickr.photosets.getList"] = {{"photosets", {{"photoset", Json::array()}}},
                                               {"stat", "ok"}};
  relay.answers["flickr.people.getPublicPhotos"] = flickr_fail("User not found");
  relay.answers["flickr.favorites.getPublicList"] = {{"photos", {{"total", "0"}}}, {"stat", "ok"}};
  auto albums = flickr::list_user_albums(relay.client, testing::rig_session(), "47110815@N03");
  ASSERT_TRUE(albums.ok()) << albums.error();
  EXPECT_TRUE(albums->empty());

  // Swapping the answer on the same relay works because the table is read at call time. The
  // photoset listing is the one that must succeed, so its message reaches the caller.
  relay.answers["flickr.photosets.getList"] = flickr_fail("User not found");
  EXPECT_EQ(flickr::list_user_albums(relay.client, testing::rig_session(), "x").error(),
            "flickr error: User not found");
}

// ---- member lookup ----

struct ResolveCase {
  // Also becomes part of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  std::string input;
  // A method left out of this table is refused with "Method not found", which several cases use to
  // make a lookup fail.
  std::map<std::string, Json> answers;
  // Holds the member when the lookup should succeed and the exact error text when it should not;
  // the test branches on which one is present.
  std::variant<flickr::ResolvedUser, std::string> expected;
  Calls calls;  // the lookups made, in order (getInfo left out)
};

// Names sit one level down in `_content`. The id is not repeated here, so the `nsid` of the result
// has to come from the lookup made before.
const Json kInfo = {
    {"person",
     {{"username", {{"_content", "jberg_photos"}}}, {"realname", {{"_content", "Jonas Berg"}}}}},
    {"stat", "ok"}};
// The address lookup returns the id under `id`, while the name lookup returns it under `nsid`.
// Mixing up the two is treated as no answer, as the "name_answer_without_nsid_falls_back" case
// shows.
const Json kJonas = {{"user", {{"id", "21098765@N02"}}}, {"stat", "ok"}};
const Json kJonasByName = {{"user", {{"nsid", "21098765@N02"}}}, {"stat", "ok"}};
const flickr::ResolvedUser kJonasUser{"21098765@N02", "jberg_photos", "Jonas Berg"};

std::vector<ResolveCase> resolve_cases() {
  // This is both a full address a user might enter and the address built from the bare name
  // "jonasberg", trailing slash included. Sharing it ties the two routes to the same format.
  const std::string page = "https://www.flickr.com/photos/jonasberg/";
  return {
      {"address_trimmed_and_looked_up",
       " \t" + page + "\n",
       {{"flickr.urls.lookupUser", kJonas}, {"flickr.people.getInfo", kInfo}},
       kJonasUser,
       {{"flickr.urls.lookupUser", {{"url", page}}}}},
      {"screen_name",
       "jberg_photos",
       {{"flickr.people.findByUsername", kJonasByName}, {"flickr.people.getInfo", kInfo}},
       kJonasUser,
       {{"flickr.people.findByUsername", {{"username", "jberg_photos"}}}}},
      {"unknown_name_is_tried_as_path_alias",
       "jonasberg",
       {{"flickr.people.findByUsername", flickr_fail("User not found")},
        {"flickr.urls.lookupUser", kJonas},
        {"flickr.people.getInfo", kInfo}},
       kJonasUser,
       {{"flickr.people.findByUsername", {{"username", "jonasberg"}}},
        {"flickr.urls.lookupUser", {{"url", page}}}}},
      {"upper_case_domain_is_a_name_then_an_alias",
       "WWW.FLICKR.COM/photos/x",
       {},
       std::string("No Flickr user with that username or URL"),
       {{"flickr.people.findByUsername", {{"username", "WWW.FLICKR.COM/photos/x"}}},
        {"flickr.urls.lookupUser",
         {{"url", "https://www.flickr.com/photos/WWW.FLICKR.COM/photos/x/"}}}}},
      {"name_answer_without_nsid_falls_back",
       "jonasberg",
       {{"flickr.people.findByUsername", {{"user", {{"id", "1@N01"}}}, {"stat", "ok"}}},
        {"flickr.urls.lookupUser", {{"stat", "ok"}}}},
       std::string("No Flickr user with that username or URL"),
       {{"flickr.people.findByUsername", {{"username", "jonasberg"}}},
        {"flickr.urls.lookupUser", {{"url", page}}}}},
      {"address_without_user_id",
       page,
       {{"flickr.urls.lookupUser", {{"user", {{"username", "x"}}}, {"stat", "ok"}}}},
       std::string("Couldn't resolve that Flickr URL"),
       {{"flickr.urls.lookupUser", {{"url", page}}}}},
      {"address_lookup_failure_keeps_its_message",
       page,
       {{"flickr.urls.lookupUser", flickr_fail("User not found")}},
       std::string("flickr error: User not found"),
       {{"flickr.urls.lookupUser", {{"url", page}}}}},
      {"white_space_only", " \u3000\t ", {}, std::string("Enter a Flickr URL or username"), {}},
      {"get_info_failure_fails",
       "jberg_photos",
       {{"flickr.people.findByUsername", kJonasByName},
        {"flickr.people.getInfo", flickr_fail("User not found")}},
       std::string("flickr error: User not found"),
       {{"flickr.people.findByUsername", {{"username", "jberg_photos"}}}}},
      {"no_real_name",
       "mika_k",
       {{"flickr.people.findByUsername", {{"user", {{"nsid", "47110815@N03"}}}, {"stat", "ok"}}},
        {"flickr.people.getInfo",
         {{"person", {{"username", {{"_content", "mika_k"}}}, {"realname", 5}}}, {"stat", "ok"}}}},
       flickr::ResolvedUser{"47110815@N03", "mika_k", ""},
       {{"flickr.people.findByUsername", {{"username", "mika_k"}}}}},
  };
}

// Failures name the case rather than dumping its bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.name;
}

class ResolveUser : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveUser, FindsTheMemberOrSaysWhy) {
  const ResolveCase& c = GetParam();
  Relay relay;
  relay.answers = c.answers;
  auto user = flickr::resolve_user(relay.client, testing::rig_session(), c.input);
  // `get_if` gives null when the case expects an error, so the else branch can take the string
  // without checking again.
  if (const auto* want = std::get_if<flickr::ResolvedUser>(&c.expected)) {
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(*user, *want);
  } else {
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error(), std::get<std::string>(c.expected));
  }
  Calls lookups;
  // The getInfo call is dropped because it follows each successful lookup and would add the same
  // entry to most cases. Its effect is still checked through the names in the result.
  for (auto& call : relay.calls())
    if (call.first != "flickr.people.getInfo") lookups.push_back(call);
  EXPECT_EQ(lookups, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Flickr, ResolveUser, ::testing::ValuesIn(resolve_cases()),
                         [](const ::testing::TestParamInfo<ResolveCase>& p) {
                           // Uses the case name in place of an index, so a failing case can be
                           // found in the table directly.
                           return p.param.name;
                         });

TEST(ResolveUserRecord, MembersInTheirOrder) {
  // Compares the raw text, so the order of the members is part of the check.
  EXPECT_EQ(jsonu::dump_compact(flickr::write_resolved_user(kJonasUser)),
            R"({"nsid":"21098765@N02","username":"jberg_photos","realname":"Jonas Berg"})");
}

TEST(ResolveUserFallback, ANameLookupThatNeedsReauthorisationStillTriesTheAlias) {
  Relay relay;
  // A handler of its own is needed because the table can vary the body but not the HTTP status.
  // The same 401 that fails an album listing is swallowed here: the name lookup's error is set
  // aside and the alias is tried, which leads to `kJonas`.
  relay.server.on("/api", [](const testing::SeenRequest& r) {
    std::string method = r.json().value("method", "");
    if (method == "flickr.people.findByUsername")
      return ScriptedReply::json(401, {{"error", "flickr_reauth_required"}});
    if (method == "flickr.urls.lookupUser") return ScriptedReply::json(200, kJonas);
    return ScriptedReply::json(200, kInfo);
  });
  auto user = flickr::resolve_user(relay.client, testing::rig_session(), "jonasberg");
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(*user, kJonasUser);
}

// ---- licences and search ----

const Json kLicenses = {
    {"licenses",
     {{"license",
       {{{"id", 0}, {"name", "All Rights Reserved"}},
        {{"id", "4"}, {"name", "Attribution License"}},
        {{"id", "+5"}, {"name", "Attribution-ShareAlike License"}},
        {{"id", 5}, {"name", "CC BY-SA 2.0"}},  // a later entry replaces an earlier one
        {{"id", "x"}, {"name", "unreadable id"}},
        {{"id", 9}, {"name", 9}},
        {{"name", "no id"}}}}}},
    {"stat", "ok"}};

TEST(LicenseMap, KeepsReadableEntriesAndNeverFails) {
  Relay relay;
  relay.answers["flickr.photos.licenses.getInfo"] = kLicenses;
  // "+5" and 5 are the same id under the count rule, so the later "CC BY-SA 2.0" replaces the
  // earlier name. Entries whose id is unreadable or absent, or whose name is not a string, are
  // skipped without affecting the others.
  EXPECT_EQ(flickr::license_map(relay.client, testing::rig_session()),
            (flickr::LicenseMap{
                {0, "All Rights Reserved"}, {4, "Attribution License"}, {5, "CC BY-SA 2.0"}}));
  // The parameters must be an empty object; a null value would not compare equal.
  EXPECT_EQ(relay.calls(), (Calls{{"flickr.photos.licenses.getInfo", Json::object()}}));

  // A refused lookup gives an empty map and no error. Labels then come from the number itself, as
  // the next check shows with "license 7".
  relay.answers["flickr.photos.licenses.getInfo"] = flickr_fail("Service unavailable");
  EXPECT_TRUE(flickr::license_map(relay.client, testing::rig_session()).empty());
  EXPECT_EQ(flickr::license_name({}, 7), "license 7");
}

// Mixes numbers and strings for the same kinds of member, so both forms pass through the search
// reader. Licence 7 is not in `kLicenses`, and "four" cannot be read as a number.
const Json kSearchAnswer = {
    {"photos",
     {{"page", 2},
      {"pages", "14"},
      {"perpage", 100},
      {"total", "1337"},
      {"photo",
       {{{"id", "52001"},
         {"title", "Harbour at dawn"},
         {"license", "4"},
         {"ownername", "Jonas Berg"},
         {"url_q", "https://live.staticflickr.com/1/52001_a_q.jpg"}},
        {{"id", "52002"}, {"title", 17}, {"license", "0"}, {"ownername", "Mika"}},
        {{"id", "52003"}, {"title", "Dunes"}, {"license", 7}},
        {{"title", "no id, no licence"}, {"license", "four"}}}}}},
    {"stat", "ok"}};

TEST(SearchPhotos, LabelsEveryResultWithItsLicence) {
  Relay relay;
  relay.answers["flickr.photos.licenses.getInfo"] = kLicenses;
  relay.answers["flickr.photos.search"] = kSearchAnswer;
  // The padding around the query must be gone from the `text` parameter checked below.
  auto results = flickr::search_photos(relay.client, testing::rig_session(), "  harbour ", 2);
  ASSERT_TRUE(results.ok()) << results.error();
  // The unreadable licence "four" falls back to id 0, the restrictive choice, so that photo is
  // labelled All Rights Reserved and not usable. Licence 7 has no name in the map but was read
  // correctly, so it gets "license 7" and counts as usable. A title of 17 becomes "", and an
  // absent thumbnail is written as null.
  EXPECT_EQ(jsonu::dump_compact(flickr::write_search_results(*results)),
            jsonu::dump_compact(OrderedJson::parse(R"({"photos":[
    {"id":"52001","title":"Harbour at dawn",
     "thumb_url":"https://live.staticflickr.com/1/52001_a_q.jpg","owner_name":"Jonas Berg",
     "license_id":4,"license":"Attribution License","usable":true},
    {"id":"52002","title":"","thumb_url":null,"owner_name":"Mika","license_id":0,
     "license":"All Rights Reserved","usable":false},
    {"id":"52003","title":"Dunes","thumb_url":null,"owner_name":"","license_id":7,
     "license":"license 7","usable":true},
    {"id":"","title":"no id, no licence","thumb_url":null,"owner_name":"","license_id":0,
     "license":"All Rights Reserved","usable":false}],
    "page":2,"pages":14,"total":1337})")));
  auto calls = relay.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Licences are fetched before the search, so the indexes into `calls` are fixed.
  EXPECT_EQ(calls[0].first, "flickr.photos.licenses.getInfo");
  EXPECT_EQ(calls[1], (std::pair<std::string, Json>{"flickr.photos.search",
                                                    {{"text", "harbour"},
                                                     {"per_page", "100"},
                                                     {"page", "2"},
                                                     {"sort", "relevance"},
                                                     {"safe_search", "1"},
                                                     {"media", "photos"},
                                                     {"content_type", "1"},
                                                     {"extras", "license,owner_name,url_q"}}}));
}

TEST(SearchPhotos, PagesAndCountsFallBackWhenMissing) {
  struct Case {
    std::optional<uint32_t> page;
    std::string page_sent;
  };
  // Page numbers start at 1, so both no page and page 0 are sent as "1", while 3 passes unchanged.
  for (const auto& c : {Case{std::nullopt, "1"}, Case{0u, "1"}, Case{3u, "3"}}) {
    Relay relay;
    // A failed licence lookup must not stop the search, which costs the results their licence
    // names and nothing else.
    relay.answers["flickr.photos.licenses.getInfo"] = flickr_fail("down");
    relay.answers["flickr.photos.search"] = {
        {"photos", {{"photo", {{{"id", "1"}, {"license", 7}}}}}}, {"stat", "ok"}};
    auto results = flickr::search_photos(relay.client, testing::rig_session(), "x", c.page);
    ASSERT_TRUE(results.ok()) << results.error();
    // The search is the last call made, so `back()` finds it whether or not the licence lookup
    // succeeded.
    EXPECT_EQ(relay.calls().back().second["page"], c.page_sent);
    // The answer carries no `page`, so the result reports the page that was asked for. The page
    // count and total have no such substitute and become 0.
    EXPECT_EQ(results->page, std::stoul(c.page_sent));
    EXPECT_EQ(results->pages, 0u);
    EXPECT_EQ(results->total, 0u);
    ASSERT_EQ(results->photos.size(), 1u);
    // The licence lookup failed: the name falls back to the number.
    EXPECT_EQ(results->photos[0].license, "license 7");
  }
}

TEST(SearchPhotos, EmptyQueryAsksNothingAndFailedSearchFails) {
  Relay relay;
  EXPECT_EQ(flickr::search_photos(relay.client, testing::rig_session(), " \n ", 1).error(),
            "Enter something to search for");
  // Not even the licence lookup is made: the blank query is refused before the first request.
  EXPECT_TRUE(relay.calls().empty());

  // The licence method has no answer here either, so both calls are refused. The message returned
  // must be that of the search.
  relay.answers["flickr.photos.search"] = flickr_fail("Parameterless searches have been disabled");
  EXPECT_EQ(flickr::search_photos(relay.client, testing::rig_session(), "x", 1).error(),
            "flickr error: Parameterless searches have been disabled");
}

// ---- avatar ----

TEST(GetAvatar, BuildsTheBuddyIconAddressOrNothing) {
  struct Case {
    Json person;
    // Empty means that the member has no icon, which is a successful result and not an error.
    std::optional<std::string> icon;
  };
  const std::string icon_path = "/buddyicons/" + kMe + ".jpg";
  // The server may be a string or a whole number, and 1234 gives the same path either way. Zero in
  // both forms, an empty string, a negative number, a fraction or no server at all means no icon.
  // An absent farm does not: it counts as 0 and gives "farm0".
  const std::vector<Case> cases = {
      {{{"iconserver", "1234"}, {"iconfarm", 5}},
       "https://farm5.staticflickr.com/1234" + icon_path},
      {{{"iconserver", 1234}, {"iconfarm", "7"}},
       "https://farm7.staticflickr.com/1234" + icon_path},
      {{{"iconserver", "1234"}}, "https://farm0.staticflickr.com/1234" + icon_path},
      {{{"iconserver", "0"}, {"iconfarm", 5}}, std::nullopt},
      {{{"iconserver", 0}, {"iconfarm", 5}}, std::nullopt},
      {{{"iconserver", ""}, {"iconfarm", 5}}, std::nullopt},
      {{{"iconserver", -4}, {"iconfarm", 5}}, std::nullopt},
      {{{"iconserver", 12.5}, {"iconfarm", 5}}, std::nullopt},
      {{{"iconfarm", 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Relay relay;
    relay.answers["flickr.people.getInfo"] = {{"person", c.person}, {"stat", "ok"}};
    auto icon = flickr::get_avatar(relay.client, testing::rig_session());
    ASSERT_TRUE(icon.ok()) << icon.error();
    // The outer result was checked just above; this compares the optional inside it, so "no icon"
    // and "lookup failed" stay separate outcomes.
    EXPECT_EQ(*icon, c.icon) << c.person.dump();
    EXPECT_EQ(relay.calls(), (Calls{{"flickr.people.getInfo", {{"user_id", kMe}}}}));
  }
  Relay failing;
  // A refused lookup is reported as an error and must not be mistaken for a member without an
  // icon.
  failing.answers["flickr.people.getInfo"] = flickr_fail("User not found");
  EXPECT_EQ(flickr::get_avatar(failing.client, testing::rig_session()).error(),
            "flickr error: User not found");
}

}  // namespace
}  // namespace tessary
