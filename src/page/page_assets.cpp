/*
 * Picks the embedded file that answers a request path, and the content type that goes with a file
 * name. serve cuts the path down, looks it up with find and falls back to the index page. The
 * pointers handed out lead into the table the span refers to, which is not copied and so must
 * outlive them.
 */
#include "page/page_assets.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"

namespace tessary::page {
namespace {

constexpr std::string_view kIndex = "/index.html";

}  // namespace

std::string content_type(std::string_view path) {
  // The size must keep up with the rows: one row too many does not compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Looks for the dot in the last path segment only: "/v1.2/readme" has no extension, while
  // "/a.min.JS" gives ".js".
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = text::lower(name.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::string_view mime_essence(std::string_view type) {
  auto semi = type.find(';');
  // Without a semicolon, npos as the length takes the whole text. The result is a view into the
  // caller's characters.
  auto essence = type.substr(0, semi);
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  return essence;
}

const PageAsset* PageAssets::find(std::string_view path) const {
  for (const auto& f : files_)
    if (f.path == path) return &f;
  return nullptr;
}

const PageAsset* PageAssets::serve(std::string_view path) const {
  // "/a.js?v=2#top" becomes "/a.js"; a path with neither mark stays whole.
  path = path.substr(0, path.find_first_of("?#"));
  if (const PageAsset* f = find(path)) return f;
  return find(kIndex);
}

}  // namespace tessary::page
