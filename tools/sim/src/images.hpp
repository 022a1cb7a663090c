// Procedural pictures (landscapes, seascapes, city nights, bokeh) and their JPEG and PNG files.
// A photo looks the same at every size because every pixel is sampled from one scene function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessary::sim {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
};

// Renders the photo seeded by `look`, whose original frame is frame_w x frame_h, at out_w x
// out_h. With square_crop the centre square of the frame is shown (Flickr's square sizes).
Picture render_photo(uint64_t look, int frame_w, int frame_h, int out_w, int out_h,
                     bool square_crop);

// A buddy icon: a head-and-shoulders silhouette on a disc in the member's colour.
Picture render_icon(uint64_t look, int size);

// Baseline JPEG. With a description, the file carries it as EXIF ImageDescription (APP1) and
// has no JFIF header, like a camera's file.
std::string encode_jpeg(const Picture& p, int quality, const std::string* description = nullptr);

std::string encode_png(const Picture& p);

}  // namespace tessary::sim
