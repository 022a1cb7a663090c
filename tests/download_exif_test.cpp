// Attribution metadata: the description text, and ImageDescription written into small real
// JPEG and PNG files, checked with exiftool as an independent reader.

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/exif.hpp"
#include "support/fixtures.hpp"

using namespace tessary::download;
using tessary::testing::exiftool;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Turns each pair of hex digits into one byte, so "ffd8" gives the two bytes 0xFF 0xD8. A single
// digit left at the end is dropped, and std::stoi throws if a pair does not start with a hex
// digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A 2×2 baseline JPEG with no metadata segments at all.
const std::string kJpeg = from_hex(
    "ffd8ffe000104a46494600010100000100010000ffdb00430003020202020203020202030303030406040404040408"
    "06"
    "06050609080a0a090809090a0c0f0c0a0b0e0b09090d110d0e0f101011100a0c12131210130f101010ffdb00430103"
    "03"
    "0304030408040408100b090b1010101010101010101010101010101010101010101010101010101010101010101010"
    "10"
    "1010101010101010101010101010ffc00011080002000203011100021101031101ffc4001400010000000000000000"
    "00"
    "00000000000008ffc40014100100000000000000000000000000000000ffc400150101010000000000000000000000"
    "00"
    "00000709ffc40014110100000000000000000000000000000000ffda000c03010002110311003f003a03154dffd9");

// A 1×1 RGB PNG: signature, IHDR, IDAT, IEND, nothing else.
const std::string kPng = from_hex(
    "89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c49444154789c63f8cfc0"
    "00"
    "0003010100c9fe92ef0000000049454e44ae426082");

// -s3 prints the bare value without a tag name, and the charset option makes exiftool read the
// text as UTF-8. A file without the tag gives "", the same as an empty description.
std::string description(const fs::path& file) {
  return exiftool("-s3 -charset exif=utf8 -ImageDescription", file);
}

TEST(AttributionText, JoinsThePartsAsTheyAre) {
  EXPECT_EQ(
      attribution_text({"f", "1_a.jpg", "Jo Smith", "CC BY 2.0", "https://www.flickr.com/p/1"}),
      "Author: Jo Smith | License: CC BY 2.0 | Source: https://www.flickr.com/p/1 | via "
      "Tessary");
  // Empty parts keep their label and separator, hence the two spaces after "Author:". The folder
  // and file name, the first two values, do not appear in the text.
  EXPECT_EQ(attribution_text({"f", "1_a.jpg", "", "license 0", ""}),
            "Author:  | License: license 0 | Source:  | via Tessary");
}

TEST(AttributionText, OnlyJpegAndPngExtensionsInExactCase) {
  for (const char* ext : {"jpg", "jpeg", "png"}) EXPECT_TRUE(wants_attribution(ext)) << ext;
  // The extension comes without its dot and is neither lowercased nor trimmed, so "JPG" and "jpg "
  // are both refused.
  for (const char* ext : {"JPG", "Jpeg", "PNG", "gif", "mp4", "tiff", "webp", "", "jpg "}) {
    EXPECT_FALSE(wants_attribution(ext)) << ext;
  }
}

class Exif : public ::testing::Test {
 protected:
  TempDir tmp;
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so these tests do not fail on a machine without
    // exiftool.
    if (std::system("exiftool -ver > /dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool missing";
  }
};

TEST_F(Exif, DescriptionIsWrittenIntoJpegAndPng) {
  // The name mixes ë and 山田, so the text reads back equal only if it is stored and read as UTF-8.
  const std::string text =
      "Author: Zoë 山田 | License: Attribution-ShareAlike License | Source: "
      "https://www.flickr.com/photos/zoe/52001/ | via Tessary";
  for (const auto& [name, bytes, width] :
       {std::tuple{"1_a.jpg", kJpeg, "2"}, std::tuple{"1_a.jpeg", kJpeg, "2"},
        std::tuple{"1_a.png", kPng, "1"}}) {
    SCOPED_TRACE(name);
    const fs::path file = tmp / name;
    write_file(file, bytes);
    // The file must start without a description, because one that is already there would be kept.
    ASSERT_EQ(description(file), "");
    add_attribution_exif(file, text);
    EXPECT_EQ(description(file), text);
    // Still an image of the same size, with no warnings about its structure.
    EXPECT_EQ(exiftool("-s3 -ImageWidth", file), width);
    EXPECT_EQ(exiftool("-s3 -Warning -Error", file), "");
  }
}

TEST_F(Exif, AnExistingDescriptionIsLeftAsItIs) {
  for (const auto& [name, bytes] : {std::pair{"c.jpg", kJpeg}, std::pair{"c.png", kPng}}) {
    SCOPED_TRACE(name);
    const fs::path file = tmp / name;
    write_file(file, bytes);
    // -q silences the summary line, so empty output means the tag was written without complaint.
    // -overwrite_original keeps exiftool from leaving a backup copy beside the file.
    ASSERT_EQ(exiftool("-q -overwrite_original -ImageDescription=Camera", file), "");
    const std::string before = read_file(file);
    add_attribution_exif(file, "Author: x | License: y | Source: z | via Tessary");
    // Comparing all bytes also rules out a rewrite that keeps the description but changes
    // something else.
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(description(file), "Camera");
  }
  // An empty description still counts as present.
  const fs::path file = tmp / "empty.jpg";
  write_file(file, kJpeg);
  add_attribution_exif(file, "");
  // An empty description and a missing one both read back as "", so only the bytes can show that
  // the second call changed nothing.
  const std::string before = read_file(file);
  add_attribution_exif(file, "Author: x | License: y | Source: z | via Tessary");
  EXPECT_EQ(read_file(file), before);
}

TEST_F(Exif, FilesThatAreNotImagesAreLeftAlone) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"text.jpg", "this is not an image\n"},
      {"empty.png", ""},
      {"html.jpg", "<html><body>503 Service Unavailable</body></html>"},
  };
  // The names promise an image and the contents are none, as when a server's error page was saved
  // as a photo. The extension alone must not lead to a write.
  for (const auto& c : cases) {
    const fs::path file = tmp / c.name;
    write_file(file, c.bytes);
    add_attribution_exif(file, "Author: a | License: l | Source: s | via Tessary");
    EXPECT_EQ(read_file(file), c.bytes) << c.name;
  }
  add_attribution_exif(tmp / "missing.jpg", "x");  // must simply return
  EXPECT_FALSE(fs::exists(tmp / "missing.jpg"));
}

TEST_F(Exif, FourFilesAtOnce) {
  // The download stage writes metadata for up to four items at the same time.
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(tmp / (std::to_string(i) + (i % 2 == 0 ? "_x.jpg" : "_x.png")));
    write_file(files.back(), i % 2 == 0 ? kJpeg : kPng);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; files is not
    // modified until they are joined, so sharing it needs no lock.
    threads.emplace_back([&files, t] {
      // Thread 0 takes files 0 and 4, thread 1 takes 1 and 5, and so on. No file has two writers,
      // and JPEG and PNG files are handled side by side.
      for (size_t i = static_cast<size_t>(t); i < files.size(); i += 4) {
        add_attribution_exif(files[i], "Author: " + std::to_string(i) + " | via Tessary");
      }
    });
  }
  // All writes must be finished before the files are read back, and destroying a thread that was
  // not joined would end the program.
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < files.size(); ++i) {
    // Each text holds its file's index, so a description that landed in the wrong file would show.
    EXPECT_EQ(description(files[i]), "Author: " + std::to_string(i) + " | via Tessary");
  }
}

}  // namespace
