#include "download/report.hpp"

#include <cstdint>
#include <map>

#include "download/naming.hpp"
#include "flickr/hosts.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tessary::download {
namespace {

// One language's texts, used exactly as written (trailing spaces and "…" included).
struct ReportTexts {
  const char* title;
  const char* when;
  const char* folder;
  const char* destination;
  const char* status;
  const char* cancelled;
  const char* backed_up;
  const char* items_unit;
  const char* not_backed_up;
  const char* failed;
  const char* owner_disabled;
  const char* failed_heading;
  const char* blocked_heading;
  const char* untitled;
  const char* more_prefix;
  const char* more_suffix;
  const char* count_separator;
  // The kinds of failure the report words itself: network, rate limit, disk full, not
  // writable, no downloadable size, refused by the media host, media host failure.
  const char* reasons[7];
};

constexpr ReportTexts kEnglish{
    "Tessary backup",
    "When",
    "Folder",
    "Destination",
    "Status",
    "cancelled",
    "Backed up",
    "item(s) on disk",
    "Not backed up",
    "failed",
    "owner disabled download",
    "Not backed up — failed",
    "Not backed up — owner disabled download",
    "Untitled",
    "  …and ",
    " more (see the manifest for the full list)",
    ", ",
    {"the connection failed", "Flickr limited the requests", "the disk is full",
     "the folder may not be written", "Flickr offers no downloadable size",
     "the media server refused the file", "the media server failed"},
};

constexpr ReportTexts kGerman{
    "Tessary-Backup",
    "Wann",
    "Ordner",
    "Ziel",
    "Status",
    "abgebrochen",
    "Gesichert",
    "Element(e) auf der Festplatte",
    "Nicht gesichert",
    "fehlgeschlagen",
    "Eigentümer hat Download deaktiviert",
    "Nicht gesichert — fehlgeschlagen",
    "Nicht gesichert — Eigentümer hat Download deaktiviert",
    "Ohne Titel",
    "  …und ",
    " weitere (vollständige Liste im Manifest)",
    ", ",
    {"die Verbindung ist fehlgeschlagen", "Flickr hat die Anfragen gedrosselt",
     "der Datenträger ist voll", "in den Ordner darf nicht geschrieben werden",
     "Flickr bietet keine herunterladbare Größe", "der Medienserver hat die Datei verweigert",
     "der Medienserver hat einen Fehler gemeldet"},
};

constexpr ReportTexts kJapanese{
    "Tessary バックアップ",
    "日時",
    "フォルダー",
    "保存先",
    "状態",
    "キャンセル",
    "バックアップ済み",
    "件（ディスク上）",
    "未バックアップ",
    "失敗",
    "所有者がダウンロードを無効化",
    "未バックアップ — 失敗",
    "未バックアップ — 所有者がダウンロードを無効化",
    "無題",
    "  …他 ",
    " 件（全リストはマニフェストを参照）",
    "、",
    {"接続に失敗しました", "Flickr にリクエストを制限されました", "ディスクがいっぱいです",
     "フォルダーに書き込めません", "Flickr にダウンロード可能なサイズがありません",
     "メディアサーバーがファイルを拒否しました", "メディアサーバーでエラーが発生しました"},
};

constexpr size_t kListedPerSection = 50;
constexpr const char* kThisRun = "this run";

void line(std::string& out, std::string_view label, std::string_view value) {
  out.append(label);
  out += ": ";
  out.append(value);
  out += '\n';
}

// A failure's kind in the report's words; nullptr for a kind the report does not word.
const char* reason_text(const ReportTexts& t, ErrorCode code) {
  switch (code) {
    case ErrorCode::kNetwork:
      return t.reasons[0];
    case ErrorCode::kRateLimited:
      return t.reasons[1];
    case ErrorCode::kDiskFull:
      return t.reasons[2];
    case ErrorCode::kNotWritable:
      return t.reasons[3];
    case ErrorCode::kNoSize:
      return t.reasons[4];
    case ErrorCode::kMediaRefused:
      return t.reasons[5];
    case ErrorCode::kMediaHost:
      return t.reasons[6];
    default:
      return nullptr;
  }
}

// One list section: heading with its count, the first 50 items, and an overflow line. A failed
// item ends in why: its kind in the report's language, the failure's own words in brackets.
void rpt_list(std::string& out, const ReportTexts& t, const char* heading,
              const std::vector<const RptEntry*>& items) {
  if (items.empty()) return;
  out += '\n';
  out += heading;
  out += " (" + std::to_string(items.size()) + "):\n";
  for (size_t i = 0; i < items.size() && i < kListedPerSection; ++i) {
    out += "  - ";
    out += items[i]->title.empty() ? std::string(t.untitled) : items[i]->title;
    out += " — ";
    out += items[i]->link;
    const char* kind = reason_text(t, items[i]->reason);
    const std::string& detail = items[i]->detail;
    if (kind != nullptr) {
      out += " — ";
      out += kind;
      if (!detail.empty()) out += " (" + detail + ")";
    } else if (!detail.empty()) {
      out += " — " + detail;
    }
    out += '\n';
  }
  if (items.size() > kListedPerSection) {
    out += t.more_prefix;
    out += std::to_string(items.size() - kListedPerSection);
    out += t.more_suffix;
    out += '\n';
  }
}

std::string format_report(const ReportTexts& t, std::string_view when, std::string_view destination,
                          const std::optional<std::string>& folder,
                          const std::vector<const RptEntry*>& entries, RunEnd end) {
  uint64_t saved = 0;
  std::vector<const RptEntry*> failed;
  std::vector<const RptEntry*> blocked;
  for (const RptEntry* e : entries) {
    switch (e->status) {
      case RptStatus::kDownloaded:
      case RptStatus::kAlreadyOnDisk:
        ++saved;
        break;
      case RptStatus::kFailed:
        failed.push_back(e);
        break;
      case RptStatus::kOwnerDisabled:
        blocked.push_back(e);
        break;
    }
  }
  std::string out;
  out += t.title;
  out += '\n';
  line(out, t.when, when);
  if (folder) {
    line(out, t.folder, *folder);
  } else {
    line(out, t.destination, destination);
  }
  if (end == RunEnd::kCancelled) line(out, t.status, t.cancelled);
  out += '\n';
  line(out, t.backed_up, std::to_string(saved) + " " + t.items_unit);
  if (!failed.empty() || !blocked.empty()) {
    line(out, t.not_backed_up,
         std::to_string(failed.size() + blocked.size()) + " — " + t.failed + " " +
             std::to_string(failed.size()) + t.count_separator + t.owner_disabled + " " +
             std::to_string(blocked.size()));
  }
  rpt_list(out, t, t.failed_heading, failed);
  rpt_list(out, t, t.blocked_heading, blocked);
  return out;
}

// The report of these entries, in English and, for "de" and "ja", in that language after it.
std::string render(std::string_view lang, std::string_view when, std::string_view destination,
                   const std::optional<std::string>& folder,
                   const std::vector<const RptEntry*>& entries, RunEnd end) {
  std::string out = format_report(kEnglish, when, destination, folder, entries, end);
  const ReportTexts* local = nullptr;
  if (lang == "de") local = &kGerman;
  if (lang == "ja") local = &kJapanese;
  if (local != nullptr) {
    out += '\n';
    for (int i = 0; i < 60; ++i) out += "—";
    out += "\n\n";
    out += format_report(*local, when, destination, folder, entries, end);
  }
  return out;
}

std::string when_text(const std::optional<std::string>& started_at) {
  return started_at && !started_at->empty() ? *started_at : std::string(kThisRun);
}

// Writes a report unless the file already holds exactly that text: a run without a stamp
// names its reports "latest", and rewriting an unchanged one costs a flush to the disk on
// common file systems (a file truncated and written again is flushed when it is closed).
Status write_report(const std::filesystem::path& path, const std::string& text) {
  if (auto before = files::read_whole(path, files::Links::kRefuse); before && *before == text)
    return {};
  return files::write_replace(path, text, files::Durability::kForReaders);
}

}  // namespace

