#include "platform/opener_linux.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <thread>

#include <gio/gio.h>

#include "platform/programs.hpp"
#include "util/files.hpp"

namespace tessary::platform {

namespace {

// A web address (scheme followed by ":") is opened as it is; anything else is a local path.
bool looks_like_uri(const std::string& s) {
  char* scheme = g_uri_parse_scheme(s.c_str());
  bool is_uri = scheme != nullptr;
  g_free(scheme);
  return is_uri;
}

std::string uri_of_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* u = g_file_get_uri(file);
  std::string uri = u;
  g_free(u);
  g_object_unref(file);
  return uri;
}

Status launch_default_for(const std::string& uri) {
  GError* error = nullptr;
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : own_environment()) g_app_launch_context_unsetenv(context, name.c_str());
  const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string message = error != nullptr ? error->message : "could not open";
    if (error != nullptr) g_error_free(error);
    return err(message);
  }
  return {};
}

// Waits for the child on a thread of its own, so that it never lingers as a zombie.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Starts `program target` without a shell; the error is the system's description.
Result<pid_t> spawn_with(const std::string& program, const std::string& target) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};
  char** env = child_environment();
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, env);
  g_strfreev(env);
  if (rc != 0) return err(files::describe_errno(rc));
  return pid;
}

// Runs `program target` without a shell and waits up to `wait` for it to end: an exit with a
// failure status in that time means nothing was opened; a program still running (a browser
// started in the foreground) or one that ended well has opened it. A child still running is
// reaped in the background.
Status run_and_judge(const std::string& program, const std::string& target,
                     std::chrono::milliseconds wait) {
  auto started = spawn_with(program, target);
  if (!started) return err(program + ": " + started.error());
  const pid_t pid = *started;
  auto until = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= until) {
      reap_in_background(pid);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return err(program + " ended with status " + std::to_string(code));
}

}  // namespace

// Runs on the calling thread; with GIO failing on an address it may wait up to fallback_wait_.
Status GioOpener::open(const std::string& target) {
  if (!looks_like_uri(target)) return launch_default_for(uri_of_path(target));
  auto opened = launch_default_for(target);
  if (opened || fallback_.empty()) return opened;
  auto second = run_and_judge(fallback_, target, fallback_wait_);
  if (second) return second;
  return err(opened.error() + "; " + second.error());
}

Status GioOpener::open_path(const std::string& path) {
  return launch_default_for(uri_of_path(path));
}

Status ProgramOpener::open(const std::string& target) {
  auto started = spawn_with(program_, target);
  if (!started) return started.failure();
  reap_in_background(*started);
  return {};
}

std::unique_ptr<Opener> make_opener(const std::string& program) {
  if (program.empty()) return std::make_unique<GioOpener>();
  return std::make_unique<ProgramOpener>(program);
}

}  // namespace tessary::platform
