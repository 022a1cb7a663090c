// What the core writes into files and reads from Flickr's answers is the same under a German or
// Japanese desktop's locale (which the window takes from the environment) as under the C locale:
// sidecars, listing pages, reports, manifests and credits.

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/credits.hpp"
#include "download/listing.hpp"
#include "download/manifest.hpp"
#include "download/report.hpp"
#include "download/sidecar.hpp"
#include "support/fixtures.hpp"
#include "support/locales.hpp"
#include "util/files.hpp"

using namespace tessary::download;
using tessary::testing::read_file;
using tessary::testing::same_in_every_locale;
using tessary::testing::TempDir;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Positions are written as whole degrees, a comma, then minutes with six decimals and a hemisphere
// letter. For -13.375 the fraction gives 0.375 × 60 = 22.5 minutes, hence "13,22.500000W". Under a
// locale with a decimal comma, careless formatting would give "13,22,500000W".
TEST(InTheDesktopsLocale, SidecarPositionsKeepTheirDecimalPoint) {
  TempDir dir;
  const fs::path file = dir / "001-Gate.jpg";
  write_file(file, "media bytes");
  // 52°30.5'N 13°22.5'W, and one just south of the equator.
  const struct {
    // With -0.5 the whole degrees are 0, so the sign survives only in the letter S.
    double latitude, longitude;
    const char* want_latitude;
    const char* want_longitude;
  } cases[] = {
      {52.508333333333333, -13.375, "52,30.500000N", "13,22.500000W"},
      {-0.5, 179.999, "0,30.000000S", "179,59.940000E"},
  };
  for (const auto& c : cases) {
    Sidecar s{"Gate", "", {}, "", c.latitude, c.longitude, "", ""};
    // The file is written and read back inside the lambda, so each locale's result comes from its
    // own write.
    const std::string packet = same_in_every_locale("the sidecar", [&] {
      EXPECT_TRUE(write_sidecar(file, s).ok());
      return read_file(sidecar_path(file));
    });
    // The enclosing ">" and "<" make the match cover the element's entire text, so extra digits on
    // either side fail.
    EXPECT_NE(packet.find(std::string(">") + c.want_latitude + "<"), std::string::npos) << packet;
    EXPECT_NE(packet.find(std::string(">") + c.want_longitude + "<"), std::string::npos) << packet;
  }
}

TEST(InTheDesktopsLocale, SidecarLeavesOutAPositionNoPlaceHas) {
  // In each pair one coordinate is out of range or infinite while the other is valid. One bad half
  // must drop the whole position, yet the packet itself is still produced.
  for (auto [latitude, longitude] : {std::pair{91.0, 0.5}, std::pair{10.0, -180.5},
                                     std::pair{1e300, 2.0}, std::pair{0.5, 1.0 / 0.0}}) {
    auto packet = sidecar_packet({"x", "", {}, "", latitude, longitude, "", ""});
    ASSERT_TRUE(packet.ok()) << packet.error();
    EXPECT_EQ(packet->find("GPS"), std::string::npos) << latitude << " " << longitude;
  }
}

