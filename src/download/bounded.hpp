#pragma once
// Bounded concurrency for the stages of a backup: a queue of jobs plus an active count, refilled
// as jobs complete. The jobs run on other threads; their results come back through one queue and
// are handed to the caller's thread, one at a time and in completion order, so whatever the
// caller counts or reports happens in one order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessary::download {

// Hands a job to another thread (the runtime's blocking pool in a run).
using Post = std::function<void(std::function<void()>)>;

// Runs job(0) .. job(count - 1), at most `limit` at a time, through `post`, and calls
// done(i, result) on the calling thread for every job as it completes. Returns when all have
// completed. `job` must not throw.
template <class R, class Job, class Done>
void drive_bounded(size_t count, size_t limit, const Post& post, const Job& job, Done&& done) {
  struct Completions {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<size_t, R>> items;
  };
  auto completions = std::make_shared<Completions>();

  size_t next = 0;
  size_t active = 0;
  auto start_next = [&] {
    size_t i = next++;
    ++active;
    // `job` outlives the posted work: this function only returns once every job has completed.
    post([completions, i, &job] {
      R result = job(i);
      {
        std::lock_guard lock(completions->mutex);
        completions->items.emplace_back(i, std::move(result));
      }
      completions->ready.notify_one();
    });
  };

  while (active < limit && next < count) start_next();
  while (active > 0) {
    std::optional<std::pair<size_t, R>> item;
    {
      std::unique_lock lock(completions->mutex);
      completions->ready.wait(lock, [&] { return !completions->items.empty(); });
      item.emplace(std::move(completions->items.front()));
      completions->items.pop_front();
    }
    --active;
    if (next < count) start_next();
    done(item->first, std::move(item->second));
  }
}

}  // namespace tessary::download
