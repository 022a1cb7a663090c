#pragma once
// The estimate shown before a run: per selected album, how many items its folder already holds.

#include <cstdint>
#include <string>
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

}  // namespace tessary::download
