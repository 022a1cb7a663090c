#include "download/verify.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "download/fingerprint.hpp"
#include "download/naming.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tessary::download {
namespace fs = std::filesystem;

std::string_view state_name(FileState state) {
  switch (state) {
    case FileState::kWhole:
      return "whole";
    case FileState::kChanged:
      return "changed";
    case FileState::kMissing:
      return "missing";
    case FileState::kUnreadable:
      return "unreadable";
    case FileState::kUnverifiable:
      return "unverifiable";
    case FileState::kUnnamed:
      return "unnamed";
  }
  return "unknown";
}

std::string_view record_name(FolderRecord record) {
  switch (record) {
    case FolderRecord::kManifest:
      return "manifest";
    case FolderRecord::kNone:
      return "no_manifest";
    case FolderRecord::kUnreadable:
      return "unreadable_manifest";
  }
  return "unknown";
}

bool VerifyResult::damaged() const {
  if (count(FileState::kChanged) + count(FileState::kMissing) + count(FileState::kUnreadable) > 0)
    return true;
  return std::any_of(folders.begin(), folders.end(),
                     [](const FolderCheck& f) { return f.record == FolderRecord::kUnreadable; });
}

unsigned default_verify_jobs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 4;
  // The block device's queue says whether it spins; a partition keeps it one level up.
  const fs::path dev =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const fs::path& queue :
       {dev / "queue" / "rotational", dev / ".." / "queue" / "rotational"}) {
    std::ifstream in(queue);
    char c = 0;
    if (in >> c) return c == '1' ? 1 : 4;
  }
  return 4;
}

namespace {

bool cancelled(const VerifyOptions& o) {
  return o.cancel != nullptr && o.cancel->load(std::memory_order_relaxed);
}

// One file a manifest names.
struct Job {
  size_t folder = 0;
  std::string photo_id;
  std::string file;
  std::optional<std::string> expected;
  std::optional<std::string> version;
  // Filled by the check.
  FileState state = FileState::kWhole;
  std::string detail = std::string();
  std::optional<std::string> found = std::nullopt;  // the fingerprint read, for a row that had none
  uint64_t bytes = 0;
};

struct Folder {
  std::string name;
  fs::path path;
  FolderRecord record = FolderRecord::kManifest;
  size_t begin = 0, end = 0;  // its jobs
  std::vector<std::string> unnamed;
  std::atomic<size_t> remaining{0};
};

// Media files directly inside a folder, sorted.
std::vector<std::string> media_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (is_media_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The folders to check: the destination's own when it has a record, and its subfolders.
std::vector<std::pair<std::string, fs::path>> folders_of(const fs::path& dest,
                                                         const VerifyOptions& o) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (o.only) {
    for (const auto& name : *o.only) out.emplace_back(name, folder_path(dest, name));
    return out;
  }
  if (name_exists(dest / kManifestFileName) || name_exists(dest / kJournalFileName))
    out.emplace_back("", dest);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dest, ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code kind;
    if (!e.is_directory(kind) || e.is_symlink(kind)) continue;
    out.emplace_back(name, e.path());
  }
  std::sort(out.begin() + (out.empty() || !out.front().first.empty() ? 0 : 1), out.end());
  return out;
}

void check(Job& job, const fs::path& dir, std::string& buffer) {
  if (!is_plain_name(job.file)) {
    job.state = FileState::kMissing;
    return;
  }
  auto sha = fingerprint_file(dir / job.file, buffer);
  if (!sha) {
    // No file there, or a link planted at its name: it is not the saved file.
    const bool gone = !name_exists(dir / job.file);
    job.state = gone ? FileState::kMissing : FileState::kUnreadable;
    if (!gone) job.detail = sha.error();
    return;
  }
  struct stat st {};
  if (::lstat((dir / job.file).c_str(), &st) == 0) job.bytes = static_cast<uint64_t>(st.st_size);
  if (!job.expected) {
    job.state = FileState::kUnverifiable;
    job.found = std::move(sha).value();
  } else {
    job.state = *sha == *job.expected ? FileState::kWhole : FileState::kChanged;
  }
}

}  // namespace

