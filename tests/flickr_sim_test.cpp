// The catalogue commands end to end through the command table against tessary-sim: what the page
// gets for each member of the simulated catalogue, and how renewal, revocation and the rate limit
// surface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include <httplib.h>

#include "app/commands.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"
#include "support/sim.hpp"

namespace tessary {
namespace {

using testing::invoke;

#ifdef TESSARY_SIM_BIN

// One sim per test: tests change its state (revocation, rate limit, expired bearers).
struct SimApp {
  // The arguments go to the simulator's command line, so a test can size the catalogue or set a
  // rate limit; an empty list runs it with its defaults.
  explicit SimApp(std::vector<std::string> sim_args = {}) : sim(std::move(sim_args)) {}

  // The order of these members matters: app is built from the address of a running sim, and table
  // from app.app. Destruction runs backwards, so the simulator outlives both.
  testing::Sim sim;
  testing::TestApp app{sim.base()};
  app::CommandTable table{app.app};

  // Puts a ready session for the member into the app without going through the login commands.
  // Calling it again switches the same app to another member.
  void sign_in(const std::string& role = "me") { app.app.session->replace(sim.session(role)); }

  // Asks the simulator for its catalogue on each call, so expectations come from its data and not
  // from constants here. An unknown role records a failure but does not stop the test, and the
  // caller goes on with null.
  Json member(const std::string& role) const {
    Json catalogue = sim.admin_get("catalogue");
    for (const auto& m : catalogue["members"])
      if (m["role"] == role) return m;
    ADD_FAILURE() << "no member " << role;
    return nullptr;
  }

  // A rejection means the table refused the call itself, which fails the test here. An error
  // answered by the command comes back in the Answer with ok false, so callers check that
  // themselves.
  testing::Answer run(const std::string& command, const Json& args = Json::object()) {
    auto a = invoke(table, command, args);
    EXPECT_FALSE(a.rejected) << a.rejection;
    return a;
  }
};

// OrderedJson keeps keys in insertion order, so comparing this list with a literal one checks the
// order of the fields as well as their names.
std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

TEST(CatalogueAgainstSim, ListAlbumsShowsEveryPhotosetThenNotInAnySet) {
  SimApp s;
  s.sign_in();
  Json me = s.member("me");
  auto a = s.run("list_albums");
  ASSERT_TRUE(a.ok) << a.error;

  const Json& sets = me["sets"];
  // The extra row is the virtual album, which must come after the real sets; the loop below
  // therefore compares rows and sets by the same index.
  ASSERT_EQ(a.value.size(), sets.size() + 1);
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(sets[i].dump());
    const OrderedJson& row = a.value[i];
    EXPECT_EQ(keys(row), (std::vector<std::string>{"id", "title", "photos", "videos", "is_virtual",
                                                   "kind", "cover_url", "date_update"}));
    EXPECT_FALSE(row["date_update"].get<std::string>().empty());
    EXPECT_EQ(row["id"], sets[i]["id"]);
    EXPECT_EQ(row["title"], sets[i]["title"]);
    EXPECT_EQ(row["photos"], sets[i]["photos"]);
    EXPECT_EQ(row["videos"], sets[i]["videos"]);
    EXPECT_EQ(row["kind"], "set");
    EXPECT_EQ(row["is_virtual"], false);
    // MatchesRegex has to match the whole string. The set's primary photo id is built into the
    // pattern, so a cover taken from another photo fails.
    EXPECT_THAT(
        row["cover_url"].get<std::string>(),
        ::testing::MatchesRegex("https://live\\.staticflickr\\.com/[0-9]+/" +
                                sets[i]["primary"].get<std::string>() + "_[0-9a-f]+_z\\.jpg"));
  }
  // A build whose media base is the sim (the demo) fetches every cover from it.
  httplib::Client media("127.0.0.1", s.sim.port());
  for (const OrderedJson& row : a.value) {
    const std::string cover = row["cover_url"];
    const std::string path = cover.substr(cover.find('/', std::string("https://").size()));
    auto got = media.Get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 200) << path;
    EXPECT_EQ(got->body.substr(0, 3), "\xFF\xD8\xFF") << path << " is a JPEG image";
  }
  const OrderedJson& last = a.value.back();
  EXPECT_EQ(last["id"], "notinset");
  EXPECT_EQ(last["title"], "Not in any set");
  EXPECT_EQ(last["photos"], me["not_in_set"]);
  EXPECT_EQ(last["videos"], 0);
  EXPECT_EQ(last["is_virtual"], true);
  EXPECT_TRUE(last["cover_url"].is_string());

  // The virtual album asks for one item only.
  auto listing = s.sim.log("flickr_method=flickr.photos.getNotInSet");
  ASSERT_EQ(listing.size(), 1u);
  // The whole parameter object is compared, so an additional parameter would fail as well as a
  // different page size. The log holds values as strings, hence "1" and not 1.
  EXPECT_EQ(listing[0]["params"], Json({{"per_page", "1"}}));
}

