// The check of one backup item: the choice among Flickr's sizes, the version code of a media
// address, and the resolution with its Flickr calls (none for an item on disk, getSizes for an
// own item, getInfo then getSizes for someone else's).

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/manifest.hpp"
#include "download/resolve.hpp"
#include "support/fixtures.hpp"

using namespace tessary;
using namespace tessary::download;
using tessary::testing::TempDir;
using tessary::testing::write_file;

namespace {

// Leaving out `media` omits the key altogether instead of storing a null, so a test can build the
// entry without media that `pick_source` has to read as a photo.
Json size(const std::string& label, const std::string& source, const char* media = nullptr) {
  Json j{{"label", label}, {"source", source}};
  if (media != nullptr) j["media"] = media;
  return j;
}

// An empty vector still yields `sizes.size` as an empty array. That is a different answer from one
// with no `sizes` key, and the table below has a case for each.
Json sizes(std::vector<Json> entries) {
  return Json{{"sizes", {{"size", entries}}}, {"stat", "ok"}};
}

// The order under test has three steps: a video other than the player, then the photo with the
// wanted label, then the highest photo on the ladder. With Large and Original on offer and Medium
// wanted, there is no video and no Medium, so the result is O.jpg, the larger of the two.
TEST(PickSource, ChoosesTheBestVideoElseTheWantedPhotoSizeElseTheLargest) {
  struct Case {
    const char* name;
    Json answer;
    std::string wanted;
    // `std::nullopt` means that nothing in the answer can be downloaded. The bool in
    // `PickedSource` is true for a video and false for a photo.
    std::optional<PickedSource> expected;
  } cases[] = {
      {"missing wanted size takes the largest, not the next smaller",
       sizes({size("Large", "L.jpg", "photo"), size("Original", "O.jpg", "photo")}), "Medium",
       PickedSource{"O.jpg", false}},
      {"wanted size present wins over larger ones",
       sizes({size("Original", "O.jpg", "photo"), size("Medium", "M.jpg", "photo")}), "Medium",
       PickedSource{"M.jpg", false}},
      {"ladder order, not answer order",
       sizes({size("Small", "S.jpg"), size("Large 1600", "L16.jpg"), size("Medium", "M.jpg")}),
       "Original", PickedSource{"L16.jpg", false}},
      {"video preference beats the wanted photo size",
       sizes({size("Medium", "M.jpg", "photo"), size("Mobile MP4", "mob.mp4", "video"),
              size("Site MP4", "site.mp4", "video"), size("Video Player", "p.swf", "video")}),
       "Medium", PickedSource{"site.mp4", true}},
      {"Video Original first",
       sizes({size("HD MP4", "hd", "video"), size("Video Original", "orig", "video")}), "Original",
       PickedSource{"orig", true}},
      {"only a Video Player: a photo size is taken",
       sizes({size("Video Player", "p.swf", "video"), size("Large", "L.jpg", "photo")}), "Original",
       PickedSource{"L.jpg", false}},
      {"unknown video labels: any but the player",
       sizes({size("Video Player", "p.swf", "video"), size("720p", "720.mp4", "video")}),
       "Original", PickedSource{"720.mp4", true}},
      {"an entry without media is a photo", sizes({size("Original", "O.png")}), "Medium",
       PickedSource{"O.png", false}},
      {"a later entry of the same label replaces the earlier one",
       sizes({size("Medium", "first.jpg"), size("Medium", "second.jpg")}), "Medium",
       PickedSource{"second.jpg", false}},
      {"a source that is not a string is ignored",
       sizes({Json{{"label", "Original"}, {"source", 7}}, size("Small", "S.jpg")}), "Original",
       PickedSource{"S.jpg", false}},
      {"a label that is not a string is ignored",
       sizes({Json{{"label", nullptr}, {"source", "x.jpg"}}}), "Original", std::nullopt},
      {"labels outside the ladder are not chosen as fallback", sizes({size("Huge", "H.jpg")}),
       "Original", std::nullopt},
      {"but are chosen when wanted", sizes({size("Huge", "H.jpg")}), "Huge",
       PickedSource{"H.jpg", false}},
      {"empty list", sizes({}), "Original", std::nullopt},
      {"no sizes at all", Json{{"stat", "ok"}}, "Original", std::nullopt},
      {"sizes not an array", Json{{"sizes", {{"size", "x"}}}}, "Original", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_source(c.answer, c.wanted), c.expected) << c.name;
}

// The steps, traced for ".../52000000100_ab12cd34ef_o.jpg": the part after the last slash is kept,
// it is cut at its first dot to "52000000100_ab12cd34ef_o", and the piece after the first
// underscore is "ab12cd34ef". In "x_v1.2_b.jpg" the cut leaves "x_v1", so the code is "v1" and the
// later underscore is never reached. An address that ends in a slash has an empty last segment and
// so gives no code.
TEST(VersionFromUrl, TakesTheCodeBetweenTheFirstTwoUnderscoresOfTheLastSegment) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://live.staticflickr.com/65535/52000000100_ab12cd34ef_o.jpg", "ab12cd34ef"},
      {"https://live.staticflickr.com/65535/52000000100_ab12cd34ef.jpg", "ab12cd34ef"},
      {"https://host/1/52000000100_abc_orig.mp4", "abc"},
      {"52000000100_abc_b.jpg", "abc"},  // no slash: the whole address
      {"https://host/1/52000000100.jpg", std::nullopt},
      {"https://host/1/52000000100__b.jpg", std::nullopt},  // empty second piece
      {"https://host/a_b/52000000100.jpg", std::nullopt},   // underscores before the last "/"
      {"https://host/1/x_v1.2_b.jpg", "v1"},                // cut at the first "."
      {"https://host/photos/alias/52000000100/play/hd/abc123/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_url(c.url), c.expected) << c.url;
}

// A Flickr stand-in: canned answers by method, every call recorded.
struct FakeFlickr {
  // A `Result` holds either an answer or an error, so a test can script a failing call in the same
  // way as a good one.
  std::map<std::string, Result<Json>> answers;
  // Kept in call order, because tests check which method came first as well as how many calls were
  // made.
  std::vector<std::pair<std::string, Json>> calls;
  std::mutex mutex;

  // The returned function keeps a pointer to this object, so the `FakeFlickr` must outlive each
  // context that was given it. The lock covers calls made through that function; `set` and
  // `methods` take none, so use them while no `resolve` is running.
  FlickrCall bind() {
    return [this](const std::string& method, const Json& params) -> Result<Json> {
      std::lock_guard lock(mutex);
      // Recorded before the lookup, so a call that has no canned answer still shows up in the
      // tests that count calls.
      calls.emplace_back(method, params);
      auto it = answers.find(method);
      // A method without an answer fails like a Flickr error. A test that leaves one unset
      // therefore sees an unexpected call as an error outcome.
      if (it == answers.end()) return err("flickr error: Method not found");
      return it->second;
    };
  }
  void set(const std::string& method, Result<Json> answer) {
    // Replaces an earlier answer, which lets one test change what a method says between two
    // `resolve` calls. Unlike `operator[]`, it does not need `Result` to be default constructible.
    answers.insert_or_assign(method, std::move(answer));
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& [m, _] : calls) out.push_back(m);
    return out;
  }
};

// Builds a getInfo answer in which a null licence and an empty address leave their keys out, so
// the tests can cover missing fields. The address is nested as `urls.url[0]._content`.
Json info(Json usage, Json owner, Json license, std::string url) {
  Json photo{{"usage", std::move(usage)}, {"owner", std::move(owner)}};
  if (!license.is_null()) photo["license"] = std::move(license);
  if (!url.empty()) photo["urls"] = {{"url", Json::array({{{"_content", url}}})}};
  return Json{{"photo", photo}, {"stat", "ok"}};
}

class ResolveTest : public ::testing::Test {
 protected:
  // The context points at the fixture's own members, so changes a test makes to `manifests` after
  // this call are still seen through it. `owners` is left at its default here; the shared-folder
  // test sets it.
  ResolveContext context(bool foreign) {
    ResolveContext ctx;
    ctx.dest_dir = dir.path();
    ctx.size = "Large";
    ctx.foreign = foreign;
    ctx.licenses = &licenses;
    ctx.manifests = &manifests;
    ctx.call = flickr.bind();
    return ctx;
  }

