/*
 * Tells the page how much of each selected album is already on disk. The readers turn the page's
 * JSON into albums and stop at the first problem, estimate_backup counts the media files in each
 * album's folder, and the writer turns the counts back into JSON. Nothing is kept between calls.
 */
#include "download/estimate.hpp"

#include <algorithm>

#include "download/manifest.hpp"
#include "download/naming.hpp"

namespace tessary::download {

namespace {

// The stored records' wording, except that a count says what it should be.
std::string estimate_wording(const jsonu::FieldProblem& p) {
  std::string text = jsonu::field_wording(p);
  // A wrongly typed id or title keeps the shared wording; only count names the expected type.
  if (p.kind == jsonu::FieldProblem::Kind::kWrongType && p.name == "count")
    text += ": expected " + std::string(p.expected);
  return text;
}

}  // namespace

Result<EstimateAlbum> read_estimate_album(const Json& j) {
  if (!j.is_object()) return err("expected an object");
  jsonu::Fields f(j, estimate_wording);
  auto id = f.string("id");
  if (!id) return id.failure();
  auto title = f.string("title");
  if (!title) return title.failure();
  auto count = f.u64("count");
  if (!count) return count.failure();
  EstimateAlbum a;
  a.id = *id;
  a.title = *title;
  a.count = *count;
  return a;
}

Result<std::vector<EstimateAlbum>> read_estimate_albums(const Json& j) {
  if (!j.is_array()) return err("expected a list");
  std::vector<EstimateAlbum> out;
  for (const auto& e : j) {
    auto a = read_estimate_album(e);
    // One bad entry fails the whole list, so no partial list reaches the caller.
    if (!a) return a.failure();
    out.push_back(std::move(a).value());
  }
  return out;
}

OrderedJson write_album_estimates(const std::vector<AlbumEstimate>& rows) {
  // Starting from an array makes an empty input come out as [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rows) {
    OrderedJson row = OrderedJson::object();
    row["id"] = r.id;
    row["alreadySaved"] = r.already_saved;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<AlbumEstimate> estimate_backup(const std::filesystem::path& dest_dir,
                                           std::string_view owner_name,
                                           const std::vector<EstimateAlbum>& albums) {
  std::vector<AlbumEstimate> out;
  out.reserve(albums.size());
  for (const auto& a : albums) {
    // The same folder name the run gives the album, so the estimate looks where it will write.
    auto dir = folder_path(dest_dir, album_folder(owner_name, a.title));
    // The folder can hold more than this album, so the count is capped: 120 files for an album of
    // 100 give 100, while 30 files give 30.
    out.push_back({a.id, std::min(count_media_files(dir), a.count)});
  }
  return out;
}

}  // namespace tessary::download
