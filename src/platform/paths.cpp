/*
 * Turns the environment into the paths the program keeps its files under, and finds its own
 * executable. The two default functions only build a path; directories are made in ensure_dir,
 * which ConfigDir::file runs before it joins a name. A ConfigDir built from a failed lookup hands
 * that same failure out on each call of file.
 */
#include "platform/paths.hpp"

#include <unistd.h>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "build_config.hpp"

namespace tessary::platform {

Result<std::filesystem::path> default_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules say a relative value is invalid and must be ignored.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / build::kAppId;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return err("the home directory is not known");
  return std::filesystem::path(home) / ".config" / build::kAppId;
}

Result<std::filesystem::path> default_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return err("the home directory is not known");
  return std::filesystem::path(home) / ".local" / "share";
}

Status ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Judged by the error code, not by the return value, which is also false when the directory
  // already exists.
  if (ec) return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return {};
}

Result<std::filesystem::path> ConfigDir::file(const std::string& name) const {
  if (!dir_) return dir_.failure();
  if (auto st = ensure_dir(*dir_); !st) return st.failure();
  return *dir_ / name;
}

std::filesystem::path installed_path(const std::string& link) {
  static constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app", but a file really named that way keeps its
  // name. symlink_status does not follow links, so a dangling link of that name counts as present
  // too.
  if (link.size() <= kDeleted.size() || !link.ends_with(kDeleted) ||
      std::filesystem::exists(std::filesystem::symlink_status(link, ec)))
    return link;
  return link.substr(0, link.size() - kDeleted.size());
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return installed_path(p.string());
}

}  // namespace tessary::platform
