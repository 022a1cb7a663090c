#pragma once
// The page served to the window: every file of the built page, compiled into the executable.
// Plain C++ (no GTK, no WebKit) so that any transport can serve the same files.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessary::page {

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/index-3f9a1c.js", "/mark.svg"
  std::string_view body;
};

// The Content-Type header for a file of the page, chosen by its extension. Text types carry
// "; charset=utf-8" because the page's texts include German and Japanese.
std::string content_type(std::string_view path);

// The part of a content type before any parameters ("text/html" for "text/html; charset=utf-8").
std::string_view mime_essence(std::string_view content_type);

class PageAssets {
 public:
  explicit PageAssets(std::span<const PageAsset> files) : files_(files) {}

  // The file stored under exactly this path, or nullptr.
  const PageAsset* find(std::string_view path) const;

  // What a request for `path` is answered with: the file itself, or "/index.html" for any path
  // that is not a file of the page (the page routes on its own). A query or fragment is ignored.
  // nullptr only when the table has no "/index.html".
  const PageAsset* serve(std::string_view path) const;

  std::span<const PageAsset> files() const { return files_; }

 private:
  std::span<const PageAsset> files_;
};

// The page linked into this executable (generated at build time from a directory of built files).
const PageAssets& embedded_page();

}  // namespace tessary::page
