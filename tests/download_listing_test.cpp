// Listing pages read straight from their text must say exactly what the same page read as a
// tree says: every member the run keeps, the paging, the relay's own words, and for text that is
// not JSON the JSON parser's own error.

#include <string>

#include <gtest/gtest.h>

#include "download/listing.hpp"
#include "util/json.hpp"

using namespace tessary::download;
using tessary::Json;
using namespace std::string_literals;
namespace jsonu = tessary::jsonu;

namespace {

// One entry with every extra as Flickr sends it: numbers as strings, "\/" in addresses.
const std::string kFlickrEntry = R"({"id":"52011","owner":"12037949754@N01","secret":"a1b2",
  "server":"65535","farm":66,"title":"Harbour at dusk","isprimary":"0","ispublic":1,
  "license":"4","description":{"_content":"From the \"pier\"\nat 6\u00a0pm"},
  "dateupload":"1714550400","datetaken":"2024-05-01 09:30:12","datetakengranularity":0,
  "datetakenunknown":"0","ownername":"Anna","tags":"harbour dusk lisbon","latitude":"38.7071",
  "longitude":"-9.1355","accuracy":"16","context":0,"place_id":"","woeid":"",
  "geo_is_public":1,"geo_is_contact":0,"geo_is_friend":0,"geo_is_family":0,"media":"photo",
  "media_status":"ready","pathalias":"anna",
  "url_sq":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2_s.jpg","height_sq":75,"width_sq":75,
  "url_q":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2_q.jpg","height_q":"150","width_q":"150",
  "url_t":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2_t.jpg",
  "url_s":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2_m.jpg",
  "url_n":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2_n.jpg",
  "url_w":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2_w.jpg",
  "url_m":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2.jpg",
  "url_z":"https:\/\/live.staticflickr.com\/65535\/52011_a1b2_z.jpg",
  "url_c":"https:\/\/live.staticflickr.com\/65535\/52011_c3d4_c.jpg",
  "url_l":"https:\/\/live.staticflickr.com\/65535\/52011_c3d4_b.jpg",
  "url_h":"https:\/\/live.staticflickr.com\/65535\/52011_e5f6_h.jpg",
  "url_k":"https:\/\/live.staticflickr.com\/65535\/52011_e5f6_k.jpg",
  "url_o":"https:\/\/live.staticflickr.com\/65535\/52011_9f8e7d_o.png","height_o":4000,
  "width_o":"6000","originalformat":"png","originalsecret":"9f8e7d"})";

// Wraps entries as an album listing that mixes number forms: `pages` and `total` are strings,
// `page` and `perpage` are numbers. The entries go in as raw text, so a caller can pass several
// separated by commas, or values that are not objects.
std::string photoset_page(const std::string& entries) {
  return R"({"photoset":{"id":"72157","primary":"52011","owner":"12037949754@N01",
    "ownername":"Anna","photo":[)" +
         entries + R"(],"page":1,"per_page":"500","perpage":500,"pages":"3","title":"Trip",
    "total":"1001"},"stat":"ok"})";
}

// The same wrapping for a photostream listing, under "photos" and with its paging as plain
// numbers. The owner is left out here, whereas the album page names one.
std::string photos_page(const std::string& entries) {
  return R"({"photos":{"page":2,"pages":3,"perpage":500,"total":1001,"photo":[)" + entries +
         R"(]},"stat":"ok"})";
}

// `paged` names the top-level member expected to hold the list, "photoset" or "photos". It is kept
// apart from the text so that a page can also be read under the wrong name.
struct PageCase {
  const char* name;
  std::string text;
  const char* paged;
};

