#include "download/check_stage.hpp"

#include "download/naming.hpp"

namespace tessary::download {

std::vector<CheckedItem> CheckStage::run(const Plan& plan, size_t begin, size_t end,
                                         const ResolveContext& ctx, const Post& post,
                                         const std::function<void()>& checked) {
  const size_t n = end - begin;
  // Base names are given out in listing order, before the checks run side by side.
  std::vector<char> name_taken(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const PlannedItem& item = plan[begin + i];
    if (item.unnamed) continue;
    const Task& t = item.task;
    auto [given, fresh] = given_names_[t.folder].try_emplace(base_name(t.index, t.title), t.id);
    name_taken[i] = !fresh && given->second != t.id;
  }

  std::vector<CheckedItem> outcomes;
  outcomes.reserve(n);
  auto done = [&](size_t i, Result<ResolveOutcome> outcome) {
    checked();
    outcomes.push_back(CheckedItem{begin + i, std::move(outcome)});
  };
  // An item of an album taken as it was has had its file found already (the album is whole):
  // its check would only find it again.
  std::vector<size_t> to_check;
  to_check.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (plan[begin + i].known_on_disk)
      done(i, ResolveOutcome{AlreadyOnDisk{}});
    else
      to_check.push_back(i);
  }
  drive_bounded<Result<ResolveOutcome>>(
      to_check.size(), kStageLimit, post,
      [&](size_t k) {
        const size_t i = to_check[k];
        return resolve(plan[begin + i].task, ctx, name_taken[i] != 0);
      },
      [&](size_t k, Result<ResolveOutcome> outcome) { done(to_check[k], std::move(outcome)); });
  return outcomes;
}

}  // namespace tessary::download
