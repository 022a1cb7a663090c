/*
 * Checks an archive against its manifests, optionally repairs it, and presents the result as a
 * text report, JSON or terminal lines. run_verify_command settles the destination and output
 * style, then hands over to check_archive, which holds the backup lock during the first check. A
 * repair gives that lock up, since the backup run takes it itself, and merges a second check of
 * the damaged folders into the first result. VerifyOutcome carries everything from there to the
 * printers, including a repair error that did not prevent a report.
 */
#include "app/verify_command.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "app/backup.hpp"
#include "download/naming.hpp"
#include "download/run.hpp"
#include "platform/file_lock.hpp"
#include "util/files.hpp"

namespace tessary::app {
namespace {

namespace fs = std::filesystem;
using download::FileState;

// The order here is the order of the JSON keys and of the words in the text. A state left out
// would still be counted but would show in neither.
constexpr FileState kStates[] = {FileState::kWhole,        FileState::kChanged,
                                 FileState::kMissing,      FileState::kUnreadable,
                                 FileState::kUnverifiable, FileState::kUnnamed};

// Prints the reason on the error stream and answers the exit status it ends with.
VerifyExit exit_with(std::FILE* err, VerifyExit code, const std::string& text) {
  std::fprintf(err, "tessary verify: %s\n", text.c_str());
  std::fflush(err);
  return code;
}

// The buffer holds 31 characters and a terminator; the longest format used here, date and time
// with separators, gives 19. A format that does not fit leaves the buffer's contents undefined, so
// a longer one needs a larger buffer.
std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// Zero counts are written too, so a reader finds the same keys in each object, unlike counts_text,
// which drops them.
OrderedJson counts_json(const uint64_t (&counts)[download::kFileStates]) {
  OrderedJson j = OrderedJson::object();
  for (FileState s : kStates)
    j[std::string(download::state_name(s))] = counts[static_cast<size_t>(s)];
  return j;
}

// "12480 whole, 3 changed, 1 missing": the kinds that were found, whole always.
std::string counts_text(const uint64_t (&counts)[download::kFileStates]) {
  std::string text;
  for (FileState s : kStates) {
    const uint64_t n = counts[static_cast<size_t>(s)];
    // Keeping "whole" even at zero means the text is never empty: no whole files and two missing
    // ones give "0 whole, 2 missing".
    if (n == 0 && s != FileState::kWhole) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + std::string(download::state_name(s));
  }
  return text;
}

std::string folder_label(const std::string& folder) {
  return folder.empty() ? std::string("(the destination itself)") : folder;
}

// The folders a check found damaged.
std::set<std::string> damaged_folders(const download::VerifyResult& r) {
  std::set<std::string> folders;
  // Unverifiable and unnamed findings do not make a folder damaged, so they cause no download. The
  // set names a folder once however many of its files are hurt.
  for (const auto& f : r.findings)
    if (f.state == FileState::kChanged || f.state == FileState::kMissing ||
        f.state == FileState::kUnreadable)
      folders.insert(f.folder);
  return folders;
}

// Puts the check of some folders in place of theirs in `whole`.
void take_recheck(download::VerifyResult& whole, download::VerifyResult again) {
  // Indexed by folder name so that folders outside the second check keep their first result and
  // their place in the list.
  std::map<std::string, download::FolderCheck> fresh;
  for (auto& f : again.folders) fresh[f.folder] = std::move(f);
  for (auto& f : whole.folders)
    if (auto it = fresh.find(f.folder); it != fresh.end()) f = it->second;
  // Old findings of a rechecked folder are dropped even when the second check found nothing there;
  // that is how a repaired file leaves the list.
  std::vector<download::Finding> findings;
  for (auto& f : whole.findings)
    if (fresh.count(f.folder) == 0) findings.push_back(std::move(f));
  for (auto& f : again.findings) findings.push_back(std::move(f));
  // The new findings were appended at the end, so sorting brings folders back into order; a stable
  // sort keeps the order of findings within a folder.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const auto& x, const auto& y) { return x.folder < y.folder; });
  whole.findings = std::move(findings);
  // Totals are summed anew from the folders rather than adjusted. With A at 90 whole and 10
  // missing and B at 50 whole, a recheck that finds A at 100 whole gives 150 whole and 0 missing.
  for (auto& c : whole.counts) c = 0;
  for (const auto& f : whole.folders)
    for (size_t s = 0; s < download::kFileStates; ++s) whole.counts[s] += f.counts[s];
  // Bytes and recorded fingerprints measure work done, so both checks add up, while the counts
  // above describe only the final state.
  whole.bytes += again.bytes;
  whole.recorded += again.recorded;
  // A cancelled first check never reaches a repair, so the second check's flag alone decides.
  whole.cancelled = again.cancelled;
}

// Keeps the changed files aside and fetches what the damaged folders lack through a run of the
// last plan's albums that fill them, then checks those folders again.
Status repair_archive(App& a, const fs::path& dest, VerifyOutcome& out) {
  auto plan = load_last_plan(a.config);
  if (!plan) return err("cannot repair: " + plan.error());
  auto session = a.session->fill_if_empty([&a] { return keychain::load(a.credentials); });
  if (!session)
    return err(ErrorCode::kReauth, "not signed in: open Tessary and sign in to Flickr to repair");
  const std::set<std::string> folders = damaged_folders(out.result);

  // The plan is edited as a private copy: destination, start time and albums change for this run
  // only.
  download::DownloadRequest req = std::move(plan).value();
  req.dest_dir = dest.string();
  req.open_when_done = false;
  req.started_at = local_time("%Y-%m-%d %H:%M:%S");
  // The folders are named as the run names them, so that only the albums that fill a damaged
  // folder are listed again.
  const std::string owner = req.owner_name ? *req.owner_name : session->username;
  // A plan without single photos is a plan of albums and can be trimmed to the damaged folders. A
  // plan with photos fills the one folder named without an album title, so it is either run as it
  // is or refused.
  if (req.photos.empty()) {
    std::erase_if(req.albums, [&](const download::DownloadAlbum& album) {
      return folders.count(download::album_folder(owner, album.title)) == 0;
    });
    if (req.albums.empty())
      return err("cannot repair: no album of the last backup fills the damaged folders");
  } else if (folders.count(download::album_folder(owner, std::nullopt)) == 0) {
    return err("cannot repair: the last backup does not fill the damaged folders");
  }

  // A changed file is the person's: it stays, beside the name the run saves the original under.
  const std::string day = local_time("%Y%m%d");
  // The refusals above come before the first rename, so a repair that cannot start moves nothing.
  // Missing files are skipped, having nothing to keep. If a rename fails midway, the copies
  // already moved stay moved and are listed in out.kept.
  for (const auto& f : out.result.findings) {
    if (f.state != FileState::kChanged && f.state != FileState::kUnreadable) continue;
    auto kept = keep_changed_copy(download::folder_path(dest, f.folder) / f.file, day);
    if (!kept) return err("cannot keep " + f.file + " aside: " + kept.error());
    out.kept.push_back(*kept);
  }
  a.cancel->store(false);
  // The trimmed request must not become the last plan, or later automatic backups would cover only
  // the albums repaired here. If the run fails, out.result remains that of the first check and
  // repaired stays false.
  if (auto ran = run_one_backup(a, req, *session, /*as_plan=*/false); !ran) return ran;
  out.repaired = true;
  take_recheck(out.result, download::verify_archive(dest, {.cancel = a.cancel.get(),
                                                           .only = std::vector<std::string>(
                                                               folders.begin(), folders.end())}));
  return {};
}

}  // namespace

// Only the check itself goes in here; verify_outcome_json adds the report path and what the repair
// did. A finding has "detail" only when there is some text for it.
OrderedJson verify_summary(const download::VerifyResult& r) {
  OrderedJson folders = OrderedJson::array();
  for (const auto& f : r.folders) {
    OrderedJson j = OrderedJson::object();
    j["folder"] = f.folder;
    j["record"] = std::string(download::record_name(f.record));
    j["counts"] = counts_json(f.counts);
    folders.push_back(std::move(j));
  }
  OrderedJson findings = OrderedJson::array();
  for (const auto& f : r.findings) {
    OrderedJson j = OrderedJson::object();
    j["folder"] = f.folder;
    j["file"] = f.file;
    j["photo_id"] = f.photo_id;
    j["state"] = std::string(download::state_name(f.state));
    if (!f.detail.empty()) j["detail"] = f.detail;
    findings.push_back(std::move(j));
  }
  OrderedJson j = OrderedJson::object();
  j["done"] = true;
  j["cancelled"] = r.cancelled;
  j["damaged"] = r.damaged();
  j["totals"] = counts_json(r.counts);
  j["bytes"] = r.bytes;
  j["recorded"] = r.recorded;
  j["folders"] = std::move(folders);
  j["findings"] = std::move(findings);
  return j;
}

fs::path verify_report_path(const fs::path& dest, const std::string& stamp) {
  return dest / ("Tessary-verify-" + stamp + ".txt");
}

std::string verify_report_text(const download::VerifyResult& r, const fs::path& dest) {
  std::string text = "Tessary check of " + dest.string() + "\n\n";
  if (r.cancelled) text += "The check was cut short: only the files it reached are counted.\n\n";
  text += "In all: " + counts_text(r.counts) + ".\n";
  if (r.recorded > 0)
    text += std::to_string(r.recorded) + " fingerprint(s) recorded for files that had none.\n";
  text += "\nFolders:\n";
  for (const auto& f : r.folders) {
    text += "  " + folder_label(f.folder) + ": " + counts_text(f.counts);
    if (f.record == download::FolderRecord::kNone) text += " (no manifest)";
    if (f.record == download::FolderRecord::kUnreadable) text += " (the manifest cannot be read)";
    text += "\n";
  }
  bool header = false;
  for (const auto& f : r.findings) {
    // Unverifiable files are left to the counts, as nothing shows them to be damaged. The heading
    // waits for the first finding that is listed, so a report with only unverifiable ones has no
    // empty section.
    if (f.state == FileState::kUnverifiable) continue;
    if (!header) {
      text += "\nFiles that are not whole:\n";
      header = true;
    }
    text += "  " + std::string(download::state_name(f.state)) + ": " +
            (fs::path(f.folder) / f.file).string();
    if (!f.photo_id.empty()) text += " (photo " + f.photo_id + ")";
    if (!f.detail.empty()) text += ": " + f.detail;
    text += "\n";
  }
  return text;
}

Result<fs::path> keep_changed_copy(const fs::path& file, const std::string& yyyymmdd) {
  const std::string base = file.filename().string() + ".changed-" + yyyymmdd;
  // The first try has no number and the following ones run from "-2" to "-999". For photo.jpg with
  // one copy already kept that day, the first name is taken and the file becomes
  // photo.jpg.changed-YYYYMMDD-2.
  for (int n = 1; n < 1000; ++n) {
    const fs::path target = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // RENAME_NOREPLACE: an earlier copy of the same name is never overwritten, whatever raced.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    // Only a taken name is worth another number. Any other error, such as a file that is gone,
    // would repeat for each name and is returned at once.
    if (errno != EEXIST) return files::errno_error(errno);
  }
  return err("too many kept copies beside " + file.string());
}

VerifyOutcome check_archive(App& a, const fs::path& dest, bool repair,
                            const std::function<void(const download::VerifyProgress&)>& progress) {
  VerifyOutcome out;
  // Taken before the check starts, so the report's name tells when a long check began, not when it
  // ended.
  const std::string stamp = local_time("%Y-%m-%d-%H-%M-%S");
  std::optional<platform::FileLock> held;
  {
    auto path = a.config.file(kBackupLockFile);
    if (!path) {
      out.exit = VerifyExit::kBadArguments;
      out.error = path.error();
      return out;
    }
    // Fingerprints are recorded into manifests a backup would be rewriting: one at a time.
    auto lock = platform::FileLock::try_take(*path);
    // Two different failures share kBusy: the outer result fails when the lock could not be tried
    // at all, the inner one is empty when somebody else holds it. Only the message tells them
    // apart.
    if (!lock || !lock->has_value()) {
      out.exit = VerifyExit::kBusy;
      out.error = lock ? kBusyText : "could not take the backup lock: " + lock.error();
      return out;
    }
    held = std::move(**lock);
  }
  // The flag belongs to the App and may still be set from an earlier cancelled job, which would
  // cut this check short.
  a.cancel->store(false);
  download::VerifyOptions vo{.cancel = a.cancel.get(), .progress = progress};
  out.result = download::verify_archive(dest, vo);

  // A check cut short is not repaired, because its list of damaged folders may be incomplete.
  if (repair && out.result.damaged() && !out.result.cancelled) {
    held.reset();  // the repair's run takes the lock itself
    if (auto st = repair_archive(a, dest, out); !st) {
      out.error = st.error();
      if (st.code() == ErrorCode::kBusy) out.exit = VerifyExit::kBusy;
      if (st.code() == ErrorCode::kReauth) out.exit = VerifyExit::kSignIn;
      // Busy and sign-in end here without a report, so their exit status survives. Other repair
      // errors go on: the report is written with the error at its end, and the status is set from
      // the result below.
      if (out.exit == VerifyExit::kBusy || out.exit == VerifyExit::kSignIn) return out;
    }
  }

  const fs::path report = verify_report_path(dest, stamp);
  std::string text = verify_report_text(out.result, dest);
  if (out.repaired) {
    text +=
        "\nRepaired: the damaged files were fetched again; the counts above are of the check "
        "after it.\n";
    for (const auto& k : out.kept) text += "  changed copy kept as " + k.string() + "\n";
  }
  if (!out.error.empty()) text += "\n" + out.error + "\n";
  // A report that cannot be written, for instance in a read-only folder, does not fail the check;
  // out.report just stays empty and the JSON says null.
  if (files::write_replace(report, text, files::Durability::kForReaders)) out.report = report;
  // The result decides, not the error text. One missing file and a failed repair give kDamaged
  // with an error; a repair after which nothing is damaged gives kWhole.
  out.exit =
      out.result.damaged() || out.result.cancelled ? VerifyExit::kDamaged : VerifyExit::kWhole;
  return out;
}

OrderedJson verify_outcome_json(const VerifyOutcome& out) {
  OrderedJson j = verify_summary(out.result);
  j["report"] = out.report ? OrderedJson(out.report->string()) : OrderedJson(nullptr);
  j["repaired"] = out.repaired;
  OrderedJson kept = OrderedJson::array();
  for (const auto& k : out.kept) kept.push_back(k.string());
  j["kept"] = std::move(kept);
  j["error"] = out.error.empty() ? OrderedJson(nullptr) : OrderedJson(out.error);
  return j;
}

VerifyExit run_verify_command(App& a, const VerifyCommandOptions& options, ProgressStyle style,
                              std::FILE* out, std::FILE* err) {
  fs::path dest;
  if (options.dest) {
    std::error_code ec;
    // A relative --dest is resolved against the working directory, so the report and messages show
    // a full path.
    dest = fs::absolute(*options.dest, ec);
    if (ec) return exit_with(err, VerifyExit::kBadArguments, *options.dest + ": " + ec.message());
  } else {
    auto plan = load_last_plan(a.config);
    if (!plan)
      return exit_with(err, VerifyExit::kBadArguments, plan.error() + " (or give --dest DIR)");
    dest = plan->dest_dir;
  }
  dest = dest.lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(dest, ec))
    return exit_with(err, VerifyExit::kBadArguments, dest.string() + ": not a folder");

