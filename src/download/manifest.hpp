#pragma once
// The album manifest ".tessary-manifest.json": which items a folder holds, under which file name,
// from which source version and from which run. Loaded once at the start of a run and merged at
// its end, both on the run's task; the skip test reads the loaded manifests from the checking
// stage (read-only, so safe from several item checks at once).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tessary::download {

class FolderContents;

inline constexpr const char* kManifestFileName = ".tessary-manifest.json";

struct ManifestEntry {
  std::string file;
  std::optional<std::string> version;
  std::string at;
  // The SHA-256 of the file as saved (64 lower-case hex digits): the optional member "sha256",
  // which older readers ignore. None for a file an earlier version saved or a run found on disk,
  // until a check records it.
  std::optional<std::string> sha256 = std::nullopt;
  bool operator==(const ManifestEntry&) const = default;
};

// What a run that saved or found every item of a photoset remembers of it, so that a later run
// can take the album as it was instead of listing it again when the album list still gives the
// same stamp and counts.
struct ListedItem {
  std::string id;
  std::string title;
  bool operator==(const ListedItem&) const = default;
};

struct RememberedAlbum {
  std::string date_update;  // as the album list gave it
  uint32_t photos = 0;
  uint32_t videos = 0;
  std::string size;               // the size the run wanted
  std::vector<ListedItem> items;  // the listing, in its order
  bool operator==(const RememberedAlbum&) const = default;
};

struct Manifest {
  uint32_t schema_version = 1;
  // Keyed by photo id; written in key order.
  std::map<std::string, ManifestEntry> photos;
  // Keyed by photoset id; the optional key "albums", which older readers ignore. An album whose
  // record cannot be read is left out (it is listed again), the rest of the manifest is kept.
  std::map<std::string, RememberedAlbum> albums;
  bool operator==(const Manifest&) const = default;
};

// Album folder name (relative to the destination) to its manifest, as loaded for a run.
using Manifests = std::map<std::string, Manifest>;

// One item a run saved: goes into the manifest of its folder.
struct ManifestRow {
  std::string photo_id;
  std::string file;
  std::optional<std::string> version;
  std::optional<std::string> sha256 = std::nullopt;  // known when this run streamed the file
  bool operator==(const ManifestRow&) const = default;
};

// Album folder name (relative to the destination) to the rows of that folder, in run order.
using ManifestRows = std::map<std::string, std::vector<ManifestRow>>;

// Parses a manifest's text; nullopt when it is not a manifest (not JSON, wrong types, an entry
// without "file"). Missing "schemaVersion" reads as 0, missing "photos" as empty, missing "at"
// as "", unknown keys are ignored. A "sha256" that is not a fingerprint (64 lower-case hex
// digits) reads as none: the file is checked again rather than judged by it.
std::optional<Manifest> parse_manifest(std::string_view text);

// Pretty-printed with two-space indentation, no trailing line feed.
std::string serialize_manifest(const Manifest& m);

// The manifest of an album folder (the full path), with the rows of its journal applied in
// order. Never fails: a missing, unreadable or malformed file yields an empty manifest with
// schema version 1 (plus the journal's rows); a journal line that cannot be read (the torn end
// of a crash) is skipped.
Manifest load_manifest(const std::filesystem::path& folder_path);

// Merges each folder's rows into its manifest (reloaded from disk first, with its journal) with
// `at` = started_at and writes it back through a temporary file and a rename; the folder's
// journal is then removed. Folders without rows are not touched. A folder whose manifest cannot
// be written leaves a line on standard error (and keeps its journal); the others are still
// written.
void write_manifests(const std::filesystem::path& dest_dir, const std::string& started_at,
                     const ManifestRows& rows);

// The journal beside a manifest: rows a run has saved but not yet merged, one JSON object a line
// ({"id", "file", "version" when known, "at", "sha256" when known}). A run appends to it after
// every chunk, so a crash or a lost sign-in never leaves the records behind the disk, and folds it
// into the manifest at its end; load_manifest applies what a run that never reached its end left
// there. Readers that do not know the journal still read a valid manifest.
inline constexpr const char* kJournalFileName = ".tessary-manifest.journal";

// Appends each folder's rows to its journal and hands them to the disk. A folder whose journal
// cannot be written leaves a line on standard error.
void journal_rows(const std::filesystem::path& dest_dir, const std::string& started_at,
                  const ManifestRows& rows);

// Folds the journal of each of these folders (names relative to the destination), when it has
// one, into its manifest, then removes the journal. Folders without a journal are not touched.
void fold_journals(const std::filesystem::path& dest_dir, const std::set<std::string>& folders);

// Album folder name to photoset id to what to remember of it (nullopt: forget it).
using AlbumMemories = std::map<std::string, std::map<std::string, std::optional<RememberedAlbum>>>;

// Sets or forgets the remembered albums of each folder, rewriting a manifest only where that
// changes it. Runs on the run's task after the journals are folded; a manifest that cannot be
// written leaves a line on standard error.
void remember_albums(const std::filesystem::path& dest_dir, const AlbumMemories& memories);

// Whether every item of a remembered album still has its file in the folder: a manifest entry
// whose file the folder's contents hold.
bool still_whole(const RememberedAlbum& album, const Manifest& manifest,
                 const std::filesystem::path& folder_path, const FolderContents& names);

// Album folder name to the file names its manifest records, each with the photo ids recorded
// under it: who a file on disk belongs to, as far as anything says.
using FileOwners = std::map<std::string, std::map<std::string, std::set<std::string>>>;
// Of every folder, or of those `only` names when given.
FileOwners file_owners(const Manifests& manifests, const std::set<std::string>* only = nullptr);

// Whether anything but a link (a file, a folder) exists under that path. A link is never taken
// for an item's file or a record: whoever could write to the folder may have put it there.
bool name_exists(const std::filesystem::path& p);

// The name probe of the skip test: the first "<base>.<ext>" of kProbeExtensions that exists in
// folder_path.
std::optional<std::string> probe_name(const std::filesystem::path& folder_path,
                                      std::string_view base);

// The manifest step of the skip test: the manifest has an entry for photo_id whose file exists.
bool in_manifest(const std::filesystem::path& folder_path, const std::string& photo_id,
                 const Manifest& manifest);

// Whether a file name has the extension of a media file a backup saves (ASCII case folded).
bool is_media_name(std::string_view name);

// Whether a manifest's file name can name an entry of its folder: not empty, not "." or "..",
// no path separator (whatever a hand-edited file says).
bool is_plain_name(std::string_view name);

// Sets the fingerprint of each row's entry that has none and still names the row's file, then
// writes the manifest (reloaded with its journal) through a temporary file and a rename and
// removes the journal. Nothing is written when no entry changes.
Status record_fingerprints(const std::filesystem::path& folder_path,
                           const std::vector<ManifestRow>& found);

// Media files directly inside a folder (by extension, ASCII case folded); 0 when it cannot be
// listed.
uint64_t count_media_files(const std::filesystem::path& folder_path);

}  // namespace tessary::download
