#pragma once
// The asynchronous runtime: task commands, the backup run and background requests run as tasks;
// blocking work (the sign-in listener, file work of a backup) runs on the blocking pool.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/guard.hpp"
#include "util/result.hpp"

namespace tessary::platform {

// A fixed set of worker threads draining one queue.
class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  // Waits for the tasks still running: their threads use this object until they end.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task. Tasks may wait for the network or for each other for a long time, so every
  // task gets a thread of its own: a long backup never holds up a short catalogue request.
  // An exception the task lets out ends that task, not the process: it is logged as one line.
  void spawn(std::function<void()> task);

  // Starts a task that answers: `done` receives the task's result on the task's thread, or the
  // internal error (code kInternal, logged once under `what`) when the task throws.
  template <class T>
  void spawn(std::string what, std::function<Result<T>()> task,
             std::function<void(Result<T>)> done) {
    spawn([what = std::move(what), task = std::move(task), done = std::move(done)] {
      done(guarded("runtime", what, task));
    });
  }

  // Runs blocking work on the blocking pool and hands back its result.
  template <class F>
  auto blocking(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = job->get_future();
    blocking_.post([job] { (*job)(); });
    return fut;
  }

  // Tasks started and not yet ended.
  size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  ThreadPool blocking_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

}  // namespace tessary::platform
