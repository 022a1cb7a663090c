// Flickr's API methods, answered from the catalogue in Flickr's JSON response format.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "catalogue.hpp"
#include "media.hpp"

namespace tessary::sim {

using Json = nlohmann::ordered_json;

struct FlickrContext {
  const Catalogue& cat;
  const MediaHost& media;
  std::string base;    // the sim's own address, for media sources
  size_t caller = 0;   // the member whose token made the call
  bool extras = true;  // false: listings ignore "extras"
};

// Answers one method call. `params` is the relay's parameter object (values are strings; other
// scalars are read as their text). Always returns an answer with "stat".
Json flickr_call(const FlickrContext& ctx, const std::string& method, const Json& params);

}  // namespace tessary::sim
