#pragma once
// What the page learns about the platform it runs on, so it can fit in: which system, whether the
// window has the system's own title bar (then the page draws no window buttons of its own) and
// which program opens folders (named in "Reveal in ..." texts).

#include <optional>
#include <string>

#include "util/json.hpp"

namespace tessary::bridge {

struct PlatformInfo {
  std::string os;  // "linux", "macos" or "windows"
  bool system_title_bar = true;
  std::optional<std::string> file_manager;  // display name, or none when unknown
};

// This system: Linux, whose windows keep the system's title bar, and the display name of the
// default handler for folders ("inode/directory") as GIO knows it.
PlatformInfo this_platform();

// {"os": ..., "systemTitleBar": ..., "fileManager": ... or null}, as the page reads it.
OrderedJson to_json(const PlatformInfo& info);

}  // namespace tessary::bridge
