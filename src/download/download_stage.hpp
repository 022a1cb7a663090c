#pragma once
// The download stage of a chunk: the items its checks found ready are fetched side by side on
// the blocking pool, at most kStageLimit requests at once, and renamed into place.

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "download/bounded.hpp"
#include "download/resolve.hpp"
#include "download/stream.hpp"
#include "platform/http.hpp"
#include "platform/sleeper.hpp"

namespace tessary::download {

// Downloads the items; `done` receives each item's place in `ready` and its result on the
// calling thread as it completes. The request and the body hold one of the places; the flush to
// the disk and the rename do not, so a slow disk does not hold back the next request.
void download_stage(const std::vector<Resolved>& ready, platform::HttpClient& http,
                    const std::atomic<bool>& cancel, platform::Sleeper& sleeper, const Post& post,
                    const std::function<void(size_t, DlResult)>& done);

}  // namespace tessary::download