  TempDir dir;
  FakeFlickr flickr;
  // Number 4 is the one licence with a name here; another number, such as 11, shows how an unknown
  // licence is written.
  flickr::LicenseMap licenses{{4, "Attribution License"}};
  Manifests manifests;
  // The values are chosen for the file name: the number 7 becomes the prefix and the colon in the
  // title is dropped, which gives "7_Harbour dusk" before the extension.
  Task task{"52000000100", "Harbour: dusk", "anna-Trip", 7};
};

TEST_F(ResolveTest, OwnItemIsReadyAfterOneSizesCall) {
  flickr.set("flickr.photos.getSizes",
             sizes({size("Large", "https://m.example/65535/52000000100_ab12cd_b.jpg")}));
  auto outcome = resolve(task, context(false));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // `get_if` gives null when the outcome holds another alternative, so the assertion below stops
  // the test before `r` is used.
  auto* r = std::get_if<Resolved>(&*outcome);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, "52000000100");
  EXPECT_EQ(r->source, "https://m.example/65535/52000000100_ab12cd_b.jpg");
  EXPECT_EQ(r->extension, "jpg");
  EXPECT_EQ(r->folder, "anna-Trip");
  EXPECT_EQ(r->folder_path, dir.path() / "anna-Trip");
  EXPECT_EQ(r->final_path, dir.path() / "anna-Trip" / "7_Harbour dusk.jpg");
  // The temporary name is the complete final name with ".part" added, extension included.
  EXPECT_EQ(r->temp_path, dir.path() / "anna-Trip" / "7_Harbour dusk.jpg.part");
  EXPECT_EQ(r->version, "ab12cd");
  // Credit is for other people's items; an own item has none.
  EXPECT_FALSE(r->credit.has_value());
  ASSERT_EQ(flickr.calls.size(), 1u);
  EXPECT_EQ(flickr.calls[0].first, "flickr.photos.getSizes");
  // Compares the whole parameter object, so an extra parameter would fail the test too.
  EXPECT_EQ(flickr.calls[0].second, Json({{"photo_id", "52000000100"}}));
}

