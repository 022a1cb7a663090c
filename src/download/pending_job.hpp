#pragma once
// The pending job: the request of the latest run that has not finished, offered for resumption.

#include <optional>

#include "download/records.hpp"
#include "platform/paths.hpp"

namespace tessary::download {

inline constexpr const char* kPendingJobFile = "pending_job.json";

// Writes the request compactly, replacing any earlier job. A failure leaves a line on standard
// error and nothing more: a job that cannot be saved only means no resume offer after an
// interruption.
void save_job(const platform::ConfigDir& config, const DownloadRequest& request);
// Removes the file; a missing file is no failure, any other leaves a line on standard error.
void clear_job(const platform::ConfigDir& config);
// The stored request, or nothing when there is none or it cannot be read.
std::optional<DownloadRequest> load_job(const platform::ConfigDir& config);

}  // namespace tessary::download
