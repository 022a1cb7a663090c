// Folder and file naming: the sanitiser, the name rules, and that names built from hostile
// Flickr texts never lead outside the destination folder.

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "download/naming.hpp"
#include "support/fixtures.hpp"
#include "util/text.hpp"

using namespace tessary::download;
namespace fs = std::filesystem;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// True when the bytes are well-formed UTF-8 (utf8_lossy changes nothing).
bool valid_utf8(const std::string& s) {
  return tessary::text::utf8_lossy(s) == s;
}

TEST(Sanitize, RemovesForbiddenCharactersAndControlsAndEmptiesDotOnlyNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b:c", "abc"},
      {"x/?<>\\:*|\"y", "xy"},
      {std::string("a\0b", 3) + "\x01\x1f" + "c", "abc"},
      {"tab\there\nnew", "tabherenew"},
      {"c1\xC2\x80\xC2\x85\xC2\x9F"
       "end",
       "c1end"},  // U+0080, U+0085, U+009F
      {"del\x7F"
       "kept",
       "del\x7Fkept"},                           // U+007F is not in the removed range
      {"nbsp\xC2\xA0kept", "nbsp\xC2\xA0kept"},  // U+00A0 just above the C1 range
      {".", ""},
      {"..", ""},
      {"....", ""},
      {"./..", ""},  // the slash goes first, then only dots are left
      {".hidden", ".hidden"},
      {"a..", "a.."},
      {" . ", " . "},  // spaces are kept, so this is not dots only
      {"Hafen bei Nacht 🌙", "Hafen bei Nacht 🌙"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << "input: " << c.in;
}

TEST(Sanitize, CutsLongNamesTo255BytesOnACharacterBoundary) {
  struct Case {
    std::string unit;
    size_t count;
    size_t expected_bytes;
  } cases[] = {
      {"a", 300, 255},  {"é", 150, 254},  // 2 bytes each: 127 fit
      {"日", 100, 255},                   // 3 bytes each: 85 fit
      {"🌙", 75, 252},                     // 4 bytes each: 63 fit
      {"a", 255, 255},                    // exactly at the limit: untouched
  };
  for (const auto& c : cases) {
    std::string out = sanitize(repeat(c.unit, c.count));
    EXPECT_EQ(out.size(), c.expected_bytes) << c.unit;
    EXPECT_TRUE(valid_utf8(out)) << c.unit;
    EXPECT_EQ(out, repeat(c.unit, c.expected_bytes / c.unit.size()));
  }
  // Removal comes before the cut: 250 letters and 10 slashes are 260 bytes in but 250 out.
  EXPECT_EQ(sanitize(repeat("a", 250) + repeat("/", 10)), repeat("a", 250));
}

TEST(Naming, AlbumFoldersAndBaseNames) {
  EXPECT_EQ(album_folder("anna", std::string("Trip")), "anna-Trip");
  EXPECT_EQ(album_folder("", std::string("Trip")), "-Trip");
  EXPECT_EQ(album_folder("a/b", std::string("c:d")), "ab-cd");
  EXPECT_EQ(album_folder("..", std::string("..")), "-");
  EXPECT_EQ(album_folder("Jane", std::string("")), "Jane-");
  // A photo selection: the owner alone, possibly nothing.
  EXPECT_EQ(album_folder("search: harbour", std::nullopt), "search harbour");
  EXPECT_EQ(album_folder("", std::nullopt), "");
  EXPECT_EQ(album_folder("..", std::nullopt), "");
  // Two albums of the same title share one folder.
  EXPECT_EQ(album_folder("anna", std::string("Trip")), album_folder("anna", std::string("Trip")));

  EXPECT_EQ(base_name(7, "a/b:c"), "7_abc");
  EXPECT_EQ(base_name(7, ""), "7_Untitled");
  EXPECT_EQ(base_name(7, "..."), "7_");
  EXPECT_EQ(base_name(18446744073709551615ULL, "x"), "18446744073709551615_x");
}

TEST(Naming, ExtensionsAndFileNames) {
  struct Case {
    std::string url;
    bool video;
    std::string ext;
  } cases[] = {
      {"https://live.staticflickr.com/1/2_ab_o.jpeg", false, "jpeg"},
      {"https://live.staticflickr.com/1/2_ab_o.JPG", false, "JPG"},
      {"https://live.staticflickr.com/1/2_ab_o.png", false, "png"},
      {"https://live.staticflickr.com/1/2_ab_o.tiff", false, "tiff"},
      {"https://live.staticflickr.com/1/2_ab_o.jpeg2", false, "jpg"},  // 5 bytes
      {"https://media.example/v1.2/photo", false, "jpg"},              // "/" after the dot
      {"https://live.staticflickr.com/1/2_ab_o.", false, ""},          // empty is allowed
      {"nodot", false, "jpg"},
      {"https://x.example/2_ab_o.png?s=1", false, "jpg"},  // query makes it longer than 4
      {"https://live.staticflickr.com/1/2_ab_o.png", true, "mp4"},
      {"https://www.flickr.com/photos/x/2/play/site/abc/", true, "mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_for(c.url, c.video), c.ext) << c.url;

  EXPECT_EQ(file_name("7_abc", "https://h/x_o.jpeg", false), "7_abc.jpeg");
  EXPECT_EQ(file_name("7_abc", "https://h/x_o.jpeg", true), "7_abc.mp4");
  EXPECT_EQ(temp_name("7_abc", "https://h/x_o.png", false), "7_abc.png.part");
  EXPECT_EQ(file_name("7_", "https://h/x.", false), "7_.");
}

TEST(Naming, FolderPathJoinsUnderTheDestination) {
  EXPECT_EQ(folder_path("/dest", "anna-Trip"), fs::path("/dest/anna-Trip"));
  EXPECT_EQ(folder_path("/dest", ""), fs::path("/dest"));
  EXPECT_EQ(folder_path("rel", "-"), fs::path("rel/-"));
}

// Every name the run builds is one path component that is neither "." nor "..", so joined to
// the destination it cannot point anywhere else, whatever the titles and owner names hold.
void expect_contained(const fs::path& dest, const std::string& owner, const std::string& title,
                      const std::string& url) {
  SCOPED_TRACE("owner=" + owner + " title=" + title + " url=" + url);
  for (const auto& folder : {album_folder(owner, title), album_folder(owner, std::nullopt)}) {
    EXPECT_EQ(folder.find('/'), std::string::npos);
    EXPECT_NE(folder, ".");
    EXPECT_NE(folder, "..");
    EXPECT_EQ(folder.find('\0'), std::string::npos);
    for (bool video : {false, true}) {
      const std::string base = base_name(3, title);
      for (const auto& name : {file_name(base, url, video), temp_name(base, url, video)}) {
        EXPECT_EQ(name.find('/'), std::string::npos);
        fs::path full = (folder_path(dest, folder) / name).lexically_normal();
        auto rel = full.lexically_relative(dest);
        ASSERT_FALSE(rel.empty());
        EXPECT_NE(*rel.begin(), "..") << full;
        EXPECT_EQ(full.parent_path(), folder_path(dest, folder).lexically_normal()) << full;
      }
    }
  }
}

TEST(Naming, HostileNamesStayInsideTheDestination) {
  const fs::path dest = "/backup/dest";
  const std::string hostile[] = {
      "..",
      ".",
      "../..",
      "../../etc",
      "/etc/passwd",
      "a/../../b",
      "..\\..\\win",
      "\x01..\x1f",
      "..\xC2\x85",
      "~",
      "-",
      "...",
      std::string(".\0.", 3),
      repeat("../", 120),
      repeat(".", 300) + "x",  // cut to 255 dots: odd, but a plain name
  };
  const std::string urls[] = {"https://h/a_b_o.jpg", "https://h/a_b_o..", "https://h/a.\\..",
                              "https://h/a.%2F.."};
  for (const auto& owner : hostile) {
    for (const auto& title : hostile) {
      for (const auto& url : urls) expect_contained(dest, owner, title, url);
    }
  }
}

TEST(Sanitize, RandomTextsNeverYieldSeparatorsOrDotNames) {
  // Built from the pieces that matter to the rules: separators, dots, controls, multi-byte text.
  const std::string pieces[] = {
      "/", "\\", ".", "..", ":", "a", "\xC2\x85", "é", "🌙", std::string(1, '\0'), "\x1f", " ", "-"};
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(0, 200);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += pieces[pick(rng)];
    const std::string out = sanitize(s);
    ASSERT_EQ(out.find_first_of(std::string("/\0\x1f", 3)), std::string::npos) << s;
    ASSERT_NE(out, ".") << s;
    ASSERT_NE(out, "..") << s;
    ASSERT_LE(out.size(), 255u);
    ASSERT_TRUE(valid_utf8(out)) << s;
  }
}

TEST(Naming, LongTitlesStillMakeNamesTheFileSystemAccepts) {
  // Every piece alone is cut to 255 bytes, but the index, the extension and ".part" (or the
  // owner and the album title joined) must fit in one name as well; short names stay as they were.
  tessary::testing::TempDir tmp;
  const std::string long_title = repeat("日", 100);  // 300 bytes
  const std::string base = base_name(123456, long_title);
  EXPECT_EQ(base.rfind("123456_日日", 0), 0u);
  EXPECT_LE(temp_name(base, "https://h/a_b_o.tiff", false).size(), 255u);
  EXPECT_TRUE(valid_utf8(base));
  EXPECT_EQ(base_name(7, "Harbour at dusk"), "7_Harbour at dusk");

  const std::string folder = album_folder(repeat("é", 200), long_title);
  EXPECT_LE(folder.size(), 255u);
  EXPECT_TRUE(valid_utf8(folder));
  EXPECT_EQ(album_folder("ann", "Trip"), "ann-Trip");

  const fs::path dir = folder_path(tmp.path(), folder);
  ASSERT_TRUE(fs::create_directories(dir));
  tessary::testing::write_file(dir / temp_name(base, "https://h/a_b_o.jpeg", false), "x");
  EXPECT_TRUE(fs::exists(dir / temp_name(base, "https://h/a_b_o.jpeg", false)));
}

TEST(Naming, FilesCreatedFromHostileNamesLandInTheirFolder) {
  tessary::testing::TempDir tmp;
  const fs::path dest = tmp / "dest";
  fs::create_directories(dest);
  const std::string names[] = {"..", "../escape", "/abs", "..\\x", "\x01."};
  for (const auto& owner : names) {
    for (const auto& title : names) {
      for (const auto& folder : {album_folder(owner, title), album_folder(owner, std::nullopt)}) {
        fs::path dir = folder_path(dest, folder);
        fs::create_directories(dir);
        tessary::testing::write_file(dir / file_name(base_name(1, title), "https://h/x.jpg", false),
                                     "x");
      }
    }
  }
  // Only the destination folder exists beside where it was made.
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<fs::path>{"dest"});
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    auto rel = e.path().lexically_relative(dest);
    EXPECT_NE(*rel.begin(), "..");
  }
}

}  // namespace
