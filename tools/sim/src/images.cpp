/*
 * Draws synthetic photos and icons and encodes them as JPEG or PNG. render_photo builds a Scene
 * from the seed, asks it for a Column per output x and then for a pixel per y; put stores the
 * clamped colour in a Picture. The encoders read that Picture as tightly packed RGB rows, top to
 * bottom. All variation comes from hashing the seed with fixed salts, so equal arguments give
 * equal pixels.
 */
#include "images.hpp"

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "det.hpp"

namespace tessary::sim {

namespace {

struct Rgb {
  float r, g, b;
};

Rgb hsv(float h, float s, float v) {
  // Wraps the hue into one turn, so callers may add offsets freely: 1.25 becomes 0.25 and -0.08
  // becomes 0.92.
  h = h - std::floor(h);
  float i = std::floor(h * 6.0f);
  float f = h * 6.0f - i;
  float p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
  // A tiny negative hue can round to exactly 1 after wrapping, which gives sector 6; the modulo
  // sends it back to sector 0.
  switch (static_cast<int>(i) % 6) {
    case 0:
      return {v, t, p};
    case 1:
      return {q, v, p};
    case 2:
      return {p, v, t};
    case 3:
      return {p, q, v};
    case 4:
      return {t, p, v};
    default:
      return {v, p, q};
  }
}

Rgb mix(Rgb a, Rgb b, float t) {
  // Callers rely on this clamp: gradients and the sun's strength are passed in without being
  // limited to 0..1.
  t = std::clamp(t, 0.0f, 1.0f);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb scale(Rgb a, float k) {
  return {a.r * k, a.g * k, a.b * k};
}

float unit(uint64_t h) {
  // Keeps the top 24 bits, which a float holds exactly, so the result is at least 0 and strictly
  // below 1.
  return static_cast<float>(h >> 40) / static_cast<float>(1ULL << 24);
}

// Smoothstep: 0 up to e0, 1 from e1 on, with a flat slope at both ends. e0 and e1 must differ.
float smooth(float e0, float e1, float x) {
  float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// Position and radius are in units of the frame height, so x runs from 0 to the aspect ratio.
struct Circle {
  float x, y, r;
  Rgb c;
};

// One scene, sampled at normalised coordinates: u across the frame (0..1), v down (0..1).
class Scene {
 public:
  // Each trait hashes the seed with its own salt. Changing a salt or a range alters the pictures
  // of existing seeds.
  Scene(uint64_t look, float aspect) : look_(look), aspect_(aspect) {
    style_ = static_cast<int>(mix64(look, 1) % 4);
    hue_ = unit(mix64(look, 2));
    tint_ = 0.16f * hue_ - 0.08f;  // natural scenes keep natural colours, slightly varied
    sun_u_ = 0.2f + 0.6f * unit(mix64(look, 3));
    sun_v_ = 0.15f + 0.25f * unit(mix64(look, 4));
    // Lies between 0.5 and 0.62, so dividing by it, or by the distance from it to the bottom edge,
    // never divides by zero.
    horizon_ = 0.5f + 0.12f * unit(mix64(look, 5));
    for (int k = 0; k < 6; ++k) {
      freq_[k] = 3.0f + 14.0f * unit(mix64(look, 10 + k));
      phase_[k] = 6.283f * unit(mix64(look, 20 + k));
    }
    buildings_ = 10 + static_cast<int>(mix64(look, 6) % 16);
    for (int k = 0; k < 16; ++k) {
      uint64_t h = mix64(look, 100 + k);
      circles_.push_back({unit(h) * aspect, unit(mix64(h, 1)), 0.04f + 0.12f * unit(mix64(h, 2)),
                          hsv(hue_ + 0.3f * unit(mix64(h, 3)), 0.6f, 0.9f)});
    }
  }

  // Values that depend on the column only.
  struct Column {
    // The ridges are v coordinates, where a smaller value is higher up; building is a height
    // measured from the bottom edge.
    float u, ridge1, ridge2, building;
    int bidx;
  };

  Column column(float u) const {
    Column c{};
    c.u = u;
    c.ridge1 = horizon_ - 0.18f + 0.07f * std::sin(u * freq_[0] + phase_[0]) +
               0.035f * std::sin(u * freq_[1] * 2 + phase_[1]) +
               0.015f * std::sin(u * freq_[2] * 5 + phase_[2]);
    c.ridge2 = horizon_ - 0.05f + 0.05f * std::sin(u * freq_[3] + phase_[3]) +
               0.02f * std::sin(u * freq_[4] * 3 + phase_[4]);
    // The minimum keeps u = 1 in the last building instead of one past it.
    c.bidx = std::min(buildings_ - 1, static_cast<int>(u * static_cast<float>(buildings_)));
    c.building = 0.3f + 0.45f * unit(mix64(look_, 200 + static_cast<uint64_t>(c.bidx)));
    return c;
  }

  Rgb pixel(const Column& c, float v) const {
    switch (style_) {
      case 0:
        return mountains(c, v);
      case 1:
        return sea(c, v);
      case 2:
        return city(c, v);
      default:
        return bokeh(c, v);
    }
  }

 private:
  float sun(const Column& c, float v) const {
    float dx = (c.u - sun_u_) * aspect_, dy = v - sun_v_;
    float d = std::sqrt(dx * dx + dy * dy);
    // A disc with a soft edge near radius 0.05 plus a faint glow out to 0.25. The centre reaches
    // 1.35, which mix clamps to full sun colour.
    return 1.0f - smooth(0.045f, 0.055f, d) + 0.35f * (1.0f - smooth(0.0f, 0.25f, d));
  }

  Rgb sky(float v) const {
    return mix(hsv(0.6f + tint_, 0.55f, 0.55f), hsv(0.08f + tint_ * 0.5f, 0.35f, 0.98f),
               v / horizon_);
  }

  Rgb mountains(const Column& c, float v) const {
    Rgb s = sky(std::min(v, horizon_));
    s = mix(s, Rgb{1.0f, 0.95f, 0.8f}, sun(c, v));
    // Tested before the ridges, because a point in the lake also lies below both of them and would
    // be painted as land.
    if (v > horizon_ + 0.12f) {  // lake: the sky mirrored, darker, with ripples
      // Reflects v about the shoreline: with the horizon at 0.5 the shore is at 0.62, so v = 0.7
      // shows the sky from 0.54.
      float mv = 2 * (horizon_ + 0.12f) - v;
      Rgb m = scale(sky(std::max(mv, 0.0f)), 0.55f + 0.05f * std::sin(v * 180.0f));
      return mix(m, hsv(0.58f + tint_, 0.5f, 0.25f), (v - horizon_ - 0.12f) * 1.5f);
    }
    // The nearer ridge is tested first, so it covers the far one wherever their outlines cross.
    if (v > c.ridge2)
      return mix(hsv(0.33f + tint_, 0.45f, 0.32f), hsv(0.3f + tint_, 0.5f, 0.2f),
                 (v - c.ridge2) * 4);
    if (v > c.ridge1)
      return mix(hsv(0.62f + tint_, 0.3f, 0.55f), hsv(0.62f + tint_, 0.35f, 0.4f),
                 (v - c.ridge1) * 3);
    return s;
  }

  Rgb sea(const Column& c, float v) const {
    if (v < horizon_) {
      Rgb s = mix(hsv(0.62f + tint_, 0.5f, 0.45f), hsv(0.07f, 0.65f, 1.0f), v / horizon_);
      return mix(s, Rgb{1.0f, 0.9f, 0.7f}, sun(c, v));
    }
    float depth = (v - horizon_) / (1.0f - horizon_);
    // Brightness swings between 0.6 and 1.0. The frequency grows with depth, and the inner sine
    // bends the wave lines across the frame.
    float wave = 0.8f + 0.2f * std::sin(v * 220.0f * (0.3f + depth) + std::sin(c.u * 25.0f) * 2);
    Rgb base =
        scale(mix(hsv(0.52f + tint_, 0.55f, 0.55f), hsv(0.58f + tint_, 0.7f, 0.22f), depth), wave);
    // A streak under the sun whose half-width grows from 0.04 of the frame height at the horizon
    // to 0.16 at the bottom.
    float glitter = 1.0f - smooth(0.0f, 0.04f + 0.12f * depth, std::fabs(c.u - sun_u_) * aspect_);
    return mix(base, Rgb{1.0f, 0.85f, 0.6f}, glitter * (0.5f + 0.5f * wave) * 0.8f);
  }

  Rgb city(const Column& c, float v) const {
    Rgb s = mix(hsv(0.66f, 0.8f, 0.12f), hsv(hue_ * 0.2f + 0.75f, 0.5f, 0.4f), v);
    if (v < 1.0f - c.building) {
      // Hashes a cell of a 900 by 700 grid over the frame rather than an output pixel, so stars
      // keep their places at every output size. About one cell in 997 is lit.
      uint64_t star =
          mix64(look_, static_cast<uint64_t>(c.u * 900), static_cast<uint64_t>(v * 700));
      return (star % 997 == 0) ? Rgb{0.9f, 0.9f, 1.0f} : s;
    }
    float nb = static_cast<float>(buildings_);
    // Five window columns per building and 45 rows per frame; wx and wy are the position inside
    // one window cell.
    float wx = c.u * nb * 5 - std::floor(c.u * nb * 5);
    float wy = v * 45 - std::floor(v * 45);
    Rgb facade = hsv(0.6f, 0.3f, 0.1f + 0.05f * static_cast<float>(c.bidx % 3));
    if (wx > 0.25f && wx < 0.7f && wy > 0.3f && wy < 0.75f) {
      // The hash is taken per window cell, so a whole window is lit or dark together. About a
      // third are lit; the rest keep the facade colour.
      uint64_t w = mix64(look_, static_cast<uint64_t>(c.u * nb * 5), static_cast<uint64_t>(v * 45));
      if (w % 3 == 0) return hsv(0.12f, 0.6f, 0.95f);
    }
    return facade;
  }

  Rgb bokeh(const Column& c, float v) const {
    Rgb acc = mix(hsv(hue_ + 0.7f, 0.6f, 0.18f), hsv(hue_, 0.5f, 0.08f), v);
    float x = c.u * aspect_;
    for (const auto& ci : circles_) {
      float dx = x - ci.x, dy = v - ci.y;
      float d2 = dx * dx + dy * dy;
      // Skips the square root for far pixels. The cut lies at about 1.14 radii, beyond the point
      // where the soft edge has already reached zero.
      if (d2 > ci.r * ci.r * 1.3f) continue;
      float k = 0.5f * (1.0f - smooth(ci.r * 0.85f, ci.r, std::sqrt(d2)));
      // Overlapping circles add up and may exceed 1; to_byte limits the sum when the pixel is
      // stored.
      acc = {acc.r + ci.c.r * k, acc.g + ci.c.g * k, acc.b + ci.c.b * k};
    }
    return acc;
  }

  uint64_t look_;
  float aspect_;
  int style_;
  float hue_, tint_, sun_u_, sun_v_, horizon_;
  float freq_[6], phase_[6];
  int buildings_;
  std::vector<Circle> circles_;
};

uint8_t to_byte(float x) {
  // Adding 0.5 rounds to nearest: 0.5 gives 128, and 1.0 gives 255.5, cut to 255.
  return static_cast<uint8_t>(std::clamp(x, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// Expects p.rgb to be sized already and x and y to lie inside the picture.
void put(Picture& p, int x, int y, Rgb c) {
  size_t o = (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 3;
  p.rgb[o] = to_byte(c.r);
  p.rgb[o + 1] = to_byte(c.g);
  p.rgb[o + 2] = to_byte(c.b);
}

std::string exif_segment(const std::string& description) {
  // TIFF (little endian) with IFD0 holding ImageDescription and Make.
  const std::string make = "OLYMPUS IMAGING CORP.";
  // The explicit length keeps the two NUL bytes, which a plain C string conversion would drop.
  std::string out = std::string("Exif\0\0", 6);
  std::string tiff;
  auto u16 = [&](uint32_t v) {
    tiff += static_cast<char>(v & 0xFF);
    tiff += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  tiff += "II";
  u16(42);
  u32(8);
  const uint32_t entries = 2;
  // Offsets count from the "II" of the TIFF header, not from "Exif". Header, entry count, two
  // entries and the next-IFD link take 8 + 2 + 24 + 4 = 38 bytes. A six-letter description has
  // count 7 with its NUL, so it starts at 38 and Make at 45.
  uint32_t data_at = 8 + 2 + entries * 12 + 4;
  u16(entries);
  u16(0x010E);  // ImageDescription
  u16(2);       // ASCII
  u32(static_cast<uint32_t>(description.size() + 1));
  u32(data_at);
  u16(0x010F);  // Make
  u16(2);
  u32(static_cast<uint32_t>(make.size() + 1));
  u32(data_at + static_cast<uint32_t>(description.size() + 1));
  u32(0);  // no next IFD
  tiff += description;
  tiff += '\0';
  tiff += make;
  tiff += '\0';
  return out + tiff;
}

}  // namespace

Picture render_photo(uint64_t look, int frame_w, int frame_h, int out_w, int out_h,
                     bool square_crop) {
  Picture p;
  p.width = out_w;
  p.height = out_h;
  p.rgb.resize(static_cast<size_t>(out_w) * static_cast<size_t>(out_h) * 3);
  // The aspect comes from the original frame, not the output, so every size of a photo shows the
  // same scene.
  Scene scene(look, static_cast<float>(frame_w) / static_cast<float>(frame_h));
  // The visible part of the frame, in normalised coordinates.
  float u0 = 0, v0 = 0, us = 1, vs = 1;
  if (square_crop) {
    // For a 1024 x 768 frame the side is 768: us = 0.75, u0 = 0.125, and the full height stays
    // visible.
    int side = std::min(frame_w, frame_h);
    us = static_cast<float>(side) / static_cast<float>(frame_w);
    vs = static_cast<float>(side) / static_cast<float>(frame_h);
    u0 = (1 - us) / 2;
    v0 = (1 - vs) / 2;
  }
  // Columns form the outer loop so that the ridge and building values are computed once per x.
  // Adding 0.5 samples pixel centres.
  for (int x = 0; x < out_w; ++x) {
    auto col = scene.column(u0 + us * (static_cast<float>(x) + 0.5f) / static_cast<float>(out_w));
    for (int y = 0; y < out_h; ++y)
      put(p, x, y,
          scene.pixel(col, v0 + vs * (static_cast<float>(y) + 0.5f) / static_cast<float>(out_h)));
  }
  return p;
}

Picture render_icon(uint64_t look, int size) {
  Picture p;
  p.width = p.height = size;
  p.rgb.resize(static_cast<size_t>(size) * static_cast<size_t>(size) * 3);
  // Uses the same salt as the scene's hue_, so a given seed has one hue in both.
  float hue = unit(mix64(look, 2));
  Rgb bg = hsv(hue, 0.35f, 0.95f), fg = hsv(hue, 0.15f, 1.0f);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(size);
      float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(size);
      Rgb c = mix(bg, hsv(hue, 0.55f, 0.7f), v);
      float head = std::hypot(u - 0.5f, v - 0.4f);
      // The centre lies below the bottom edge, so only the upper part of the ellipse shows as
      // shoulders, starting at v = 1.05 - 0.36 = 0.69.
      float body = std::hypot((u - 0.5f) * 0.8f, v - 1.05f);
      if (head < 0.17f || body < 0.36f) c = fg;
      put(p, x, y, c);
    }
  return p;
}

namespace {
struct JpegError {
  // Must stay the first member: error_exit receives a pointer to mgr and casts it to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
}  // namespace

std::string encode_jpeg(const Picture& p, int quality, const std::string* description) {
  // Built before setjmp, because a longjmp past a live string's destructor is undefined behaviour.
  const std::string app1 = description ? exif_segment(*description) : std::string();
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg's default handler ends the process. This one jumps back to the setjmp below, which
  // turns the failure into an exception.
  err.mgr.error_exit = [](j_common_ptr c) {
    longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // No C++ object with a destructor is created between setjmp and the last libjpeg call.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buf);
    throw std::runtime_error("jpeg encoding failed");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &len);
  cinfo.image_width = static_cast<JDIMENSION>(p.width);
  cinfo.image_height = static_cast<JDIMENSION>(p.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Has to follow jpeg_set_defaults, which switches the JFIF header on again.
  if (description) cinfo.write_JFIF_header = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes extra markers only after the start and before the first scanline. A segment over
  // 65533 bytes is an error there, so an overlong description ends in the exception.
  if (description)
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  const size_t stride = static_cast<size_t>(p.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&p.rgb[static_cast<size_t>(cinfo.next_scanline) * stride]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buf and len are final only after jpeg_finish_compress. The buffer is malloc'ed by libjpeg and
  // belongs to the caller, hence the copy and the free.
  std::string out(reinterpret_cast<const char*>(buf), len);
  free(buf);
  return out;
}

std::string encode_png(const Picture& p) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xFF);
  };
  // The length field counts the data alone, while the CRC covers type and data together.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string td = std::string(type, 4) + data;
    out += td;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()),
                                          static_cast<uInt>(td.size()))));
  };
  std::string raw;
  // Each row carries one filter byte before its pixels: a 2 x 2 picture needs 2 * (6 + 1) = 14
  // bytes.
  raw.reserve(static_cast<size_t>(p.height) * (static_cast<size_t>(p.width) * 3 + 1));
  for (int y = 0; y < p.height; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(
                   &p.rgb[static_cast<size_t>(y) * static_cast<size_t>(p.width) * 3]),
               static_cast<size_t>(p.width) * 3);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                6) != Z_OK)
    throw std::runtime_error("png: deflate failed");
  // compress2 takes the buffer's capacity in zlen and writes back the real length, so the unused
  // tail is cut off here.
  z.resize(zlen);
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(p.width));
  be32(ihdr, static_cast<uint32_t>(p.height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace tessary::sim