// No expected values are written out: the page built from the parsed tree is the reference, and
// both text readers must equal it. A new case therefore needs only a name, its text and the list's
// member name.
TEST(ListingText, ReadsEveryPageAsItsTreeSays) {
  // The cases aim at places where reading front to back can drift from a tree. With two "photos"
  // objects, for instance, the first one's `pages` of 9 must vanish along with its entry, leaving
  // only `total` "2" and item "2". The integers sit on both sides of 64-bit limits:
  // 18446744073709551615 is the largest unsigned value and 18446744073709551616 is one past it.
  const PageCase cases[] = {
      {"photoset page with every extra", photoset_page(kFlickrEntry + "," + kFlickrEntry),
       "photoset"},
      {"photostream page", photos_page(kFlickrEntry), "photos"},
      {"numbers as numbers",
       photos_page(R"({"id":"1","license":4,"latitude":59.9139,"longitude":10.7522,
         "accuracy":16,"geo_is_public":1})"),
       "photos"},
      {"numbers in every form",
       photos_page(R"({"license":"+7","latitude":-0,"longitude":1E+2,"accuracy":"1e1",
           "geo_is_public":1.0},
         {"license":-1,"latitude":"59.9 ","longitude":" 10.7","accuracy":"0x10"},
         {"license":4.0,"latitude":"","accuracy":"inf"},
         {"license":18446744073709551615,"latitude":-9223372036854775808},
         {"license":18446744073709551616,"latitude":123456789012345678901234567890},
         {"license":-0,"accuracy":1.5e-3},{"license":"4294967296"},{"license":"1.0"},
         {"license":""},{"license":null},{"license":true},{"license":[4]},{"license":{"id":4}})"),
       "photos"},
      {"missing and mistyped members",
       photos_page(R"({},{"id":52011,"title":null,"media":["photo"],"url_sq":7,
         "description":5,"tags":["a"],"datetaken":false,"pathalias":"","owner":"",
         "latitude":null,"longitude":{}},
         {"media":"video","url_sq":"https://s/x_s.jpg"},
         {"description":{"_content":7}},{"description":{"other":"x"}},
         {"description":"plain text"},{"datetakenunknown":"1","datetaken":"2020-01-01 00:00:00"})"),
       "photos"},
      {"entries that are not objects", photos_page(R"(null,5,"x",[],[{"id":"1"}],true)"), "photos"},
      {"unicode escapes and raw UTF-8",
       photos_page(R"({"id":"1","title":"caf\u00e9 \ud83d\ude00 \u65e5\u672c \u0000 end",
         "tags":"日本 ÅÖ 😀","description":{"_content":"\"q\" \\ \/ \b\f\n\r\t"}},
         {"\u0069d":"2","t\u0069tle":"escaped keys"})"),
       "photos"},
      {"later members of a name win",
       photos_page(R"({"id":"1","id":"2","title":"a","title":5,"url_sq":"x","url_sq":"y",
         "media":"photo","description":"a","description":{"_content":"b","_content":"c"}})"),
       "photos"},
      {"a second list object replaces the first",
       R"({"photos":{"pages":9,"photo":[{"id":"1"}]},"photos":{"total":"2","photo":[{"id":"2"}]}})",
       "photos"},
      {"a second item list replaces the first",
       R"({"photos":{"photo":[{"id":"1"}],"photo":[{"id":"2"}]}})", "photos"},
      {"a list that is not an array, then one that is",
       R"({"photos":{"photo":{"id":"1"},"photo":[{"id":"2"}]}})", "photos"},
      {"an array list, then one that is not",
       R"({"photos":{"pages":3,"photo":[{"id":"1"}],"photo":"none"}})", "photos"},
      {"paging in strings and mistyped", R"({"photos":{"pages":"4","total":"x","photo":[]}})",
       "photos"},
      {"paging as floats", R"({"photos":{"pages":4.0,"total":-3,"owner":5}})", "photos"},
      {"no list object", R"({"stat":"ok"})", "photos"},
      {"list object of the other listing", photos_page(kFlickrEntry), "photoset"},
      {"list object that is an array", R"({"photos":[{"id":"1"}]})", "photos"},
      {"list object that is a string", R"({"photos":"none"})", "photos"},
      {"no items in the list object", R"({"photoset":{"pages":1,"total":0,"owner":"o"}})",
       "photoset"},
      {"Flickr's failure", R"({"stat":"fail","code":1,"message":"Photoset \"1\" not found"})",
       "photoset"},
      {"the relay's error", R"({"error":"budget_exhausted","message":7,"stat":["fail"]})",
       "photos"},
      {"an answer that is an array", R"([{"photos":{"photo":[]}}])", "photos"},
      {"an answer that is a string", R"("photos")", "photos"},
      {"an answer that is a number", "42", "photos"},
      {"deep unknown members and spacing",
       " \r\n\t{ \"x\" : [ [ [ { \"a\" : [ ] , \"b\" : { } } ] ] , -1.5e-3 , true , false , "
       "null ] , \"photos\" : { \"photo\" : [ { \"id\" : \"1\" , \"y\" : { \"z\" : [ 1 , "
       "\"\\u00e9\" ] } } ] } } \n",
       "photos"},
  };
  for (const auto& c : cases) {
    auto tree = jsonu::parse(c.text);
    // Stops on a malformed case, since without a tree there is nothing to compare with.
    ASSERT_TRUE(tree.ok()) << c.name << ": the case is not JSON: " << tree.error();
    const ListingPage want = listing_page(*tree, c.paged);
    auto scanned = scan_listing_text(c.text, c.paged);
    // The scanner may decline a text by returning nothing. That is ruled out here, because
    // `read_listing_text` could still give the right page through the tree parser and hide that
    // the scanner had stopped taking ordinary pages.
    ASSERT_TRUE(scanned.has_value()) << c.name << ": the scanner did not take the page";
    EXPECT_EQ(*scanned, want) << c.name;
    // The entry point that falls back to the parser must agree as well, so taking the scanner's
    // result may not change the page.
    auto read = read_listing_text(c.text, c.paged);
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(*read, want) << c.name;
  }
}