VerifyResult verify_archive(const fs::path& dest, const VerifyOptions& options) {
  VerifyResult result;
  // Every folder's jobs, contiguous, in the folders' order.
  std::vector<std::pair<std::string, fs::path>> names = folders_of(dest, options);
  std::vector<std::unique_ptr<Folder>> folders;
  std::vector<Job> jobs;
  for (auto& [name, path] : names) {
    auto f = std::make_unique<Folder>();
    f->name = name;
    f->path = path;
    const bool has_manifest = name_exists(path / kManifestFileName);
    std::vector<std::string> on_disk = media_names(path);
    Manifest m;
    if (has_manifest) {
      auto text = files::read_whole(path / kManifestFileName, files::Links::kRefuse);
      if (!text || !parse_manifest(*text)) f->record = FolderRecord::kUnreadable;
    } else if (!name_exists(path / kJournalFileName)) {
      if (on_disk.empty()) continue;  // not an album folder: nothing to say of it
      f->record = FolderRecord::kNone;
    }
    if (f->record == FolderRecord::kManifest) m = load_manifest(path);
    std::set<std::string> named;
    f->begin = jobs.size();
    for (const auto& [id, entry] : m.photos) {
      named.insert(entry.file);
      jobs.push_back(Job{folders.size(), id, entry.file, entry.sha256, entry.version});
    }
    f->end = jobs.size();
    f->remaining = f->end - f->begin;
    for (auto& name_on_disk : on_disk)
      if (named.count(name_on_disk) == 0) f->unnamed.push_back(std::move(name_on_disk));
    folders.push_back(std::move(f));
  }

  VerifyProgress progress{0, jobs.size(), 0};
  std::mutex progress_mutex;
  std::atomic<uint64_t> checked{0}, bytes{0}, recorded{0};
  const uint64_t every = std::max<uint64_t>(1, jobs.size() / 500);
  // `done`: the count a worker just reached, so that each multiple of `every` is reported once.
  auto report = [&](uint64_t done, bool last) {
    // About five hundred calls in all, whatever the size of the archive; every file of a small one.
    if (!options.progress || (!last && done % every != 0)) return;
    std::lock_guard lock(progress_mutex);
    progress.checked = checked.load();
    progress.bytes = bytes.load();
    options.progress(progress);
  };

  // The last job of a folder records the fingerprints its rows lacked, unless the check was cut
  // short (what a cancelled check has not finished stays as it was).
  auto folder_done = [&](Folder& f) {
    if (!options.record || cancelled(options) || f.record != FolderRecord::kManifest) return;
    std::vector<ManifestRow> found;
    for (size_t i = f.begin; i < f.end; ++i)
      if (jobs[i].found)
        found.push_back({jobs[i].photo_id, jobs[i].file, jobs[i].version, jobs[i].found});
    if (found.empty()) return;
    auto st = record_fingerprints(f.path, found);
    logu::if_failed(st, "verify", "could not record fingerprints in " + f.path.string());
    if (st) recorded += found.size();
  };

  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&] {
    std::string buffer;
    for (;;) {
      if (cancelled(options)) {
        stopped = true;
        return;
      }
      const size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      Job& job = jobs[i];
      Folder& f = *folders[job.folder];
      check(job, f.path, buffer);
      bytes += job.bytes;
      report(++checked, false);
      if (f.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) folder_done(f);
    }
  };
  const unsigned wanted = options.jobs != 0 ? options.jobs : default_verify_jobs(dest);
  const size_t n = std::min<size_t>(std::max(1u, wanted), std::max<size_t>(jobs.size(), 1));
  std::vector<std::thread> threads;
  for (size_t t = 1; t < n; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  // A folder whose manifest names nothing has no last job.
  for (auto& f : folders)
    if (f->begin == f->end) folder_done(*f);
  report(checked.load(), true);

  result.cancelled = stopped.load() || cancelled(options);
  result.bytes = bytes.load();
  result.recorded = recorded.load();
  for (auto& f : folders) {
    FolderCheck fc;
    fc.folder = f->name;
    fc.record = f->record;
    for (size_t i = f->begin; i < f->end; ++i) {
      const Job& job = jobs[i];
      // A check cut short says nothing of the files it did not reach.
      if (result.cancelled && i >= next.load()) continue;
      ++fc.counts[static_cast<size_t>(job.state)];
      if (job.state != FileState::kWhole)
        result.findings.push_back(
            {f->name, job.file, job.photo_id, job.state, job.detail, job.version});
    }
    for (const auto& name : f->unnamed) {
      ++fc.counts[static_cast<size_t>(FileState::kUnnamed)];
      result.findings.push_back({f->name, name, "", FileState::kUnnamed, "", std::nullopt});
    }
    for (size_t s = 0; s < kFileStates; ++s) result.counts[s] += fc.counts[s];
    result.folders.push_back(std::move(fc));
  }
  return result;
}

}  // namespace tessary::download