// The address ends in a slash and has no extension to read. The "mp4" has to come from the chosen
// source being a video.
TEST_F(ResolveTest, VideoGetsMp4WhateverTheAddressSays) {
  flickr.set(
      "flickr.photos.getSizes",
      sizes({size("Site MP4", "https://m.example/photos/a/52000000100/play/site/abc/", "video")}));
  auto outcome = resolve(task, context(false));
  ASSERT_TRUE(outcome.ok());
  auto& r = std::get<Resolved>(*outcome);
  EXPECT_EQ(r.extension, "mp4");
  EXPECT_EQ(r.final_path.filename(), "7_Harbour dusk.mp4");
}

TEST_F(ResolveTest, ItemOnDiskCostsNoFlickrCall) {
  // By the name probe (any of the probed extensions) ...
  write_file(dir / "anna-Trip" / "7_Harbour dusk.webp", "x");
  // Checked as someone else's item, which would otherwise cost two calls, so the empty call list
  // at the end covers getInfo as well as getSizes.
  auto by_name = resolve(task, context(true));
  ASSERT_TRUE(by_name.ok());
  ASSERT_TRUE(std::holds_alternative<AlreadyOnDisk>(*by_name));
  // Nothing records it yet: the run is told which file it found.
  EXPECT_EQ(std::get<AlreadyOnDisk>(*by_name).unrecorded, "7_Harbour dusk.webp");

  // ... and by the manifest, whose entry names a file that exists.
  Task renamed = task;
  // With a new title the usual name no longer matches the .webp file written above, which leaves
  // the manifest entry as the way to find this item.
  renamed.title = "New title";
  renamed.id = "52000000101";
  manifests["anna-Trip"].photos["52000000101"] = ManifestEntry{"3_Old title.jpg", {}, ""};
  write_file(dir / "anna-Trip" / "3_Old title.jpg", "x");
  auto by_manifest = resolve(renamed, context(true));
  ASSERT_TRUE(by_manifest.ok());
  ASSERT_TRUE(std::holds_alternative<AlreadyOnDisk>(*by_manifest));
  EXPECT_EQ(std::get<AlreadyOnDisk>(*by_manifest).unrecorded, std::nullopt);

  EXPECT_TRUE(flickr.calls.empty());
}

