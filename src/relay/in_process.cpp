#include "relay/in_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/paths.hpp"
#include "service/config.hpp"
#include "service/db.hpp"
#include "service/relay_state.hpp"
#include "service/request_token.hpp"
#include "service/server.hpp"
#include "service/tokens.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessary::relay {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTokenKeyFile = "relay-token-key";
constexpr const char* kDatabaseFile = "relay.db";
constexpr const char* kFilesLockFile = "relay.lock";
// A key file larger than this was not written by the relay.
constexpr size_t kMaxTokenKeyBytes = 4096;
constexpr int kFlickrTimeoutS = 30;

int64_t now() {
  return static_cast<int64_t>(std::time(nullptr));
}

// The folder, made when missing, readable by its owner alone.
Status private_folder(const fs::path& dir) {
  if (auto made = platform::ensure_dir(dir); !made) return made;
  if (::chmod(dir.c_str(), 0700) != 0) return files::errno_error(errno);
  return {};
}

// Creates `path` for its owner alone when it does not exist yet, before anything writes to it:
// SQLite gives its journal files the database's mode.
Status private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return files::errno_error(errno);
  const int changed = ::fchmod(fd, 0600);
  const int e = errno;
  ::close(fd);
  if (changed != 0) return files::errno_error(e);
  return {};
}

// Reads the kept signing key. Nothing when there is none yet; any other failure (a folder in its
// place, a file it may not read) is an error: a new key would end every session it signed.
Result<std::optional<std::string>> read_token_key(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(path.string() + ": " + files::describe_errno(errno));
  }
  std::string kept;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || kept.size() + static_cast<size_t>(n) > kMaxTokenKeyBytes) {
      const int e = n < 0 ? errno : EFBIG;
      ::close(fd);
      return err(path.string() + ": " + files::describe_errno(e));
    }
    if (n == 0) break;
    kept.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(kept));
}

