#pragma once
// Bounded concurrency for the stages of a backup: a queue of jobs and a fixed number of places,
// refilled as jobs complete. The jobs run on other threads; their results come back through one
// queue and are handed to the caller's thread, one at a time and in completion order, so
// whatever the caller counts or reports happens in one order.

#include <algorithm>
#include <atomic>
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
//
// Each of the `limit` posted workers takes the next job as soon as its own one completes, so a
// free place is refilled at once, without waiting for the calling thread to be scheduled; the
// calling thread only consumes the completions.
template <class R, class Job, class Done>
void drive_bounded(size_t count, size_t limit, const Post& post, const Job& job, Done&& done) {
  struct Shared {
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<size_t, R>> completions;
  };
  auto shared = std::make_shared<Shared>();

  const size_t workers = std::min(limit, count);
  for (size_t w = 0; w < workers; ++w) {
    // `job` outlives every call of it: this function returns only after the last completion,
    // and a worker that finds no job left does not touch it again.
    post([shared, count, &job] {
      for (size_t i = shared->next.fetch_add(1); i < count; i = shared->next.fetch_add(1)) {
        R result = job(i);
        {
          std::lock_guard lock(shared->mutex);
          shared->completions.emplace_back(i, std::move(result));
        }
        shared->ready.notify_one();
      }
    });
  }

  for (size_t received = 0; received < count; ++received) {
    std::optional<std::pair<size_t, R>> item;
    {
      std::unique_lock lock(shared->mutex);
      shared->ready.wait(lock, [&] { return !shared->completions.empty(); });
      item.emplace(std::move(shared->completions.front()));
      shared->completions.pop_front();
    }
    done(item->first, std::move(item->second));
  }
}

}  // namespace tessary::download
