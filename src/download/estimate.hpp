#pragma once
// The estimate shown before a run: per selected album, how many items its folder already holds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::download {

struct EstimateAlbum {
  std::string id;
  std::string title;
  uint64_t count = 0;
};

Result<EstimateAlbum> read_estimate_album(const Json& j);
Result<std::vector<EstimateAlbum>> read_estimate_albums(const Json& j);

struct AlbumEstimate {
  std::string id;
  uint64_t already_saved = 0;
  bool operator==(const AlbumEstimate&) const = default;
};

// {"id", "alreadySaved"} per album, in input order.
OrderedJson write_album_estimates(const std::vector<AlbumEstimate>& rows);

// Per album: the media files already in dest_dir/<owner>-<title>, at most the album's count.
// `owner_name` is the name the run will use (the caller applies the session fallback). Reads
// the disk only; runs on the command thread.
std::vector<AlbumEstimate> estimate_backup(const std::filesystem::path& dest_dir,
                                           std::string_view owner_name,
                                           const std::vector<EstimateAlbum>& albums);

}  // namespace tessary::download
