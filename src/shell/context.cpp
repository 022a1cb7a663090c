#include "shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

namespace tessary::shell {

ShellContext build_context(const PageAssets& page, std::vector<std::string> permitted_calls) {
  if (page.find("/index.html") == nullptr)
    throw std::runtime_error("the embedded page has no /index.html");
  ShellContext context;
  context.page = &page;
  context.permitted_calls = std::move(permitted_calls);
  return context;
}

namespace {

struct Job {
  const PageAssets* page;
  std::vector<std::string> calls;
  std::optional<ShellContext> context;
};

void* build_on_thread(void* data) {
  auto* job = static_cast<Job*>(data);
  try {
    job->context = build_context(*job->page, std::move(job->calls));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

Result<ShellContext> materialise_context(const PageAssets& page,
                                         std::vector<std::string> permitted_calls) {
  Job job{&page, std::move(permitted_calls), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return err("unable to create thread with 8MiB stack");
  bool started = pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u) == 0 &&
                 pthread_create(&thread, &attr, build_on_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return err("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace tessary::shell