  // Keeps a progress line or bar in one piece should the callback come from more than one thread.
  // The remaining style prints nothing until the check is over.
  std::mutex mutex;
  const auto started = std::chrono::steady_clock::now();
  auto progress = [&](const download::VerifyProgress& p) {
    std::lock_guard lock(mutex);
    if (style == ProgressStyle::kJson) {
      OrderedJson j = OrderedJson::object();
      j["checked"] = p.checked;
      j["total"] = p.total;
      j["bytes"] = p.bytes;
      j["done"] = false;
      std::fputs((jsonu::dump_compact(j) + "\n").c_str(), out);
      std::fflush(out);
    } else if (style == ProgressStyle::kBar) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      draw_bar(out, bar_frame(p.checked, p.total, seconds, p.checked, "files"), false);
    }
  };
  VerifyOutcome outcome = check_archive(a, dest, options.repair, progress);
  // The bar is drawn without ending its line, so the summary or an error needs a fresh one.
  if (style == ProgressStyle::kBar) std::fputc('\n', out);
  // Only outcomes without a usable result stop here. With kWhole or kDamaged the summary is
  // printed first and the error follows it.
  if (!outcome.error.empty() && outcome.exit != VerifyExit::kWhole &&
      outcome.exit != VerifyExit::kDamaged)
    return exit_with(err, outcome.exit, outcome.error);

  const download::VerifyResult& r = outcome.result;
  if (style == ProgressStyle::kJson) {
    OrderedJson j = verify_outcome_json(outcome);
    // The last JSON line has "done" true where the progress lines have it false, which is how a
    // reader tells the result from progress.
    std::fputs((jsonu::dump_compact(j) + "\n").c_str(), out);
  } else {
    for (const auto& f : r.folders) {
      std::string line = folder_label(f.folder) + ": " + counts_text(f.counts);
      if (f.record == download::FolderRecord::kNone) line += " (no manifest)";
      if (f.record == download::FolderRecord::kUnreadable) line += " (the manifest cannot be read)";
      std::fputs((line + "\n").c_str(), out);
    }
    std::string total =
        (r.cancelled ? "Check cut short: " : "Checked: ") + counts_text(r.counts) + ".";
    if (outcome.repaired)
      total += " (after the repair; " + std::to_string(outcome.kept.size()) +
               " changed file(s) kept aside as NAME.changed-DATE)";
    if (outcome.report) total += " Report: " + outcome.report->string();
    std::fputs((total + "\n").c_str(), out);
  }
  std::fflush(out);
  // The status is already in outcome.exit, so only the printing matters here.
  if (!outcome.error.empty()) exit_with(err, outcome.exit, outcome.error);
  return outcome.exit;
}

}  // namespace tessary::app
