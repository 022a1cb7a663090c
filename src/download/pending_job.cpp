#include "download/pending_job.hpp"

#include "util/log.hpp"
#include "util/saved.hpp"

namespace tessary::download {

void save_job(const platform::ConfigDir& config, const DownloadRequest& request) {
  auto path = config.file(kPendingJobFile);
  if (!path) return;
  // Through a temporary file and a rename, so that a crash mid-write never leaves a damaged job.
  logu::if_failed(saved::write(*path, write_request(request), saved::Layout::kCompact,
                               files::Durability::kForReaders),
                  "pending job", "could not write " + path->string());
}

void clear_job(const platform::ConfigDir& config) {
  auto path = config.file(kPendingJobFile);
  if (!path) return;
  logu::if_failed(files::remove_file(*path), "pending job", "could not remove " + path->string());
}

std::optional<DownloadRequest> load_job(const platform::ConfigDir& config) {
  auto path = config.file(kPendingJobFile);
  if (!path) return std::nullopt;
  return saved::read<DownloadRequest>(*path, read_request).or_nothing();
}

}  // namespace tessary::download
