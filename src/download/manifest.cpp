#include "download/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "download/fingerprint.hpp"
#include "download/folder_contents.hpp"
#include "download/naming.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_scan.hpp"
#include "util/log.hpp"

namespace tessary::download {
namespace fs = std::filesystem;

namespace {

std::optional<ManifestEntry> parse_entry(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ManifestEntry e;
  const Json* file = jsonu::member(j, "file");
  if (file == nullptr || !file->is_string()) return std::nullopt;
  e.file = file->get<std::string>();
  if (const Json* v = jsonu::member(j, "version"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    e.version = v->get<std::string>();
  }
  if (const Json* at = jsonu::member(j, "at"); at != nullptr) {
    if (!at->is_string()) return std::nullopt;
    e.at = at->get<std::string>();
  }
  if (const Json* sha = jsonu::member(j, "sha256");
      sha != nullptr && sha->is_string() && is_fingerprint(sha->get_ref<const std::string&>())) {
    e.sha256 = sha->get<std::string>();
  }
  return e;
}

std::optional<uint32_t> read_u32(const Json& j, const char* name) {
  const Json* v = jsonu::member(j, name);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto n = v->get<uint64_t>();
  if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<RememberedAlbum> parse_album(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  RememberedAlbum a;
  auto stamp = jsonu::member_str(j, "dateUpdate");
  auto size = jsonu::member_str(j, "size");
  auto photos = read_u32(j, "photos");
  auto videos = read_u32(j, "videos");
  const Json* items = jsonu::member(j, "items");
  if (!stamp || !size || !photos || !videos || items == nullptr || !items->is_array())
    return std::nullopt;
  a.date_update = *stamp;
  a.size = *size;
  a.photos = *photos;
  a.videos = *videos;
  a.items.reserve(items->size());
  for (const Json& item : *items) {
    if (!item.is_object()) return std::nullopt;
    auto id = jsonu::member_str(item, "id");
    auto title = jsonu::member_str(item, "title");
    if (!id || !title) return std::nullopt;
    a.items.push_back(ListedItem{*id, *title});
  }
  return a;
}

OrderedJson album_json(const RememberedAlbum& a) {
  OrderedJson items = OrderedJson::array();
  for (const auto& item : a.items)
    items.push_back(OrderedJson{{"id", item.id}, {"title", item.title}});
  OrderedJson j = OrderedJson::object();
  j["dateUpdate"] = a.date_update;
  j["photos"] = a.photos;
  j["videos"] = a.videos;
  j["size"] = a.size;
  j["items"] = std::move(items);
  return j;
}

// Reads a manifest straight from its text, the way parse_manifest reads its tree, for the form
// a manifest is written in: a re-check reads the manifest of every album folder of a library,
// and a tree per manifest cost more than the rest of the re-check together. Anything else (an
// entry or album that the tree reader would judge on its own, a number of another kind) is
// Malformed, and the tree reader decides.
class ManifestScanner : public jsonscan::Scanner {
 public:
  explicit ManifestScanner(std::string_view text) : jsonscan::Scanner(text) {}

  Manifest manifest() {
    Manifest m;
    m.schema_version = 0;
    ws();
    // A later member of the same name replaces an earlier one, as in the tree.
    members([&](std::string_view key) {
      if (key == "schemaVersion") {
        m.schema_version = count();
      } else if (key == "photos") {
        m.photos.clear();
        members([&](std::string_view id) { m.photos[std::string(id)] = entry(); });
      } else if (key == "albums") {
        m.albums.clear();
        if (peek() != '{') return skip_value();  // not an object: no albums
        members([&](std::string_view id) { m.albums[std::string(id)] = album(); });
      } else {
        skip_value();
      }
    });
    finish();
    return m;
  }

 private:
  uint32_t count() {
    const char c = peek();
    if (c < '0' || c > '9') throw jsonscan::Malformed{};
    const jsonscan::Number n = number();
    if (n.kind != jsonscan::Number::Kind::kUnsigned || n.u > std::numeric_limits<uint32_t>::max())
      throw jsonscan::Malformed{};
    return static_cast<uint32_t>(n.u);
  }

  std::string text() {
    if (peek() != '"') throw jsonscan::Malformed{};
    std::string out;
    string_into(out);
    return out;
  }

  ManifestEntry entry() {
    ManifestEntry e;
    bool file = false;
    if (peek() != '{') throw jsonscan::Malformed{};
    members([&](std::string_view key) {
      if (key == "file") {
        e.file = text();
        file = true;
      } else if (key == "version") {
        if (peek() == 'n') {
          literal();
          e.version.reset();
        } else {
          e.version = text();
        }
      } else if (key == "at") {
        e.at = text();
      } else if (key == "sha256") {
        // Anything but a fingerprint in text is left to the tree reader, which drops it.
        std::string sha = text();
        if (!is_fingerprint(sha)) throw jsonscan::Malformed{};
        e.sha256 = std::move(sha);
      } else {
        skip_value();
      }
    });
    if (!file) throw jsonscan::Malformed{};
    return e;
  }

  RememberedAlbum album() {
    RememberedAlbum a;
    unsigned seen = 0;
    if (peek() != '{') throw jsonscan::Malformed{};
    members([&](std::string_view key) {
      if (key == "dateUpdate") {
        a.date_update = text();
        seen |= 1;
      } else if (key == "photos") {
        a.photos = count();
        seen |= 2;
      } else if (key == "videos") {
        a.videos = count();
        seen |= 4;
      } else if (key == "size") {
        a.size = text();
        seen |= 8;
      } else if (key == "items") {
        a.items.clear();
        if (peek() != '[') throw jsonscan::Malformed{};
        elements([&] { a.items.push_back(item()); });
        seen |= 16;
      } else {
        skip_value();
      }
    });
    if (seen != 31) throw jsonscan::Malformed{};
    return a;
  }

  ListedItem item() {
    ListedItem i;
    bool id = false, title = false;
    if (peek() != '{') throw jsonscan::Malformed{};
    members([&](std::string_view key) {
      if (key == "id") {
        i.id = text();
        id = true;
      } else if (key == "title") {
        i.title = text();
        title = true;
      } else {
        skip_value();
      }
    });
    if (!id || !title) throw jsonscan::Malformed{};
    return i;
  }
};

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool name_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return fs::exists(st) && !fs::is_symlink(st);
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  try {
    return ManifestScanner(text).manifest();
  } catch (const jsonscan::Malformed&) {
  }
  auto doc = jsonu::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Manifest m;
  m.schema_version = 0;
  if (const Json* v = jsonu::member(*doc, "schemaVersion"); v != nullptr) {
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0)) {
      return std::nullopt;
    }
    auto n = v->get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    m.schema_version = static_cast<uint32_t>(n);
  }
  if (const Json* photos = jsonu::member(*doc, "photos"); photos != nullptr) {
    if (!photos->is_object()) return std::nullopt;
    for (const auto& [id, value] : photos->items()) {
      auto e = parse_entry(value);
      if (!e) return std::nullopt;
      m.photos[id] = std::move(*e);
    }
  }
  if (const Json* albums = jsonu::member(*doc, "albums");
      albums != nullptr && albums->is_object()) {
    for (const auto& [id, value] : albums->items()) {
      if (auto a = parse_album(value)) m.albums[id] = std::move(*a);
    }
  }
  return m;
}

std::string serialize_manifest(const Manifest& m) {
  OrderedJson photos = OrderedJson::object();
  for (const auto& [id, e] : m.photos) {
    OrderedJson entry = OrderedJson::object();
    entry["file"] = e.file;
    if (e.version) entry["version"] = *e.version;
    entry["at"] = e.at;
    if (e.sha256) entry["sha256"] = *e.sha256;
    photos[id] = std::move(entry);
  }
  OrderedJson doc = OrderedJson::object();
  doc["schemaVersion"] = m.schema_version;
  doc["photos"] = std::move(photos);
  if (!m.albums.empty()) {
    OrderedJson albums = OrderedJson::object();
    for (const auto& [id, a] : m.albums) albums[id] = album_json(a);
    doc["albums"] = std::move(albums);
  }
  return jsonu::dump_pretty(doc);
}

namespace {

// One journal line: a row and the stamp of the run that saved it.
std::string journal_line(const ManifestRow& row, const std::string& started_at) {
  OrderedJson j = OrderedJson::object();
  j["id"] = row.photo_id;
  j["file"] = row.file;
  if (row.version) j["version"] = *row.version;
  j["at"] = started_at;
  if (row.sha256) j["sha256"] = *row.sha256;
  return jsonu::dump_compact(j) + "\n";
}

// Applies the journal's lines to `m` in order; lines that are not a row are skipped.
void apply_journal(const std::string& text, Manifest& m) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = jsonu::parse(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (!line || !line->is_object()) continue;
    auto id = jsonu::member_str(*line, "id");
    auto entry = parse_entry(*line);
    if (!id || !entry) continue;
    m.photos[*id] = std::move(*entry);
  }
}

// The journal written by earlier chunks: a regular file of this user's with no other name,
// opened without following a link. Anything else at its name (a link, a hard link to another
// file, another user's file) is not this run's journal and is never written into; -1 then, or
// when there is no journal yet.
int open_own_journal(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Status append_journal(const fs::path& path, const std::string& lines) {
  int fd = open_own_journal(path);
  if (fd < 0) {
    // A first journal, or one not to write into: what it holds (never through a link) and the
    // new lines go to a new file renamed over it, on the disk before the rename as an appended
    // line would be.
    auto kept = files::read_whole(path, files::Links::kRefuse);
    std::string whole = kept ? std::move(*kept) : std::string();
    if (!whole.empty() && whole.back() != '\n') whole += '\n';
    return files::write_replace(path, whole + lines, files::Durability::kContents);
  }
  std::string data;
  // A line cut short by a crash would swallow the first line written after it.
  if (off_t size = ::lseek(fd, 0, SEEK_END); size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') data += '\n';
  }
  data += lines;
  auto st = files::write_fd(fd, data);
  if (st && ::fdatasync(fd) != 0) st = err(files::describe_errno(errno));
  if (::close(fd) != 0 && st) st = err(files::describe_errno(errno));
  return st;
}

// Rewrites a folder's manifest with its journal and `rows` merged in, then drops the journal.
void rewrite(const fs::path& dir, const std::string& started_at,
             const std::vector<ManifestRow>& rows) {
  // Reloaded right before rewriting so entries of earlier runs are kept.
  Manifest m = load_manifest(dir);
  m.schema_version = 1;
  for (const auto& row : rows) {
    m.photos[row.photo_id] = ManifestEntry{row.file, row.version, started_at, row.sha256};
  }
  // Through a temporary file and a rename: a crash mid-write never leaves a damaged manifest
  // (which would make the next run forget every earlier entry). A failure leaves the old one,
  // and the journal with it. A crash between the rename and the removal applies the journal a
  // second time at the next load, which changes nothing.
  auto st = files::write_replace(dir / kManifestFileName, serialize_manifest(m),
                                 files::Durability::kForReaders);
  logu::if_failed(st, "manifest", "could not write " + (dir / kManifestFileName).string());
  if (st) (void)files::remove_file(dir / kJournalFileName);
}

}  // namespace

Manifest load_manifest(const fs::path& folder_path) {
  Manifest m;
  if (auto text = files::read_whole(folder_path / kManifestFileName, files::Links::kRefuse)) {
    if (auto parsed = parse_manifest(*text)) m = std::move(*parsed);
  }
  if (auto journal = files::read_whole(folder_path / kJournalFileName, files::Links::kRefuse))
    apply_journal(*journal, m);
  return m;
}

void write_manifests(const fs::path& dest_dir, const std::string& started_at,
                     const ManifestRows& rows) {
  for (const auto& [folder, list] : rows) {
    if (!list.empty()) rewrite(download::folder_path(dest_dir, folder), started_at, list);
  }
}

void journal_rows(const fs::path& dest_dir, const std::string& started_at,
                  const ManifestRows& rows) {
  for (const auto& [folder, list] : rows) {
    if (list.empty()) continue;
    std::string lines;
    for (const auto& row : list) lines += journal_line(row, started_at);
    const fs::path path = download::folder_path(dest_dir, folder) / kJournalFileName;
    logu::if_failed(append_journal(path, lines), "manifest", "could not write " + path.string());
  }
}

void fold_journals(const fs::path& dest_dir, const std::set<std::string>& folders) {
  for (const auto& folder : folders) {
    const fs::path dir = download::folder_path(dest_dir, folder);
    if (name_exists(dir / kJournalFileName)) rewrite(dir, "", {});
  }
}

void remember_albums(const fs::path& dest_dir, const AlbumMemories& memories) {
  for (const auto& [folder, albums] : memories) {
    const fs::path dir = download::folder_path(dest_dir, folder);
    Manifest m = load_manifest(dir);
    const Manifest before = m;
    for (const auto& [id, album] : albums) {
      if (album)
        m.albums[id] = *album;
      else
        m.albums.erase(id);
    }
    if (m == before) continue;
    m.schema_version = 1;
    const fs::path path = dir / kManifestFileName;
    logu::if_failed(
        files::write_replace(path, serialize_manifest(m), files::Durability::kForReaders),
        "manifest", "could not write " + path.string());
  }
}

Status record_fingerprints(const fs::path& folder_path, const std::vector<ManifestRow>& found) {
  Manifest m = load_manifest(folder_path);
  bool changed = false;
  for (const auto& row : found) {
    auto it = m.photos.find(row.photo_id);
    if (it == m.photos.end() || it->second.sha256 || it->second.file != row.file || !row.sha256)
      continue;
    it->second.sha256 = row.sha256;
    changed = true;
  }
  if (!changed) return {};
  m.schema_version = 1;
  // Written whole and renamed into place, as at the end of a run: a check cut short leaves the
  // manifest as it was or with the fingerprints of this folder, never half of it. The journal is
  // in the manifest now, so it goes as a run's end would remove it.
  auto st = files::write_replace(folder_path / kManifestFileName, serialize_manifest(m),
                                 files::Durability::kForReaders);
  if (st) (void)files::remove_file(folder_path / kJournalFileName);
  return st;
}

bool still_whole(const RememberedAlbum& album, const Manifest& manifest,
                 const fs::path& folder_path, const FolderContents& names) {
  for (const auto& item : album.items) {
    auto it = manifest.photos.find(item.id);
    if (it == manifest.photos.end() || !is_plain_name(it->second.file) ||
        !names.holds(folder_path, it->second.file))
      return false;
  }
  return true;
}

FileOwners file_owners(const Manifests& manifests, const std::set<std::string>* only) {
  FileOwners owners;
  for (const auto& [folder, manifest] : manifests) {
    if (only != nullptr && only->count(folder) == 0) continue;
    for (const auto& [id, entry] : manifest.photos) owners[folder][entry.file].insert(id);
  }
  return owners;
}

std::optional<std::string> probe_name(const fs::path& folder_path, std::string_view base) {
  for (auto ext : kProbeExtensions) {
    std::string name(base);
    name += '.';
    name += ext;
    if (name_exists(folder_path / name)) return name;
  }
  return std::nullopt;
}

bool in_manifest(const fs::path& folder_path, const std::string& photo_id,
                 const Manifest& manifest) {
  auto it = manifest.photos.find(photo_id);
  if (it == manifest.photos.end() || !is_plain_name(it->second.file)) return false;
  return name_exists(folder_path / it->second.file);
}

bool is_media_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // also "." and ".."
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() < 3 || ext.size() > 4) return false;
  char lower[4];
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view folded(lower, ext.size());
  for (auto m : kProbeExtensions)
    if (folded == m) return true;
  return false;
}

uint64_t count_media_files(const fs::path& folder_path) {
  // Runs on the window's main thread for every album of the review, whose folders may hold
  // thousands of files each (and their sidecars): the names are read straight from the
  // directory stream and judged in place, without a path or string per entry.
  DIR* dir = opendir(folder_path.c_str());
  if (dir == nullptr) return 0;
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (is_media_name(entry->d_name)) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace tessary::download
