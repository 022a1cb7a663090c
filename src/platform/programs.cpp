/*
 * Starts other programs through GLib and keeps the variables this process set for itself out of
 * their environment. set_own_environment records each name it sets in one process-wide list;
 * child_environment copies the environment without those names, and run_program and start_program
 * hand that copy to the child and then free it. The list has no lock, so it must be filled before
 * other threads read it.
 */
#include "platform/programs.hpp"

#include <sys/wait.h>

#include <glib.h>

#include <cstdlib>

namespace tessary::platform {

namespace {
std::vector<std::string>& own_names() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void set_own_environment(const char* name, const char* value) {
  // A variable set to the empty string counts as set. A name skipped here is not recorded, so
  // children still inherit its value.
  if (g_getenv(name) != nullptr) return;
  g_setenv(name, value, TRUE);
  own_names().emplace_back(name);
}

const std::vector<std::string>& own_environment() {
  return own_names();
}

char** child_environment() {
  char** env = g_get_environ();
  for (const auto& name : own_names()) env = g_environ_unsetenv(env, name.c_str());
  return env;
}

Result<ProgramOutcome> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("no program to run");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  char* error_out = nullptr;
  int wait_status = 0;
  GError* error = nullptr;
  char** env = child_environment();
  const gboolean ran = g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr,
                                    nullptr, &out, &error_out, &wait_status, &error);
  g_strfreev(env);
  // A program that ran and exited with 3 does not come here: it yields an outcome with status 3.
  if (!ran) {
    std::string message = error != nullptr ? error->message : "could not start " + argv[0];
    if (error != nullptr) g_error_free(error);
    return err(message);
  }
  ProgramOutcome outcome;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  outcome.out = out != nullptr ? out : "";
  outcome.err = error_out != nullptr ? error_out : "";
  g_free(out);
  g_free(error_out);
  return outcome;
}

Status start_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("no program to start");
  std::vector<std::string> full;
  // systemd names every service it runs in INVOCATION_ID.
  const char* invocation = std::getenv("INVOCATION_ID");
  gchar* systemd_run = g_find_program_in_path("systemd-run");
  // Inside a service, {"app", "-v"} becomes systemd-run --user --scope --quiet -- app -v; the "--"
  // stops systemd-run from taking "-v" as its own option. Without the variable or without
  // systemd-run, argv runs as given.
  if (invocation != nullptr && invocation[0] != '\0' && systemd_run != nullptr)
    full = {systemd_run, "--user", "--scope", "--quiet", "--"};
  g_free(systemd_run);
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // The pointers are taken only once `full` is complete, since adding to it could move its
  // strings.
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program as a grandchild that nobody needs to
  // wait for.
  char** env = child_environment();
  const gboolean started = g_spawn_async(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr,
                                         nullptr, nullptr, &error);
  g_strfreev(env);
  if (!started) {
    std::string message = error != nullptr ? error->message : "could not start " + full[0];
    if (error != nullptr) g_error_free(error);
    return err(message);
  }
  return {};
}

}  // namespace tessary::platform