// The key that signs the relay's tokens: made once, then read at every start, so sessions
// outlive a restart. The caller holds the folder's lock, so two first starts make one key.
Result<std::string> token_key_locked(const fs::path& dir) {
  const fs::path path = dir / kTokenKeyFile;
  auto kept = read_token_key(path);
  if (!kept) return kept.failure();
  // A key too short to sign with is no key (nothing the relay writes is that short).
  if (*kept && (*kept)->size() >= 32) return std::move(**kept);
  const std::string made = service::random_token();
  // Written to a name of its own with the owner's mode from the start, then renamed over.
  std::string temp = (dir / (std::string(kTokenKeyFile) + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return files::errno_error(errno);
  if (Status written = files::write_fd(fd, made); !written) {
    ::close(fd);
    (void)files::remove_file(temp);
    return written.failure();
  }
  if (Status placed = files::rename_into_place(fd, temp, path, files::Durability::kContentsAndName);
      !placed)
    return placed.failure();
  return made;
}

// The lock every process of this person takes while it reads or makes the relay's files.
Result<platform::FileLock> lock_files(const fs::path& dir) {
  return platform::FileLock::take(dir / kFilesLockFile);
}

Result<std::unique_ptr<service::RelayState>> open_state(const Settings& settings,
                                                        const std::string& signing_key) {
  const fs::path db_path = settings.data_dir / kDatabaseFile;
  if (auto made = private_file(db_path); !made) return made.failure();
  auto db = service::open_sqlite(db_path.string());
  if (!db) return db.failure();
  service::StateConfig cfg;
  if (settings.access_ttl_s > 0) cfg.access_ttl_s = settings.access_ttl_s;
  if (settings.budget > 0) cfg.budget = settings.budget;
  if (settings.budget_window_s > 0) cfg.budget_window_s = settings.budget_window_s;
  if (settings.refresh_grace_s >= 0) cfg.refresh_grace_s = settings.refresh_grace_s;
  auto state =
      std::make_unique<service::RelayState>(std::move(*db), service::TokenKey(signing_key), cfg);
  if (auto migrated = state->migrate(); !migrated) return migrated.failure();
  return state;
}

// The signing key and the opened database. Made by one process at a time: a window and a timer's
// run may start their relays on the same folder at once, and each may be the first.
Result<std::pair<std::string, std::unique_ptr<service::RelayState>>> open_files(
    const Settings& settings) {
  auto lock = lock_files(settings.data_dir);
  if (!lock) return lock.failure();
  auto signing_key = token_key_locked(settings.data_dir);
  if (!signing_key) return signing_key.failure();
  auto state = open_state(settings, *signing_key);
  if (!state) return state.failure();
  return std::pair{std::move(*signing_key), std::move(*state)};
}

bool whole_number(std::string_view text, int64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out > 0;
}

}  // namespace

Status apply_setting(Settings& s, std::string_view name_value) {
  const auto eq = name_value.find('=');
  const std::string_view name = name_value.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? "" : name_value.substr(eq + 1);
  int64_t* number = name == "access_ttl"      ? &s.access_ttl_s
                    : name == "budget"        ? &s.budget
                    : name == "budget_window" ? &s.budget_window_s
                                              : nullptr;
  if (number != nullptr) {
    if (!whole_number(value, *number)) return err(std::string(name) + " takes a whole number");
    return {};
  }
  if (name == "refresh_grace") {
    // 0 is a setting of its own here: a rotated token is never answered again.
    if (value != "0" && !whole_number(value, s.refresh_grace_s))
      return err("refresh_grace takes a whole number");
    if (value == "0") s.refresh_grace_s = 0;
    return {};
  }
  if (name == "log_requests" && (value == "true" || value == "false")) {
    s.log_requests = value == "true";
    return {};
  }
  return err("unknown relay setting " + std::string(name_value));
}

Result<std::string> token_key(const fs::path& dir) {
  auto lock = lock_files(dir);
  if (!lock) return lock.failure();
  return token_key_locked(dir);
}

Result<fs::path> default_data_dir() {
  auto home = platform::default_data_home();
  if (!home) return home.failure();
  return *home / "tessary";
}

struct InProcessRelay::Running {
  std::unique_ptr<service::RelayState> state;
  // Never bound: its requests come through answer().
  std::unique_ptr<service::Server> server;
};

InProcessRelay::InProcessRelay(Settings settings) : settings_(std::move(settings)) {
  const service::Config defaults;
  if (settings_.flickr_oauth_url.empty()) settings_.flickr_oauth_url = defaults.flickr_oauth_url;
  if (settings_.flickr_rest_url.empty()) settings_.flickr_rest_url = defaults.flickr_rest_url;
  settings_.flickr_oauth_url = text::without_trailing_slash(std::move(settings_.flickr_oauth_url));
}

InProcessRelay::~InProcessRelay() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

Status InProcessRelay::check_key(const keychain::OwnKey& key) {
  using Outcome = service::RequestToken::Outcome;
  // "oob": the token is never used; Flickr asks for a callback all the same.
  const service::RequestToken answer = service::request_token(settings_.flickr_oauth_url, key.key,
                                                              key.secret, "oob", kFlickrTimeoutS);
  switch (answer.outcome) {
    case Outcome::kGranted:
      return {};
    case Outcome::kRefused:
      return err(ErrorCode::kKeyRefused, "key_refused: " + answer.problem);
    case Outcome::kFailed:
      return err("Flickr could not check the key: " + answer.problem);
    case Outcome::kUnreachable:
      break;
  }
  return err("Flickr could not be reached to check the key: " + answer.problem);
}

Result<std::string> InProcessRelay::serve(const keychain::OwnKey& key) {
  std::lock_guard lock(mutex_);
  stop_locked();
  if (settings_.data_dir.empty()) return err("the data folder is not known");
  if (auto folder = private_folder(settings_.data_dir); !folder) return folder.failure();
  auto files = open_files(settings_);
  if (!files) return files.failure();
  auto& [signing_key, state] = *files;

  service::Config cfg;
  cfg.consumer_key = key.key;
  cfg.consumer_secret = key.secret;
  cfg.token_key = signing_key;
  cfg.listen = "127.0.0.1:0";
  cfg.database = "sqlite:" + (settings_.data_dir / kDatabaseFile).string();
  cfg.flickr_oauth_url = settings_.flickr_oauth_url;
  cfg.flickr_rest_url = settings_.flickr_rest_url;
  cfg.state = state->config();
  cfg.log_requests = settings_.log_requests;

  auto running = std::make_shared<Running>();
  running->state = std::move(state);
  running->server = std::make_unique<service::Server>(std::move(cfg), *running->state);
  running_ = std::move(running);
  return std::string(app::kInProcessBase);
}

Result<platform::HttpResponse> InProcessRelay::answer(const platform::HttpRequest& request) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  const std::string_view base = app::kInProcessBase;
  if (!running || request.url.compare(0, base.size(), base) != 0)
    return err(ErrorCode::kNetwork, "the relay in this application is not serving");
  service::HttpRequest in;
  in.method = request.method;
  const std::string target = request.url.substr(base.size());
  const size_t query = target.find('?');
  in.path = target.substr(0, query);
  if (query != std::string::npos) in.query = target.substr(query + 1);
  if (in.path.empty()) in.path = "/";
  for (const auto& [name, value] : request.headers)
    in.headers.emplace_back(text::lower(name), value);
  in.body = request.body.value_or("");
  // Its log line names where a request came from: always this process.
  in.remote_addr = "in-process";
  service::HttpResponse out = running->server->answer(in);
  return platform::HttpResponse{.status = out.status, .body = std::move(out.body)};
}

void InProcessRelay::shut_down() {
  std::lock_guard lock(mutex_);
  if (running_) {
    logu::if_failed(running_->state->tokens().end_all_families(now()), "relay",
                    "could not end sessions");
    stop_locked();
  } else if (!settings_.data_dir.empty() && fs::exists(settings_.data_dir / kTokenKeyFile)) {
    // Not serving (the key could not be read at start): its sessions end all the same.
    if (auto state = open_state(settings_, "unused"); state)
      logu::if_failed((*state)->tokens().end_all_families(now()), "relay",
                      "could not end sessions");
  }
  // A new signing key from the next start on: no access token issued so far is accepted again.
  if (settings_.data_dir.empty()) return;
  auto files_lock = lock_files(settings_.data_dir);
  Status removed = files_lock ? files::remove_file(settings_.data_dir / kTokenKeyFile)
                              : Status(files_lock.failure());
  logu::if_failed(removed, "relay", "could not remove the token key");
}

void InProcessRelay::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

void InProcessRelay::stop_locked() {
  // A request being answered keeps what it started with until it ends.
  running_.reset();
}

}  // namespace tessary::relay
