#pragma once
// Bounded concurrency for the stages of a backup: a queue of jobs and a fixed number of places,
// refilled as jobs complete. The jobs run on other threads; their results come back through one
// queue and are handed to the caller's thread, one at a time and in completion order, so
// whatever the caller counts or reports happens in one order.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tessary::download {

// How many jobs of one stage of a run (listing pages, folder reads, checks, downloads) run at
// once.
inline constexpr size_t kStageLimit = 4;

// Hands a job to another thread (the runtime's blocking pool in a run).
using Post = std::function<void(std::function<void()>)>;

// Runs job(0) .. job(count - 1), at most `limit` at a time, through `post`, and calls
// done(i, result) on the calling thread for every job as it completes. Returns when all have
// completed. Neither `job` nor `finish` may throw.
//
// A job answers either its result R or a Rest: work still to do that needs no place, such as
// flushing a downloaded file. finish(i, rest) then runs on a thread of its own through `post`
// while the job's place already goes to the next job, and its R is the job's result.
//
// Each of the `limit` posted workers takes the next job as soon as its own one completes, so a
// free place is refilled at once, without waiting for the calling thread to be scheduled; the
// calling thread only consumes the completions.
template <class R, class Rest, class Job, class Finish, class Done>
void drive_bounded_then(size_t count, size_t limit, const Post& post, const Job& job,
                        const Finish& finish, Done&& done) {
  struct Shared {
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<size_t, R>> completions;

    void complete(size_t i, R result) {
      {
        std::lock_guard lock(mutex);
        completions.emplace_back(i, std::move(result));
      }
      ready.notify_one();
    }
  };
  auto shared = std::make_shared<Shared>();

  const size_t workers = std::min(limit, count);
  for (size_t w = 0; w < workers; ++w) {
    // `job` and `finish` outlive every call of them: this function returns only after the last
    // completion, and nothing touches them after handing over its completion. `post` is copied:
    // a worker may still be inside it when the last completion has been handed over.
    post([shared, count, &job, &finish, post] {
      for (size_t i = shared->next.fetch_add(1); i < count; i = shared->next.fetch_add(1)) {
        std::variant<R, Rest> outcome = job(i);
        if (auto* result = std::get_if<R>(&outcome)) {
          shared->complete(i, std::move(*result));
          continue;
        }
        // A posted task must be copyable, so the rest travels in a shared box.
        auto rest = std::make_shared<Rest>(std::get<Rest>(std::move(outcome)));
        post([shared, i, rest, &finish] { shared->complete(i, finish(i, std::move(*rest))); });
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

// drive_bounded_then for jobs that are whole in themselves.
template <class R, class Job, class Done>
void drive_bounded(size_t count, size_t limit, const Post& post, const Job& job, Done&& done) {
  struct Never {};
  drive_bounded_then<R, Never>(
      count, limit, post, [&job](size_t i) { return std::variant<R, Never>(job(i)); },
      [](size_t, Never) -> R { std::abort(); }, std::forward<Done>(done));
}

}  // namespace tessary::download
