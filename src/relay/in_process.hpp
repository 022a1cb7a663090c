#pragma once
// The relay inside the application: tessary-service's relay library called directly in the
// application's own process, with the person's own Flickr key held in memory only (it comes
// from the keychain). It listens on no socket: the service client's requests reach it through
// the client's transport (app::relay_transport) and nothing else on the machine can spend the
// key. Its SQLite database and the key that signs its tokens live in the data folder (0700,
// files 0600).

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/own_key.hpp"
#include "util/result.hpp"

namespace tessary::relay {

struct Settings {
  std::filesystem::path data_dir = {};  // $XDG_DATA_HOME/tessary
  // The base addresses of Flickr's OAuth and REST endpoints; Flickr's own when empty.
  std::string flickr_oauth_url = {};
  std::string flickr_rest_url = {};
  // Token lifetime and call budget, as tessary-service's settings of the same names.
  int64_t access_ttl_s = 0;  // 0: the relay's default
  int64_t budget = 0;
  int64_t budget_window_s = 0;
  // How long a rotated refresh token is answered again with its successor; -1: the default.
  int64_t refresh_grace_s = -1;
  // One line on standard error per request (never a body, header or query).
  bool log_requests = false;
};

// Applies one "NAME=VALUE" of the test option --relay-setting: access_ttl, budget,
// budget_window, refresh_grace (whole numbers) or log_requests (true or false).
Status apply_setting(Settings& s, std::string_view name_value);

// The key that signs the relay's tokens in `dir`: read when there is one, else made (0600, renamed
// into place) under a lock every process of the person takes, so two first starts end with one
// key. A file that exists but cannot be read is an error, never the cue for a new key.
Result<std::string> token_key(const std::filesystem::path& dir);

// The data folder the application keeps its relay in: $XDG_DATA_HOME/tessary.
Result<std::filesystem::path> default_data_dir();

class InProcessRelay final : public app::LocalRelay {
 public:
  explicit InProcessRelay(Settings settings);
  ~InProcessRelay() override;
  InProcessRelay(const InProcessRelay&) = delete;
  InProcessRelay& operator=(const InProcessRelay&) = delete;

  Status check_key(const keychain::OwnKey& key) override;
  Result<std::string> serve(const keychain::OwnKey& key) override;
  Result<platform::HttpResponse> answer(const platform::HttpRequest& request) override;
  void shut_down() override;
  void stop() override;

 private:
  struct Running;
  void stop_locked();

  Settings settings_;
  std::mutex mutex_;
  // Shared with the requests being answered, which keep the relay they started with.
  std::shared_ptr<Running> running_;
};

}  // namespace tessary::relay