// An item found by the name probe is handed back for the manifest unless the manifest already
// records it under a file that exists.
TEST_F(ResolveTest, AFileFoundByNameIsRecordedUnlessTheManifestKnowsTheItem) {
  struct Case {
    const char* name;
    // Empty means the manifest has no entry under the item's id, as opposed to an entry whose file
    // is missing.
    std::optional<ManifestEntry> entry;  // the manifest's entry for the item
    std::optional<std::string> unrecorded;
  } cases[] = {
      {"no entry", std::nullopt, "7_Harbour dusk.jpg"},
      {"entry for that file", ManifestEntry{"7_Harbour dusk.jpg", "ab12", "s"}, std::nullopt},
      {"entry for another file that exists", ManifestEntry{"3_Old.jpg", {}, "s"}, std::nullopt},
      {"entry for a file that is gone", ManifestEntry{"9_Gone.jpg", {}, "s"}, "7_Harbour dusk.jpg"},
  };
  // The usual name exists in each case, so the item is always found on disk. The manifest entry
  // changes just what is handed back in `unrecorded`.
  write_file(dir / "anna-Trip" / "7_Harbour dusk.jpg", "x");
  write_file(dir / "anna-Trip" / "3_Old.jpg", "x");
  for (const auto& c : cases) {
    // The manifests belong to the fixture and last through the loop; without this, one case's
    // entry would carry over into the next.
    manifests["anna-Trip"].photos.clear();
    if (c.entry) manifests["anna-Trip"].photos[task.id] = *c.entry;
    auto outcome = resolve(task, context(false));
    ASSERT_TRUE(outcome.ok()) << c.name;
    auto* on_disk = std::get_if<AlreadyOnDisk>(&*outcome);
    ASSERT_NE(on_disk, nullptr) << c.name;
    EXPECT_EQ(on_disk->unrecorded, c.unrecorded) << c.name;
  }
  EXPECT_TRUE(flickr.calls.empty());
}

