#pragma once
// The checking stage of a chunk: gives each item its base name in listing order, then checks
// the items side by side on the blocking pool (resolve()), at most kStageLimit at once. An item
// already known to be on disk completes without a trip to the pool.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "download/bounded.hpp"
#include "download/plan.hpp"
#include "download/resolve.hpp"
#include "util/result.hpp"

namespace tessary::download {

struct CheckedItem {
  size_t index = 0;  // the item's place in the plan
  Result<ResolveOutcome> outcome;
};

class CheckStage {
 public:
  // Checks the plan's items [begin, end). `checked` is called on the calling thread as each
  // check completes; the outcomes come back in completion order.
  std::vector<CheckedItem> run(const Plan& plan, size_t begin, size_t end,
                               const ResolveContext& ctx, const Post& post,
                               const std::function<void()>& checked);

 private:
  // Album folder to the base names this run gave out and the photo each went to: a later item
  // of another album in the folder with the same base name gets a name of its own.
  std::map<std::string, std::map<std::string, std::string>> given_names_;
};

}  // namespace tessary::download