TEST(CatalogueAgainstSim, MoreThan500AlbumsAreAllListedInFlickrsOrder) {
  SimApp s({"--items", "2402", "--sets", "1221"});
  s.sign_in();
  const Json sets = s.member("me")["sets"];
  // The catalogue has 13 more sets than --sets asks for. The exact count is required first because
  // the number of requests checked at the end depends on it.
  ASSERT_EQ(sets.size(), 1234u);
  auto a = s.run("list_albums");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value.size(), sets.size() + 1);
  for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(a.value[i]["id"], sets[i]["id"]) << i;
  EXPECT_EQ(a.value.back()["id"], "notinset");
  // With 500 albums to a page, 1234 sets take three requests: 500, 500 and 234.
  EXPECT_EQ(s.sim.log("flickr_method=flickr.photosets.getList").size(), 3u);
}

TEST(CatalogueAgainstSim, ListUserAlbumsForEveryKindOfMember) {
  SimApp s;
  s.sign_in();
  for (const std::string role : {"rich", "quiet", "nodl", "video", "empty"}) {
    SCOPED_TRACE(role);
    Json m = s.member(role);
    auto a = s.run("list_user_albums", {{"nsid", m["nsid"]}});
    ASSERT_TRUE(a.ok) << a.error;

    // The expected rows are built in the order the command must give them: the sets, then the
    // photostream if there are public photos, then favourites if there are some and they are not
    // private. Comparing vectors checks order, ids and counts together.
    std::vector<std::pair<std::string, uint32_t>> want;
    for (const auto& set : m["sets"]) want.emplace_back(set["id"], set["photos"]);
    if (m["public_photos"] > 0) want.emplace_back("photostream", m["public_photos"]);
    if (m["favorites"] > 0 && m["favorites_private"] == false)
      want.emplace_back("favorites", m["favorites"]);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const auto& row : a.value) got.emplace_back(row["id"], row["photos"]);
    EXPECT_EQ(got, want);
    for (const auto& row : a.value) {
      if (row["kind"] == "photostream") {
        EXPECT_EQ(row["title"], "Photostream (all public)");
      }
      if (row["kind"] == "favorites") {
        EXPECT_EQ(row["title"], "Favorites");
      }
      if (row["is_virtual"] == true) {
        EXPECT_EQ(row["videos"], 0);
      }
    }
  }
}