TEST(InTheDesktopsLocale, ListingNumbersGivenAsTextAreRead) {
  // The second entry holds the awkward forms: " 1.5e1" is 15 despite its leading space, and
  // "+0x1.8p1" is 1.5 × 2 = 3. "1,5" must give no value, not 1.
  const std::string page =
      R"({"photos":{"page":1,"pages":"1","total":"2","photo":[)"
      R"({"id":"1","latitude":"52.5","longitude":"-13.375","accuracy":"16","geo_is_public":"1"},)"
      R"({"id":"2","latitude":" 1.5e1","longitude":"+0x1.8p1","accuracy":"1,5","geo_is_public":1}]}})";
  const ListingPage read = same_in_every_locale("the listing page", [&] {
    auto r = read_listing_text(page, "photos");
    EXPECT_TRUE(r.ok());
    // An empty page stands in for a failed read, so the size check below ends the test before any
    // entry is indexed.
    return r.ok() ? *r : ListingPage{};
  });
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].latitude, 52.5);
  EXPECT_EQ(read.entries[0].longitude, -13.375);
  EXPECT_EQ(read.entries[0].geo_is_public, 1.0);
  EXPECT_EQ(read.entries[1].latitude, 15.0);
  EXPECT_EQ(read.entries[1].longitude, 3.0);
  EXPECT_EQ(read.entries[1].accuracy, std::nullopt) << "a decimal comma is not a number";

  // The tree reader reads the same text alike.
  for (const char* text : {"52.5", "-0.25", "1e3", "inf"}) {
    const auto n = same_in_every_locale(text, [&] { return number_of_text(text); });
    EXPECT_TRUE(n.has_value()) << text;
  }
  // The whole text must be a number: "52,5" may not pass as 52, and a trailing space is refused
  // although a leading one is accepted above. "1e400" overflows a double.
  for (const char* text : {"52,5", "", " ", "+-1", "0x", "1.5 ", "--2", "1e400"})
    EXPECT_EQ(same_in_every_locale(text, [&] { return number_of_text(text); }), std::nullopt)
        << text;
}

TEST(InTheDesktopsLocale, ManifestsCreditsAndReportsAreTheSameBytes) {
  Manifest m;
  m.photos["52001"] = {"12_Harbour.jpg", "a1b2", "2024-05-01 09:30:12"};
  // A seven-digit number would show a locale's thousands separator if one crept in.
  m.albums["721"] = {"1714556412", 1234567, 89, "Original", {{"52001", "Harbour"}}};
  same_in_every_locale("the manifest", [&] { return serialize_manifest(m); });

  TempDir dir;
  const std::vector<CreditRow> rows = {
      {"Album", "001-Gate.jpg", "anna", "CC BY 2.0", "https://www.flickr.com/photos/anna/1/"}};
  same_in_every_locale("the credits", [&] {
    // Rows are appended, so without the removal each later locale would also read back the rows of
    // those before it.
    fs::remove(dir / "credits.csv");
    append_credits(dir.path(), rows);
    return read_file(dir / "credits.csv");
  });

  for (const char* lang : {"en", "de", "ja"}) {
    same_in_every_locale(std::string("the report in ") + lang, [&] {
      // The failures' words are made where the run meets them, in the locale it runs under.
      std::vector<RptEntry> entries;
      // Every third entry fails, 400 of 1200, alternating between the two errors: 0 is ENOSPC, 3
      // is EACCES, 6 is ENOSPC again.
      for (int i = 0; i < 1200; ++i) {
        RptEntry e{"Album", "Photo " + std::to_string(i), "https://x/" + std::to_string(i),
                   RptStatus::kDownloaded};
        if (i % 3 == 0) {
          const auto failure = tessary::files::errno_error(i % 2 == 0 ? ENOSPC : EACCES);
          // The braces build a complete new entry from the old fields before the assignment, so
          // reading `e` on both sides is fine.
          e = {e.folder, e.title, e.link, RptStatus::kFailed, failure.code, failure.message};
        }
        entries.push_back(std::move(e));
      }
      return render_report(lang, "2026-12-18 06:00:00", "/home/anna/Flickr", std::nullopt, entries,
                           RunEnd::kCancelled);
    });
  }
}

TEST(InTheDesktopsLocale, SystemErrorsAreDescribedInOneLanguage) {
  for (int code : {ENOSPC, EACCES, ENOENT}) {
    const std::string text = same_in_every_locale(
        "errno " + std::to_string(code), [&] { return tessary::files::describe_errno(code); });
    EXPECT_NE(text.find("(os error " + std::to_string(code) + ")"), std::string::npos);
  }
  // Checked once in full, because matching text in every locale would not show which language it
  // is in. The full-destination test expects these same words as a failure reason.
  EXPECT_EQ(tessary::files::describe_errno(ENOSPC), "No space left on device (os error 28)");
}

}  // namespace
