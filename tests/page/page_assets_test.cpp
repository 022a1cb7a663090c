/*
 * Checks how a request path becomes a file of the page and how a file name becomes a content type.
 * The first tests build a PageAssets over small tables of their own, so their results do not
 * depend on what was linked in; the last one examines the linked page through embedded_page(). It
 * uses find where a file has to exist, while the serving tests use serve, which lets the index
 * stand in for a path that names no file.
 */
#include "page/page_assets.hpp"

#include <gtest/gtest.h>

namespace tessary::page {
namespace {

// Each path begins with a slash, so "mark.svg" without one matches no entry below and gets the
// index.
const PageAsset kFiles[] = {
    {"/index.html", "<!doctype html>"},
    {"/assets/index-3f9a1c.js", "console.log(1)"},
    {"/assets/index-77ab02.css", "body{}"},
    {"/mark.svg", "<svg/>"},
};

TEST(PageAssets, ServesFilesOfThePageAndIndexForEverythingElse) {
  PageAssets page(kFiles);
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/index-3f9a1c.js", "/assets/index-3f9a1c.js"},
      {"/assets/index-77ab02.css", "/assets/index-77ab02.css"},
      {"/mark.svg", "/mark.svg"},
      {"/assets/index-3f9a1c.js?v=2#x", "/assets/index-3f9a1c.js"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/albums/72157", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/Mark.svg", "/index.html"},  // paths are case-sensitive
      {"/assets/../mark.svg", "/index.html"},
      {"mark.svg", "/index.html"},
  };
  for (const auto& c : cases) {
    const PageAsset* f = page.serve(c.request);
    // Ends the test on a null result, which the next line would dereference.
    ASSERT_NE(f, nullptr) << c.request;
    EXPECT_EQ(f->path, c.served) << c.request;
  }
  EXPECT_EQ(page.serve("/mark.svg")->body, "<svg/>");
}

TEST(PageAssets, ServesNothingWithoutAnIndex) {
  // With no "/index.html" in the table there is nothing to fall back on: an unknown path gives
  // null, while a file that is there is still served.
  const PageAsset only[] = {{"/mark.svg", "<svg/>"}};
  PageAssets page(only);
  EXPECT_EQ(page.serve("/elsewhere"), nullptr);
  EXPECT_NE(page.serve("/mark.svg"), nullptr);
}

TEST(PageAssets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-3f9a1c.js", "text/javascript; charset=utf-8"},
      {"/assets/chunk.MJS", "text/javascript; charset=utf-8"},
      {"/assets/index-77ab02.css", "text/css; charset=utf-8"},
      {"/mark.svg", "image/svg+xml"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/photo.JPG", "image/jpeg"},
      {"/assets/index.js.map", "application/json"},
      {"/LICENSE", "application/octet-stream"},
      {"/assets.d/noext", "application/octet-stream"},
      {"/assets/file.unknown", "application/octet-stream"},
  };
  // The case of the extension does not matter (".JPG"), the last one decides ("index.js.map" is
  // JSON, not script), and a dot in a folder name does not count ("/assets.d/noext").
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path), c.type) << c.path;
  EXPECT_EQ(mime_essence("text/html; charset=utf-8"), "text/html");
  EXPECT_EQ(mime_essence("image/png"), "image/png");
}

// The page linked into this test is the placeholder (or the configured page directory): it must
// carry an entry document, and its script and style sheet must be served as what they are.
TEST(PageAssets, EmbeddedPageHasItsEntryDocument) {
  const PageAssets& page = embedded_page();
  const PageAsset* index = page.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->body.find("<html"), std::string_view::npos);
  ASSERT_NE(page.find("/mark.svg"), nullptr);
  // The loop would pass without checking anything on a page that has no assets; the two flags turn
  // that into a failure.
  bool script = false;
  bool style = false;
  for (const auto& f : page.files()) {
    if (f.path.starts_with("/assets/") && f.path.ends_with(".js")) {
      script = true;
      EXPECT_NE(index->body.find(f.path), std::string_view::npos) << f.path << " not referenced";
    }
    if (f.path.starts_with("/assets/") && f.path.ends_with(".css")) style = true;
  }
  EXPECT_TRUE(script);
  EXPECT_TRUE(style);
}

}  // namespace
}  // namespace tessary::page