std::string rpt_link(const std::string& photo_id, const std::optional<std::string>& source,
                     const std::optional<std::string>& owner_nsid, const std::string& user_nsid,
                     bool photo_selection) {
  if (source && !source->empty()) return *source;
  using flickr::hosts::site_url;
  if (owner_nsid) return site_url("/photos/" + *owner_nsid + "/" + photo_id);
  if (photo_selection) return site_url("/photo.gne?id=" + photo_id);
  return site_url("/photos/" + user_nsid + "/" + photo_id);
}

std::string report_stamp(const std::optional<std::string>& started_at) {
  std::string stamp = when_text(started_at);
  for (char& c : stamp) {
    if (c == ' ' || c == '/' || c == ':') c = '-';
  }
  return stamp == "this-run" ? "latest" : stamp;
}

std::string render_report(std::string_view lang, std::string_view when,
                          std::string_view destination, const std::optional<std::string>& folder,
                          const std::vector<RptEntry>& entries, RunEnd end) {
  std::vector<const RptEntry*> all;
  all.reserve(entries.size());
  for (const auto& e : entries) all.push_back(&e);
  return render(lang, when, destination, folder, all, end);
}

void write_reports(const std::filesystem::path& dest_dir,
                   const std::optional<std::string>& started_at, std::string_view lang,
                   const std::vector<RptEntry>& entries, RunEnd end) {
  if (entries.empty()) return;
  const std::string when = when_text(started_at);
  const std::string stamp = report_stamp(started_at);
  // std::map orders the folder names by their bytes, which is the order the reports are written.
  // The entries are grouped by reference: a re-check of a library has one for every item.
  std::map<std::string_view, std::vector<const RptEntry*>> by_folder;
  std::vector<const RptEntry*> all;
  all.reserve(entries.size());
  for (const auto& e : entries) {
    by_folder[e.folder].push_back(&e);
    all.push_back(&e);
  }
  const std::string destination = dest_dir.string();
  for (const auto& [name, list] : by_folder) {
    const std::string folder(name);
    auto text = render(lang, when, destination, folder, list, end);
    const auto path = folder_path(dest_dir, folder) / ("Tessary-report-" + stamp + ".txt");
    logu::if_failed(write_report(path, text), "report", "could not write " + path.string());
  }
  auto text = render(lang, when, destination, std::nullopt, all, end);
  const auto path = dest_dir / ("Tessary-backup-" + stamp + ".txt");
  logu::if_failed(write_report(path, text), "report", "could not write " + path.string());
}

}  // namespace tessary::download
