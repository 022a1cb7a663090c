// XMP sidecars: what a listing entry gives, the packet read back by exiftool (an independent
// reader), the saved file's modification time, and sidecars never counting as saved items.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "download/manifest.hpp"
#include "download/sidecar.hpp"
#include "support/fixtures.hpp"
#include "util/json.hpp"

using namespace tessary::download;
using tessary::Json;
using tessary::testing::exiftool;
using tessary::testing::TempDir;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The XMP tags of a sidecar as exiftool reads them, numbers as numbers.
Json read_back(const fs::path& sidecar) {
  // The -j switch makes exiftool print a JSON array with one object per file, and -n turns off its
  // print conversion, so a position comes back as a signed decimal and not as degrees with a
  // compass letter.
  const std::string out = exiftool("-j -n -XMP:all", sidecar);
  // With the last argument false a parse error gives a discarded value instead of an exception.
  // That value is not an array, so the next check catches it.
  Json parsed = Json::parse(out, nullptr, false);
  // The raw output travels under the key "unreadable", so a test that dumps the object on failure
  // shows what exiftool really said.
  if (!parsed.is_array() || parsed.empty()) return Json{{"unreadable", out}};
  return parsed[0];
}

// A failed stat is reported without stopping the test. The struct starts zeroed, so the time
// returned in that case is 0 and not garbage.
std::time_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtime;
}

TEST(ListedMeta, ReadsFlickrsExtras) {
  struct Case {
    const char* name;
    Json entry;
    ItemMeta want;
  } cases[] = {
      {"every field",
       {{"description", {{"_content", "At the pier"}}},
        {"tags", "harbour  lisbon"},
        {"datetaken", "2019-05-04 12:34:56"},
        {"datetakenunknown", "0"},
        {"latitude", 38.7071},
        {"longitude", -9.1355},
        {"accuracy", "16"},
        {"geo_is_public", 1},
        {"geo_is_contact", 0},
        {"geo_is_friend", 0},
        {"geo_is_family", 0},
        {"license", "4"},
        {"owner", "123@N01"},
        {"pathalias", "anna"}},
       {"At the pier", {"harbour", "lisbon"}, "2019-05-04 12:34:56", 38.7071, -9.1355, 4, "anna"}},
      // Flickr writes a hidden or missing position as zeros, sometimes as strings.
      {"hidden position",
       {{"latitude", 0}, {"longitude", 0}, {"accuracy", 0}, {"owner", "123@N01"}},
       {"", {}, "", std::nullopt, std::nullopt, std::nullopt, "123@N01"}},
      {"string position, no alias",
       {{"latitude", "1.5"},
        {"longitude", "2.5"},
        {"accuracy", "11"},
        {"geo_is_public", "1"},
        {"pathalias", nullptr}},
       {"", {}, "", 1.5, 2.5, std::nullopt, "set-owner"}},
      // The owner is given their own positions whoever may see them: only a public one is kept.
      {"position for friends and family",
       {{"latitude", 38.7071},
        {"longitude", -9.1355},
        {"accuracy", "16"},
        {"geo_is_public", 0},
        {"geo_is_contact", 0},
        {"geo_is_friend", 1},
        {"geo_is_family", 1}},
       {"", {}, "", std::nullopt, std::nullopt, std::nullopt, "set-owner"}},
      {"position for contacts, flags as strings",
       {{"latitude", "38.7071"},
        {"longitude", "-9.1355"},
        {"accuracy", "16"},
        {"geo_is_public", "0"},
        {"geo_is_contact", "1"}},
       {"", {}, "", std::nullopt, std::nullopt, std::nullopt, "set-owner"}},
      {"position without flags",
       {{"latitude", 38.7071}, {"longitude", -9.1355}, {"accuracy", "16"}},
       {"", {}, "", std::nullopt, std::nullopt, std::nullopt, "set-owner"}},
      {"unknown date",
       {{"datetaken", "2019-05-04 00:00:00"}, {"datetakenunknown", "1"}},
       {"", {}, "", std::nullopt, std::nullopt, std::nullopt, "set-owner"}},
      {"nothing",
       Json::object(),
       {"", {}, "", std::nullopt, std::nullopt, std::nullopt, "set-owner"}},
  };
  for (const auto& c : cases) {
    // The second argument is the owner of last resort. The rows fix the order: "anna" wins over
    // "123@N01" when both are there, "123@N01" is used when there is no alias, and "set-owner"
    // appears when neither gives a value, a null alias included.
    EXPECT_EQ(listed_meta(c.entry, "set-owner"), c.want) << c.name;
  }
}

TEST(TakenTime, ReadsFlickrsDateAsUtc) {
  // From 1970-01-01 to 2019-05-04 is 18020 days, or 1556928000 seconds, and 12:34:56 adds 45296. A
  // conversion through local time would miss this number on any machine not set to UTC.
  EXPECT_EQ(taken_time("2019-05-04 12:34:56"), std::time_t{1556973296});
  // Zero is a real result here, so failure has to be nullopt and callers must not test the number
  // itself.
  EXPECT_EQ(taken_time("1970-01-01 00:00:00"), std::time_t{0});
  // Besides missing parts and a month 13, trailing characters are refused: the whole string must
  // match, not only its beginning.
  for (const char* bad : {"", "2019-05-04", "2019-13-04 12:34:56", "2019-05-04 12:34:56Z",
                          "0000-00-00 00:00:00", "2019-05-04T12:34:56x"}) {
    EXPECT_EQ(taken_time(bad), std::nullopt) << bad;
  }
}

