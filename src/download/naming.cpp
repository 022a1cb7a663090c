#include "download/naming.hpp"

namespace tessary::download {
namespace {

constexpr size_t kMaxNameBytes = 255;

// Length of the UTF-8 sequence starting at s[i]; an invalid byte counts as one unit of its own,
// so text that is not UTF-8 passes through byte by byte instead of being dropped.
size_t sequence_length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool removed(std::string_view seq) {
  if (seq.size() == 1) {
    auto c = static_cast<unsigned char>(seq[0]);
    if (c < 0x20) return true;
    switch (c) {
      case '/':
      case '?':
      case '<':
      case '>':
      case '\\':
      case ':':
      case '*':
      case '|':
      case '"':
        return true;
      default:
        return false;
    }
  }
  // U+0080..U+009F, the C1 controls, are encoded C2 80..C2 9F.
  return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xC2 &&
         static_cast<unsigned char>(seq[1]) <= 0x9F;
}

// Cuts `s` to the longest prefix of at most `max` bytes that ends on a character boundary.
void cut_to_bytes(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t keep = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = sequence_length(s, i);
    if (i + n > max) break;
    i += n;
    keep = i;
  }
  s.resize(keep);
}

// Room a base name leaves for "." + an extension of at most 4 bytes + ".part".
constexpr size_t kMaxBaseBytes = kMaxNameBytes - 10;

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    auto seq = text.substr(i, n);
    if (!removed(seq)) out.append(seq);
    i += n;
  }
  if (out.find_first_not_of('.') == std::string::npos) return {};
  cut_to_bytes(out, kMaxNameBytes);
  return out;
}

std::string album_folder(std::string_view owner_display_name,
                         const std::optional<std::string>& album_title) {
  std::string folder = sanitize(owner_display_name);
  if (album_title) {
    folder += '-';
    folder += sanitize(*album_title);
  }
  // Each part may be up to 255 bytes on its own; joined they must still make a name the file
  // system accepts.
  cut_to_bytes(folder, kMaxNameBytes);
  return folder;
}

std::string base_name(uint64_t index, std::string_view title) {
  std::string base = std::to_string(index) + "_" + sanitize(title.empty() ? "Untitled" : title);
  // Leave room for the extension and ".part", so a long title still makes a valid file name.
  // Names that fit are unchanged, so earlier runs' files are still found.
  cut_to_bytes(base, kMaxBaseBytes);
  return base;
}

std::string own_base_name(std::string_view base, std::string_view photo_id) {
  std::string out(base);
  out += '-';
  out += photo_id;
  return out;
}

std::string extension_for(std::string_view source_url, bool is_video) {
  if (is_video) return "mp4";
  auto dot = source_url.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = source_url.substr(dot + 1);
    if (ext.size() <= 4 && ext.find('/') == std::string_view::npos) return std::string(ext);
  }
  return "jpg";
}

std::string file_name(std::string_view base, std::string_view source_url, bool is_video) {
  std::string name(base);
  name += '.';
  name += extension_for(source_url, is_video);
  return name;
}

std::string temp_name(std::string_view base, std::string_view source_url, bool is_video) {
  return file_name(base, source_url, is_video) + ".part";
}

std::filesystem::path folder_path(const std::filesystem::path& dest_dir, std::string_view folder) {
  // An empty folder name (a photo selection of an owner whose name sanitises to nothing) puts
  // the items straight into the destination.
  if (folder.empty()) return dest_dir;
  return dest_dir / std::filesystem::path(std::string(folder));
}

}  // namespace tessary::download
