#include "platform/opener_linux.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <thread>

#include <gio/gio.h>

#include "util/files.hpp"

extern char** environ;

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
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "could not open";
    if (error != nullptr) g_error_free(error);
    return err(message);
  }
  return {};
}

}  // namespace

Status GioOpener::open(const std::string& target) {
  return launch_default_for(looks_like_uri(target) ? target : uri_of_path(target));
}

Status GioOpener::open_path(const std::string& path) {
  return launch_default_for(uri_of_path(path));
}

Status ProgramOpener::open(const std::string& target) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>(target.c_str()), nullptr};
  int rc = posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return err(files::describe_errno(rc));
  // Reap the child in the background so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::unique_ptr<Opener> make_opener(const std::string& program) {
  if (program.empty()) return std::make_unique<GioOpener>();
  return std::make_unique<ProgramOpener>(program);
}

}  // namespace tessary::platform