TEST(Sidecar, EveryFieldReadsBackAndTheFileTakesTheDateTaken) {
  TempDir dir;
  const fs::path file = dir / "001-Pier.jpg";
  write_file(file, "media bytes");
  Sidecar s{"Pier",
            "At the pier",
            {"harbour", "lisbon"},
            "2019-05-04 12:34:56",
            38.7071,
            -9.1355,
            photo_page("anna", "52000000001"),
            "Attribution License"};
  // Both calls take the media file's path. The sidecar's own name is derived from it, as the read
  // below shows.
  ASSERT_TRUE(write_sidecar(file, s).ok());
  ASSERT_TRUE(set_taken_time(file, s.date_taken).ok());

  // Neither the sidecar nor the new time may touch the media bytes.
  EXPECT_EQ(tessary::testing::read_file(file), "media bytes");
  EXPECT_EQ(mtime_of(file), std::time_t{1556973296});
  // The suffix goes after the whole file name, extension included, so 001-Pier.jpg and a
  // 001-Pier.png could each have a sidecar.
  const Json x = read_back(dir / "001-Pier.jpg.xmp");
  EXPECT_EQ(x.value("Title", ""), "Pier") << x.dump();
  EXPECT_EQ(x.value("Description", ""), "At the pier");
  EXPECT_EQ(x["Subject"], Json::array({"harbour", "lisbon"}));
  // Exiftool writes dates with colons, whatever separator the packet uses.
  EXPECT_EQ(x.value("DateTimeOriginal", ""), "2019:05:04 12:34:56");
  // XMP keeps positions as degrees and minutes, so the decimal makes a round trip through text and
  // is compared with a tolerance.
  EXPECT_NEAR(x.value("GPSLatitude", 0.0), 38.7071, 1e-6);
  EXPECT_NEAR(x.value("GPSLongitude", 0.0), -9.1355, 1e-6);
  EXPECT_EQ(x.value("Source", ""), "https://www.flickr.com/photos/anna/52000000001/");
  EXPECT_EQ(x.value("UsageTerms", ""), "Attribution License");
  // Only the sidecar itself is left beside the file: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Sidecar, NoFieldsGivesAnEmptyReadablePacketAndLeavesTheTimeAlone) {
  TempDir dir;
  const fs::path file = dir / "002.png";
  write_file(file, "png");
  const std::time_t before = mtime_of(file);
  ASSERT_TRUE(write_sidecar(file, Sidecar{}).ok());
  // An empty date is not an error: the call succeeds and changes nothing.
  ASSERT_TRUE(set_taken_time(file, "").ok());
  const Json x = read_back(dir / "002.png.xmp");
  // This has to be checked first: an unreadable packet has none of the tags below either, and
  // would pass the loop.
  EXPECT_FALSE(x.contains("unreadable")) << x.dump();
  for (const char* tag : {"Title", "Description", "Subject", "DateTimeOriginal", "GPSLatitude",
                          "Source", "UsageTerms"}) {
    EXPECT_FALSE(x.contains(tag)) << tag;
  }
  EXPECT_EQ(mtime_of(file), before);
}

TEST(Sidecar, HostileTextStaysText) {
  TempDir dir;
  const fs::path file = dir / "003.jpg";
  write_file(file, "x");
  // Long enough to show that a tag is neither cut nor split on its way through the packet.
  const std::string long_tag(20000, 'k');
  Sidecar s;
  // Markup characters, both kinds of quotes and "]]>", which XML does not allow unescaped in text.
  s.title = "<b>Tom & \"Jerry\"</b> ]]> '";
  // XML 1.0 has no way to write these control characters, not even as references. Each is expected
  // back as one space, which next to the space already there gives the double spaces below, while
  // the newline survives. The space after each hex escape also ends it, as a following hex digit
  // would be read as part of it.
  s.description = std::string("bell\x07 nul-free\x01 end\nsecond line");
  s.tags = {"</rdf:li><rdf:li>injected", long_tag, "caf\xc3\xa9"};
  // The quote would close an attribute and start another if this text were pasted into one
  // unescaped.
  s.license = "x-default\" xml:lang=\"fr";
  ASSERT_TRUE(write_sidecar(file, s).ok());
  const Json x = read_back(dir / "003.jpg.xmp");
  // The dump is cut to 400 characters because the long tag would otherwise flood the log.
  EXPECT_EQ(x.value("Title", ""), s.title) << x.dump().substr(0, 400);
  EXPECT_EQ(x.value("Description", ""), "bell  nul-free  end\nsecond line");
  EXPECT_EQ(x["Subject"], Json::array({"</rdf:li><rdf:li>injected", long_tag, "caf\xc3\xa9"}));
  EXPECT_EQ(x.value("UsageTerms", ""), s.license);
}

// The skip test looks for the item's own names only; the estimate counts media files only.
TEST(Sidecar, NeverCountsAsASavedItem) {
  TempDir dir;
  write_file(dir / "001-Pier.jpg.xmp", "<x/>");
  write_file(dir / "002-Pier.jpg.xmp", "<x/>");
  write_file(dir / "002-Pier.jpg", "x");
  EXPECT_EQ(probe_name(dir.path(), "001-Pier"), std::nullopt);
  // The harder case: "001-Pier.jpg" plus one more extension is exactly the sidecar's name, so
  // matching by stem alone would take it for a saved item.
  EXPECT_EQ(probe_name(dir.path(), "001-Pier.jpg"), std::nullopt);
  EXPECT_EQ(probe_name(dir.path(), "002-Pier"), "002-Pier.jpg");
  // Three files are in the folder, and only 002-Pier.jpg counts.
  EXPECT_EQ(count_media_files(dir.path()), 1u);
}

}  // namespace
