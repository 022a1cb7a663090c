#pragma once
// "settings.json": the last destination folder, the recent lookups and searches, and whether an
// automatic backup that went well is announced too. Nothing here is essential: every read failure
// counts as an empty file.

#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::settings {

struct RecentUser {
  std::string nsid;
  std::string username;
  std::string realname;
  bool operator==(const RecentUser&) const = default;
};

struct Settings {
  std::optional<std::string> last_download_dir;
  std::vector<RecentUser> recent_users;
  std::vector<std::string> recent_searches;
  // An automatic backup always sends a notification, not only when something needs the person.
  // Set by hand in the file; the commands keep it as it is.
  bool notify_every_automatic_run = false;
};

inline constexpr const char* kFile = "settings.json";
inline constexpr const char* kNotifyEveryRunKey = "notify_every_automatic_run";
inline constexpr size_t kMaxRecentUsers = 3;
inline constexpr size_t kMaxRecentSearches = 6;

Result<RecentUser> read_recent_user(const Json& j);
OrderedJson write_recent_user(const RecentUser& u);
OrderedJson write_recent_users(const std::vector<RecentUser>& users);

Settings load(const platform::ConfigDir& config);
Status clear(const platform::ConfigDir& config);

// The commands' read-modify-write steps; each answers the new list or the save's error. The file
// is replaced whole, and the steps (and clear) run one at a time even when called from several
// threads at once.
Result<std::vector<RecentUser>> add_recent_user(const platform::ConfigDir& config,
                                                const RecentUser& user);
Result<std::vector<std::string>> add_recent_search(const platform::ConfigDir& config,
                                                   const std::string& query);
Status set_last_dir(const platform::ConfigDir& config, const std::string& dir);

}  // namespace tessary::settings
