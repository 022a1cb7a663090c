/*
 * Describes the desktop to the page: fixed values for Linux, plus the display name of the default
 * handler for folders, if there is one.
 */
#include "bridge/platform_info.hpp"

#include <gio/gio.h>

namespace tessary::bridge {

PlatformInfo this_platform() {
  PlatformInfo info{.os = "linux", .system_title_bar = true, .file_manager = std::nullopt};
  if (GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE)) {
    const char* name = g_app_info_get_display_name(handler);
    // The string belongs to the handler, so it is read before the unref; an empty name ends up as
    // null in the JSON.
    if (name != nullptr && *name != '\0') info.file_manager = name;
    g_object_unref(handler);
  }
  return info;
}

OrderedJson to_json(const PlatformInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["os"] = info.os;
  out["systemTitleBar"] = info.system_title_bar;
  out["fileManager"] = info.file_manager ? OrderedJson(*info.file_manager) : OrderedJson(nullptr);
  return out;
}

}  // namespace tessary::bridge