// These texts are accepted by the parser but are unusual enough for the scanner to leave to it.
// Only the outcome is fixed: the combined reader must succeed and match the tree, whether or not
// the scanner declined.
TEST(ListingText, HandsRareJsonToTheTreeParser) {
  // 1e-400 lies below the smallest positive double, yet it must not fail the page, unlike 1e999 in
  // the next test. The NUL case needs the `s` suffix: as a plain C string the literal would end at
  // its first byte and append nothing.
  const PageCase cases[] = {
      {"byte order mark", "\xEF\xBB\xBF" + photos_page(R"({"id":"1"})"), "photos"},
      {"number too small for a double", photos_page(R"({"id":"1","latitude":1e-400})"), "photos"},
      {"a NUL byte after the answer", photos_page(R"({"id":"1"})") + "\x00 more"s, "photos"},
  };
  for (const auto& c : cases) {
    auto tree = jsonu::parse(c.text);
    ASSERT_TRUE(tree.ok()) << c.name << ": the case is not JSON: " << tree.error();
    auto read = read_listing_text(c.text, c.paged);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    EXPECT_EQ(*read, listing_page(*tree, c.paged)) << c.name;
    // Two empty pages would also be equal, so this makes sure that the item was really read.
    EXPECT_FALSE(read->entries.empty()) << c.name;
  }
}

// The scanner must never accept what the parser refuses, even when the damage comes after entries
// it has already read. The caller must then see the parser's own message, not one made up by the
// scanner.
TEST(ListingText, TextThatIsNotJsonFailsWithTheParsersError) {
  // Several cases break only after a complete entry or at the very end, such as one closing brace
  // too many, so a scanner that stopped at the end of the list would miss them. Others put the
  // fault inside a member: 1e999 overflows a double, even as a license, and raw control characters
  // are not allowed in strings. The byte cases are ill-formed UTF-8: C0 80 is an overlong form, ED
  // A0 80 encodes a surrogate, and F5 starts beyond the last code point.
  const std::string cases[] = {
      "",
      "   ",
      "<html><body>Bad gateway</body></html>",
      "{",
      R"({"photos":})",
      R"({"photos":{"photo":[{"id":"1"},]}})",
      R"({"photos":{"photo":[{"id":"1",}]}})",
      R"({"photos":{"photo":[{"id":"1"}]})",
      R"({"photos":{"photo":[{"id":"1"}]}}})",
      R"({"photos":{"photo":[]}} x)",
      R"({}{})",
      R"({'photos':{}})",
      R"({photos:{}})",
      R"({"photos" {}})",
      R"({"photos":{"photo":[{"id":"1"} {"id":"2"}]}})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":1e})",
      R"({"a":1e999})",
      R"({"a":-1e999})",
      R"({"photos":{"photo":[{"license":1e999}]}})",
      R"({"a":NaN})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":True})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\ud800"})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":"\udc00"})",
      "{\"photos\":{\"photo\":[{\"title\":\"tab\there\"}]}}",
      "{\"photos\":{\"photo\":[{\"title\":\"line\nbreak\"}]}}",
      "{\"a\":\"\xC0\x80\"}",
      "{\"a\":\"\xED\xA0\x80\"}",
      "{\"a\":\"\xF5\x80\x80\x80\"}",
      "{\"a\":\"\xE6\x97\"}",
      "{\"a\":\"\x80\"}",
      "{\"photos\":{\"photo\":[{\"title\":\"\xE6\x97\xA5\xFF\"}]}}",
      "{\"a\":\"unterminated}",
      "{\"a\":[1,2}",
      "{\"a\":{\"b\":1]}",
      "[[[[[[[[[[[[[[[[[[[[",
      R"({"a":1 /* comment */})",
  };
  for (const auto& text : cases) {
    auto tree = jsonu::parse(text);
    // Guards the list itself: a text the parser accepts belongs in one of the tests above.
    ASSERT_FALSE(tree.ok()) << "the case is JSON: " << text;
    // Nothing at all may come back, not even the entries before the fault, because a partial page
    // would look like a shorter album.
    EXPECT_FALSE(scan_listing_text(text, "photos").has_value()) << text;
    auto read = read_listing_text(text, "photos");
    ASSERT_FALSE(read.ok()) << text;
    // The whole message is compared, so any change in how the reader reports failures, even added
    // context, shows here.
    EXPECT_EQ(read.error(), tree.error()) << text;
  }
}

}  // namespace