// A file under the item's usual name in a folder that two albums share: whose it is decides
// whether the item is on disk, and under which name it is saved otherwise.
TEST_F(ResolveTest, AFileKnownToBeAnotherPhotosIsNotTheItems) {
  // When the usual name belongs to another photo, the item's id is added before the extension:
  // "7_Harbour dusk.jpg" becomes "7_Harbour dusk-52000000100.jpg". That second name is also looked
  // for on disk, and a match with another extension such as .png counts.
  struct Case {
    const char* name;
    std::vector<std::string> files;               // in the folder
    std::map<std::string, std::string> manifest;  // photo id -> file
    bool name_taken;                              // the run gave the name to another photo
    std::optional<std::string> saved_as;          // nothing: already on disk
  } cases[] = {
      {"nothing known about the file: it is the item's",
       {"7_Harbour dusk.jpg"},
       {},
       false,
       std::nullopt},
      {"the manifest says it is this photo's",
       {"7_Harbour dusk.jpg"},
       {{"52000000100", "7_Harbour dusk.jpg"}},
       false,
       std::nullopt},
      {"the manifest says it is another photo's",
       {"7_Harbour dusk.jpg"},
       {{"52000000999", "7_Harbour dusk.jpg"}},
       false,
       "7_Harbour dusk-52000000100.jpg"},
      {"another photo's, and the item's own name is there",
       {"7_Harbour dusk.jpg", "7_Harbour dusk-52000000100.png"},
       {{"52000000999", "7_Harbour dusk.jpg"}},
       false,
       std::nullopt},
      {"the run gave the name to another photo",
       {"7_Harbour dusk.jpg"},
       {},
       true,
       "7_Harbour dusk-52000000100.jpg"},
      {"the run gave the name away and nothing is on disk",
       {},
       {},
       true,
       "7_Harbour dusk-52000000100.jpg"},
      {"saved earlier under its own name, found by the manifest",
       {"7_Harbour dusk-52000000100.jpg"},
       {{"52000000100", "7_Harbour dusk-52000000100.jpg"}},
       true,
       std::nullopt},
      {"no file: the usual name",
       {},
       {{"52000000999", "7_Harbour dusk.jpg"}},
       false,
       "7_Harbour dusk.jpg"},
  };
  flickr.set("flickr.photos.getSizes",
             sizes({size("Large", "https://m.example/65535/52000000100_ab12cd_b.jpg")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since a file left by an earlier case would change what the name
    // probe finds.
    TempDir here;
    manifests.clear();
    for (const auto& f : c.files) write_file(here / "anna-Trip" / f, "x");
    for (const auto& [id, file] : c.manifest)
      manifests["anna-Trip"].photos[id] = ManifestEntry{file, {}, ""};
    // Must come after the manifests are filled, as the owners are worked out from them. The
    // context stores a pointer to this local, so it has to live until `resolve` returns.
    const FileOwners owners = file_owners(manifests);
    ResolveContext ctx = context(false);
    // `context` points at the fixture's folder, so the destination is redirected to the one this
    // case has just filled.
    ctx.dest_dir = here.path();
    ctx.owners = &owners;
    auto outcome = resolve(task, ctx, c.name_taken);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    if (!c.saved_as) {
      EXPECT_TRUE(std::holds_alternative<AlreadyOnDisk>(*outcome));
      continue;
    }
    auto* r = std::get_if<Resolved>(&*outcome);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->final_path, here.path() / "anna-Trip" / *c.saved_as);
    // The temporary file follows the name that was finally chosen, so it too stays clear of the
    // other photo's name.
    EXPECT_EQ(r->temp_path, here.path() / "anna-Trip" / (*c.saved_as + ".part"));
  }
}

TEST_F(ResolveTest, ForeignItemReadsAttributionBeforeSizes) {
  struct Case {
    const char* name;
    Json info;
    // The fields are the folder, the file name, the author, the licence text and the photo page.
    // The file name is the one the item will be saved under, so it depends on the extension taken
    // from the getSizes answer.
    CreditRow expected;
  } cases[] = {
      {"real name, licence from the map",
       info({{"candownload", "1"}}, {{"realname", "Jonas Berg"}, {"username", "jberg"}}, "4",
            "https://www.flickr.com/photos/jberg/52000000100/"),
       {"anna-Trip", "7_Harbour dusk.jpg", "Jonas Berg", "Attribution License",
        "https://www.flickr.com/photos/jberg/52000000100/"}},
      {"empty real name falls back to the user name; unknown licence by number",
       info({{"candownload", 1}}, {{"realname", ""}, {"username", "mika_k"}}, 11, ""),
       {"anna-Trip", "7_Harbour dusk.jpg", "mika_k", "license 11", ""}},
      {"no names, no licence, +4 reads as 4",
       info(Json::object(), Json::object(), "+4", ""),
       {"anna-Trip", "7_Harbour dusk.jpg", "", "Attribution License", ""}},
      {"unreadable licence counts as 0",
       info(Json::object(), Json::object(), "four", ""),
       {"anna-Trip", "7_Harbour dusk.jpg", "", "license 0", ""}},
      {"missing licence counts as 0",
       info(Json::object(), Json::object(), nullptr, ""),
       {"anna-Trip", "7_Harbour dusk.jpg", "", "license 0", ""}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, because the check below compares the complete list of calls with
    // exactly two methods.
    flickr.calls.clear();
    flickr.set("flickr.photos.getInfo", c.info);
    flickr.set("flickr.photos.getSizes", sizes({size("Large", "https://m.example/1/x_v_b.jpg")}));
    auto outcome = resolve(task, context(true));
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
    auto& r = std::get<Resolved>(*outcome);
    ASSERT_TRUE(r.credit.has_value()) << c.name;
    EXPECT_EQ(*r.credit, c.expected) << c.name;
    EXPECT_EQ(flickr.methods(),
              (std::vector<std::string>{"flickr.photos.getInfo", "flickr.photos.getSizes"}))
        << c.name;
  }
}

TEST_F(ResolveTest, OwnerWhoDisabledDownloadsStopsTheItemBeforeSizes) {
  // No getSizes answer is set. A refusal must end the check after getInfo, and the list of methods
  // below proves that it did.
  flickr.set("flickr.photos.getInfo", info({{"candownload", "0"}}, Json::object(), "4", ""));
  auto outcome = resolve(task, context(true));
  // A refusal by the owner is a normal outcome with its own type, not an error.
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(std::holds_alternative<OwnerDisabled>(*outcome));
  EXPECT_EQ(flickr.methods(), std::vector<std::string>{"flickr.photos.getInfo"});

  // Only the string "0" refuses: the number 0 lets the item through.
  flickr.set("flickr.photos.getInfo", info({{"candownload", 0}}, Json::object(), "4", ""));
  flickr.set("flickr.photos.getSizes", sizes({size("Large", "L.jpg")}));
  auto numeric = resolve(task, context(true));
  ASSERT_TRUE(numeric.ok());
  EXPECT_TRUE(std::holds_alternative<Resolved>(*numeric));
}

TEST_F(ResolveTest, FailedCallsAndMissingSizesAreTheItemsError) {
  struct Case {
    const char* name;
    bool foreign;
    // Empty leaves the method unanswered. In the getInfo case this also shows that the first
    // failure is the one reported: going on to getSizes would bring a different error text.
    std::optional<Result<Json>> info;
    std::optional<Result<Json>> sizes_answer;
    std::string expected;
  } cases[] = {
      {"getInfo fails", true, Result<Json>(err("reauth_required")), std::nullopt,
       "reauth_required"},
      {"getSizes fails", false, std::nullopt, Result<Json>(err("flickr error: Photo not found")),
       "flickr error: Photo not found"},
      {"no usable size", false, std::nullopt, Result<Json>(sizes({})), "no downloadable size"},
  };
  for (const auto& c : cases) {
    // Removes the answers of the previous case, so a method this case leaves out really has none.
    flickr.answers.clear();
    if (c.info) flickr.set("flickr.photos.getInfo", *c.info);
    if (c.sizes_answer) flickr.set("flickr.photos.getSizes", *c.sizes_answer);
    auto outcome = resolve(task, context(c.foreign));
    ASSERT_FALSE(outcome.ok()) << c.name;
    // The text of a failed call comes through unchanged, as "reauth_required" shows. "no
    // downloadable size" is different: there the call succeeds with an empty list, and the error
    // comes from `resolve` itself.
    EXPECT_EQ(outcome.error(), c.expected) << c.name;
  }
}

}  // namespace
