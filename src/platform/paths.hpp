#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tessary::platform {

// The per-user configuration directory for the application: $XDG_CONFIG_HOME (else ~/.config)
// joined with the application identifier. Not created here.
Result<std::filesystem::path> default_config_dir();

// The per-user data directory: $XDG_DATA_HOME (else ~/.local/share). Not created here.
Result<std::filesystem::path> default_data_home();

// Creates `dir` with any missing parents; the error is the system's description.
Status ensure_dir(const std::filesystem::path& dir);

// The configuration directory that every local file lives in. The directory is created, with
// any missing parents, each time the path of one of its files is computed.
class ConfigDir {
 public:
  explicit ConfigDir(Result<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  // The path of `name` inside the directory; the error is the system's description of why the
  // directory is not known or cannot be created.
  Result<std::filesystem::path> file(const std::string& name) const;

 private:
  Result<std::filesystem::path> dir_;
};

// The path of the running executable, when the system can tell. When the file it was started
// from has been replaced since (a package upgrade), the path the executable is installed at:
// that is what starting it again, or a timer, should run.
std::optional<std::filesystem::path> executable_path();

// The path of an executable as the system's link to it reads (`link`): the link as it is, unless
// it names a file removed since (" (deleted)" after a path that holds nothing of that name), then
// the path it was installed at.
std::filesystem::path installed_path(const std::string& link);

}  // namespace tessary::platform
