#include "download/pending_job.hpp"

#include "util/files.hpp"
#include "util/log.hpp"

namespace tessary::download {

void save_job(const platform::ConfigDir& config, const DownloadRequest& request) {
  auto path = config.file(kPendingJobFile);
  if (!path) return;
  // Through a temporary file and a rename, so that a crash mid-write never leaves a damaged job.
  logu::if_failed(files::write_replace(*path, jsonu::dump_compact(write_request(request)),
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
  auto text = files::read_whole(*path);
  if (!text) return std::nullopt;
  auto json = jsonu::parse(*text);
  if (!json) return std::nullopt;
  auto request = read_request(*json);
  if (!request) return std::nullopt;
  return std::move(request).value();
}

}  // namespace tessary::download
