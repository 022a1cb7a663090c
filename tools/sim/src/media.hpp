// Flickr's static media hosts: the addresses of every size of every photo and video, and the
// bytes behind them. Pictures are encoded on demand (and kept in a small cache); large bodies
// are generated piece by piece from their offset, so a file of several GiB costs no memory.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue.hpp"

namespace tessary::sim {

struct MediaParams {
  uint64_t video_kb = 512;
  uint64_t big_video_mb = 8;
  uint64_t original_kb = 0;
};

// One entry of flickr.photos.getSizes.
struct SizeEntry {
  std::string label;
  int width = 0;
  int height = 0;
  std::string source;  // on the media host
  std::string page;    // Flickr's web page of that size
  bool video = false;
};

// The bytes of one media file: an in-memory head, a generated middle, an in-memory tail.
struct MediaBody {
  enum class Fill { kNone, kRaw, kJpegComments };
  std::string content_type;
  std::shared_ptr<const std::string> head;
  std::shared_ptr<const std::string> tail;
  uint64_t middle = 0;
  Fill fill = Fill::kNone;
  uint64_t key = 0;

  uint64_t size() const { return head->size() + middle + tail->size(); }
  // Copies bytes [offset, offset + n) of the file into dst; offset + n <= size().
  void read(uint64_t offset, char* dst, size_t n) const;
};

class MediaHost {
 public:
  MediaHost(const Catalogue& cat, MediaParams params);

  // getSizes entries of a photo, with sources under `base` (e.g. "http://127.0.0.1:8080").
  std::vector<SizeEntry> sizes(const Photo& p, const std::string& base) const;
  std::string size_url(const Photo& p, std::string_view suffix, const std::string& base) const;
  std::string icon_url(const Member& m, const std::string& base) const;

  // The file behind a request path (query string excluded), or nothing (404).
  std::optional<MediaBody> open(std::string_view path) const;
  // Photo id a media path belongs to, when it belongs to one.
  std::optional<std::string> photo_of(std::string_view path) const;
  // Lower-case hex SHA-256 of the file behind a path (computed once, then remembered).
  std::optional<std::string> sha256(std::string_view path) const;

 private:
  std::shared_ptr<const std::string> cached(const std::string& key,
                                            const std::function<std::string()>& make) const;
  std::optional<MediaBody> photo_file(const Photo& p, std::string_view code, std::string_view ext,
                                      const std::string& key) const;
  std::optional<MediaBody> video_file(const Photo& p, std::string_view code) const;

  const Catalogue& cat_;
  MediaParams params_;
  mutable std::mutex mu_;
  mutable std::list<std::string> lru_;
  mutable std::unordered_map<
      std::string, std::pair<std::shared_ptr<const std::string>, std::list<std::string>::iterator>>
      cache_;
  mutable size_t cache_bytes_ = 0;
  mutable std::map<std::string, std::string> sha_;
};

}  // namespace tessary::sim
