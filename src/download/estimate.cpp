#include "download/estimate.hpp"

#include <algorithm>

#include "download/manifest.hpp"
#include "download/naming.hpp"

namespace tessary::download {

Result<EstimateAlbum> read_estimate_album(const Json& j) {
  if (!j.is_object()) return err("expected an object");
  EstimateAlbum a;
  auto id = jsonu::member(j, "id");
  if (id == nullptr) return err("missing field `id`");
  if (!id->is_string()) return err("invalid type for field `id`");
  auto title = jsonu::member(j, "title");
  if (title == nullptr) return err("missing field `title`");
  if (!title->is_string()) return err("invalid type for field `title`");
  auto count = jsonu::member(j, "count");
  if (count == nullptr) return err("missing field `count`");
  if (count->is_number_unsigned()) {
    a.count = count->get<uint64_t>();
  } else if (count->is_number_integer() && count->get<int64_t>() >= 0) {
    a.count = static_cast<uint64_t>(count->get<int64_t>());
  } else {
    return err("invalid type for field `count`: expected an unsigned 64-bit integer");
  }
  a.id = id->get<std::string>();
  a.title = title->get<std::string>();
  return a;
}

Result<std::vector<EstimateAlbum>> read_estimate_albums(const Json& j) {
  if (!j.is_array()) return err("expected a list");
  std::vector<EstimateAlbum> out;
  for (const auto& e : j) {
    auto a = read_estimate_album(e);
    if (!a) return err(a.error());
    out.push_back(std::move(a).value());
  }
  return out;
}

OrderedJson write_album_estimates(const std::vector<AlbumEstimate>& rows) {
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
    out.push_back({a.id, std::min(count_media_files(dir), a.count)});
  }
  return out;
}

}  // namespace tessary::download