TEST(CatalogueAgainstSim, ResolveUserByAddressNameOrAlias) {
  SimApp s;
  s.sign_in();
  struct Case {
    std::string input;
    std::string role;   // the member found, or
    std::string error;  // the message
  };
  // Surrounding white space is dropped before the lookup, and input that is nothing else gets its
  // own message. An unknown name gets the app's message, while an unknown path in a Flickr address
  // passes on Flickr's error. The address in capitals is not recognised as one, though its
  // lower-case form finds the member.
  const std::vector<Case> cases = {
      {"  https://www.flickr.com/photos/jonasberg/\n", "rich", ""},
      {"jberg_photos", "rich", ""},
      {"jonasberg", "rich", ""},  // a path alias, not a screen name
      {"https://www.flickr.com/photos/47110815@N03/", "quiet", ""},
      {"mika_k", "quiet", ""},
      {"Søren Ødegaard", "video", ""},
      {"HTTPS://WWW.FLICKR.COM/photos/jonasberg/", "", "No Flickr user with that username or URL"},
      {"nobody_by_that_name", "", "No Flickr user with that username or URL"},
      {"https://www.flickr.com/photos/nobody_by_that_name/", "", "flickr error: User not found"},
      {" \t ", "", "Enter a Flickr URL or username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto a = s.run("resolve_user", {{"input", c.input}});
    // Cases that expect an error have an empty role, so they must leave the loop before the member
    // lookup.
    if (!c.error.empty()) {
      EXPECT_EQ(a.error, c.error);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.error;
    Json m = s.member(c.role);
    // Comparing the serialised text makes the order of the keys count too.
    EXPECT_EQ(jsonu::dump_compact(a.value),
              jsonu::dump_compact(OrderedJson{
                  {"nsid", m["nsid"]}, {"username", m["username"]}, {"realname", m["realname"]}}));
  }
}

TEST(CatalogueAgainstSim, SearchLabelsResultsWithLicenceNames) {
  SimApp s;
  s.sign_in();
  auto a = s.run("search_photos", {{"query", "  garden "}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(keys(a.value), (std::vector<std::string>{"photos", "page", "pages", "total"}));
  EXPECT_EQ(a.value["page"], 1);
  uint32_t total = a.value["total"];
  ASSERT_GT(total, 0u);
  // Rounds up at 100 photos to a page: a total of 100 gives 1 page, and 101 gives (101 + 99) / 100
  // = 2.
  EXPECT_EQ(a.value["pages"], (total + 99) / 100);
  ASSERT_FALSE(a.value["photos"].empty());

  for (const auto& photo : a.value["photos"]) {
    SCOPED_TRACE(photo.dump());
    EXPECT_EQ(keys(photo), (std::vector<std::string>{"id", "title", "thumb_url", "owner_name",
                                                     "license_id", "license", "usable"}));
    std::string title = photo["title"];
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII titles can be where char is signed.
    for (char& ch : title) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_THAT(title, ::testing::HasSubstr("garden"));
    EXPECT_TRUE(photo["thumb_url"].is_string());
    EXPECT_FALSE(photo["owner_name"].get<std::string>().empty());
    // The sim's licence list covers every licence it hands out, so no name falls back.
    EXPECT_THAT(photo["license"].get<std::string>(),
                ::testing::Not(::testing::StartsWith("license ")));
    EXPECT_EQ(photo["usable"], photo["license_id"] != 0);
    if (photo["license_id"] == 0) {
      EXPECT_EQ(photo["license"], "All Rights Reserved");
    }
  }

  auto searches = s.sim.log("flickr_method=flickr.photos.search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["params"]["text"], "garden");
  EXPECT_EQ(searches[0]["params"]["page"], "1");
  // One request for the licence list serves the whole page of results, not one for each photo.
  EXPECT_EQ(s.sim.log("flickr_method=flickr.photos.licenses.getInfo").size(), 1u);

  // A page past the end answers no photos but keeps the counts.
  auto later = s.run("search_photos", {{"query", "garden"}, {"page", 50}});
  ASSERT_TRUE(later.ok) << later.error;
  EXPECT_TRUE(later.value["photos"].empty());
  // Page 50 begins at photo 4901, so this part relies on the simulated total staying at 4900 or
  // less.
  EXPECT_EQ(later.value["page"], 50);
  EXPECT_EQ(later.value["total"], total);
}

TEST(CatalogueAgainstSim, AvatarIsTheBuddyIconOnItsFarmOrNull) {
  SimApp s;
  s.sign_in("me");
  auto me = s.run("get_avatar");
  ASSERT_TRUE(me.ok) << me.error;
  // The sim serves the icon itself; its path is the one on Flickr's farm host.
  std::string sim_icon = s.member("me")["icon_url"];
  // Cutting off the simulator's base address leaves the path alone, which must be the same on the
  // farm host and on the simulator.
  std::string icon_path = sim_icon.substr(s.sim.base().size());
  EXPECT_THAT(
      me.value.get<std::string>(),
      ::testing::AllOf(::testing::MatchesRegex("https://farm[0-9]+\\.staticflickr\\.com/.*"),
                       ::testing::EndsWith(icon_path)));
  // ...which a build whose media base is the sim fetches from it.
  auto got = httplib::Client("127.0.0.1", s.sim.port()).Get(icon_path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.substr(0, 3), "\xFF\xD8\xFF");

  // The same app changes member here, so an avatar remembered from the previous session would show
  // up as a value where null is expected.
  s.sign_in("quiet");
  auto quiet = s.run("get_avatar");
  ASSERT_TRUE(quiet.ok) << quiet.error;
  EXPECT_TRUE(quiet.value.is_null());
}

TEST(CatalogueAgainstSim, ExpiredBearerIsRenewedAndSavedRevokedAuthorisationIsReauth) {
  SimApp s;
  s.sign_in();
  std::string before = s.app.app.service->access_token();
  // Only the simulator learns of the expiry; the app still holds the old token when the next
  // command starts.
  s.sim.admin_post("expire-bearers");
  auto a = s.run("get_avatar");
  ASSERT_TRUE(a.ok) << a.error;
  std::string after = s.app.app.service->access_token();
  EXPECT_NE(after, before);
  // The renewed token must reach the credential store as well as memory, or the next start would
  // load the expired one.
  auto saved = keychain::load(s.app.credentials);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->access_token, after);
  EXPECT_EQ(s.sim.log("path=/auth/refresh").size(), 1u);

  s.sim.admin_post("revoke", {{"user", "me"}});
  for (const std::string command : {"list_albums", "get_avatar"})
    EXPECT_EQ(s.run(command).error, "reauth_required") << command;
  EXPECT_EQ(s.run("list_user_albums", {{"nsid", "21098765@N02"}}).error, "reauth_required");
}

TEST(CatalogueAgainstSim, RateLimitWaitsFollowRetryAfterThenGiveUp) {
  SimApp s({"--rate-limit", "1", "--rate-window", "60"});
  s.sign_in();
  // This call uses up the single request allowed in the 60 second window, so the next one is
  // limited from its first attempt.
  ASSERT_TRUE(s.run("get_avatar").ok);
  auto limited = s.run("get_avatar");
  EXPECT_EQ(limited.error, "rate limited by Flickr; gave up after retries");
  auto waits = s.app.sleeper.waits();
  ASSERT_EQ(waits.size(), 3u);
  for (auto w : waits) {
    EXPECT_GT(w, std::chrono::milliseconds(0));
    EXPECT_LE(w, std::chrono::seconds(20));
  }
  // One request for the first call, then the limited call's first attempt and its three retries: 1
  // + 1 + 3 = 5.
  EXPECT_EQ(s.sim.log("path=/api").size(), 5u);
}

#else

// Without the simulator the suite still shows up in the results, as skipped.
TEST(CatalogueAgainstSim, NeedsTheSimulator) {
  GTEST_SKIP() << "tessary-sim is not built";
}

#endif

}  // namespace
}  // namespace tessary
