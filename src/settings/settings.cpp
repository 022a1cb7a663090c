#include "settings/settings.hpp"

#include <algorithm>
#include <mutex>

#include "util/saved.hpp"
#include "util/text.hpp"

namespace tessary::settings {

Result<RecentUser> read_recent_user(const Json& j) {
  if (!j.is_object()) return err("expected an object");
  jsonu::Fields f(j);
  RecentUser u;
  for (auto [name, member] :
       {std::pair{"nsid", &RecentUser::nsid}, std::pair{"username", &RecentUser::username},
        std::pair{"realname", &RecentUser::realname}}) {
    auto v = f.string(name);
    if (!v) return v.failure();
    u.*member = std::move(v).value();
  }
  return u;
}

OrderedJson write_recent_user(const RecentUser& u) {
  OrderedJson j = OrderedJson::object();
  j["nsid"] = u.nsid;
  j["username"] = u.username;
  j["realname"] = u.realname;
  return j;
}

OrderedJson write_recent_users(const std::vector<RecentUser>& users) {
  OrderedJson list = OrderedJson::array();
  for (const auto& u : users) list.push_back(write_recent_user(u));
  return list;
}

namespace {

// A file in which any member has the wrong type counts as absent as a whole.
Result<Settings> parse(const Json& j) {
  if (!j.is_object()) return err("expected an object");
  jsonu::Fields f(j);
  auto dir = f.nullable_string("last_download_dir");
  if (!dir) return dir.failure();
  auto users = f.list<RecentUser>("recent_users", read_recent_user, false);
  if (!users) return users.failure();
  auto searches = f.list<std::string>("recent_searches", jsonu::string_value, false);
  if (!searches) return searches.failure();
  auto notify = f.boolean_or(kNotifyEveryRunKey, false);
  if (!notify) return notify.failure();
  return Settings{std::move(dir).value(), std::move(users).value(), std::move(searches).value(),
                  *notify};
}

// The changing commands read, change and write the whole file. tessary-headless runs immediate
// commands on many threads at once, so each of those steps holds this lock from the read to the
// write; otherwise two of them would both start from the old file and one change would be lost.
std::mutex& change_lock() {
  static std::mutex lock;
  return lock;
}

Status save(const platform::ConfigDir& config, const Settings& s) {
  auto path = config.file(kFile);
  if (!path) return path.failure();
  OrderedJson j = OrderedJson::object();
  j["last_download_dir"] =
      s.last_download_dir ? OrderedJson(*s.last_download_dir) : OrderedJson(nullptr);
  j["recent_users"] = write_recent_users(s.recent_users);
  j["recent_searches"] = s.recent_searches;
  // Written only when set, so that files without it stay as they were.
  if (s.notify_every_automatic_run) j[kNotifyEveryRunKey] = true;
  return saved::write(*path, j, saved::Layout::kPretty, files::Durability::kForReaders);
}

}  // namespace

Settings load(const platform::ConfigDir& config) {
  auto path = config.file(kFile);
  if (!path) return {};
  return saved::read<Settings>(*path, parse).or_nothing().value_or(Settings{});
}

Status clear(const platform::ConfigDir& config) {
  std::lock_guard lock(change_lock());
  auto path = config.file(kFile);
  if (!path) return path.failure();
  return files::remove_file(*path);
}

Result<std::vector<RecentUser>> add_recent_user(const platform::ConfigDir& config,
                                                const RecentUser& user) {
  std::lock_guard lock(change_lock());
  Settings s = load(config);
  std::erase_if(s.recent_users, [&](const RecentUser& u) { return u.nsid == user.nsid; });
  s.recent_users.insert(s.recent_users.begin(), user);
  if (s.recent_users.size() > kMaxRecentUsers) s.recent_users.resize(kMaxRecentUsers);
  if (auto st = save(config, s); !st) return st.failure();
  return s.recent_users;
}

Result<std::vector<std::string>> add_recent_search(const platform::ConfigDir& config,
                                                   const std::string& query) {
  std::string trimmed = text::trim(query);
  std::lock_guard lock(change_lock());
  Settings s = load(config);
  if (trimmed.empty()) return s.recent_searches;
  std::erase(s.recent_searches, trimmed);
  s.recent_searches.insert(s.recent_searches.begin(), trimmed);
  if (s.recent_searches.size() > kMaxRecentSearches) s.recent_searches.resize(kMaxRecentSearches);
  if (auto st = save(config, s); !st) return st.failure();
  return s.recent_searches;
}

Status set_last_dir(const platform::ConfigDir& config, const std::string& dir) {
  std::lock_guard lock(change_lock());
  Settings s = load(config);
  s.last_download_dir = dir;
  return save(config, s);
}

}  // namespace tessary::settings
