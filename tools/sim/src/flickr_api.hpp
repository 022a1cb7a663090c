// Flickr's API methods, answered from the catalogue in Flickr's JSON response format.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "media.hpp"

namespace tessary::sim {

using Json = nlohmann::ordered_json;

// Albums touched through the admin API: each touch moves the album's "date_update" on, as an
// edit of its photos or title does on Flickr; an album can also be given one more photo of its
// owner's that was in no album. Shared by the HTTP worker threads.
class SetTouches {
 public:
  void touch(const std::string& set_id);
  uint64_t count(const std::string& set_id) const;
  // Moves the newest of `not_in_set` not moved yet to the end of the set, and touches the set;
  // answers the item's index, nothing when every one has been moved.
  std::optional<uint64_t> add_item(const PhotoSet& set, const IndexList& not_in_set);
  // The items added to a set, in the order they were added.
  std::vector<uint64_t> added(const std::string& set_id) const;
  // The items of a member that were moved out of "not in any set", in index order.
  std::set<uint64_t> moved(size_t member) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> touches_;
  std::map<std::string, std::vector<uint64_t>> added_;
  std::map<size_t, std::set<uint64_t>> moved_;
};

// The "date_update" that flickr.photosets.getList gives a set (Unix seconds).
int64_t set_date_update(const PhotoSet& set, const SetTouches* touches);

struct FlickrContext {
  const Catalogue& cat;
  const MediaHost& media;
  std::string base;    // the sim's own address, for media sources
  size_t caller = 0;   // the member whose token made the call
  bool extras = true;  // false: listings ignore "extras"
  const SetTouches* touches = nullptr;
};

// Answers one method call. `params` is the relay's parameter object (values are strings; other
// scalars are read as their text). Always returns an answer with "stat".
Json flickr_call(const FlickrContext& ctx, const std::string& method, const Json& params);

}  // namespace tessary::sim
