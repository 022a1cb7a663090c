#pragma once
// The shell's update service: asks the update endpoint for the release manifest of this platform,
// compares its version with the running one, and installs a newer release by downloading its
// package, verifying its minisign signature and replacing the running executable in one rename.
//
// Plain C++ with its own HTTP connection (not the core's client). check() and install() block
// until they are done; the shell runs them off the GTK main thread. One call at a time runs;
// others wait for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tessary::platform {
class HttpClient;
}

namespace tessary::update {

struct UpdateSettings {
  // The update endpoint's base address; the manifest lives at
  // BASE/app/{{target}}-{{arch}}/latest.json.
  std::string base_url;
  // The release-signing key: base64 of the two-line minisign public key file. Without one,
  // nothing is ever installed.
  std::string public_key;
  std::string current_version;
  // The file that install() replaces; unknown means nothing can be installed.
  std::optional<std::filesystem::path> executable;
  std::string target_os;
  std::string target_arch;

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The longest wait for the next piece of an answer.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds package_timeout{std::chrono::minutes(30)};
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
};

// The release a manifest describes, for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Semantic versions ("1.2.3", "1.2.3-rc.1", "v1.2.3+build"): negative, zero or positive as `a`
// is older than, as new as, or newer than `b`. Build metadata does not count.
Result<int> compare_versions(const std::string& a, const std::string& b);

// Reads a release manifest: "version", "notes", "pub_date" and, under "platforms", the entry of
// `platform` with its package "url" and "signature". The platform entry is required only when
// `need_package` holds (a manifest of an older release need not carry this platform).
Result<Release> parse_manifest(const std::string& text, const std::string& platform,
                               bool need_package);

// What the page sees of an offered release: {version, notes, pub_date}.
OrderedJson offer_json(const Release& release);

class UpdateService {
 public:
  explicit UpdateService(UpdateSettings settings);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // The manifest's address for this platform.
  std::string endpoint() const;

  // How its requests name the application to the endpoint: "Tessary/1.0.0 (linux-x86_64)".
  std::string user_agent() const;

  // The newer release, or nothing when the endpoint offers none newer than the running version.
  // A newer release whose signature is malformed or was made for another version (the trusted
  // comment's "version:" field) is an error: it could never be installed.
  Result<std::optional<Release>> check();

  // Downloads, verifies and installs the release the last check offered (checking first when
  // there was none). On any failure the running executable is left as it was and no temporary
  // file remains.
  Status install();

 private:
  Result<std::optional<Release>> check_locked();
  Status download(const std::string& url, int fd);

  UpdateSettings settings_;
  std::unique_ptr<platform::HttpClient> http_;
  std::mutex mutex_;
  std::optional<Release> offered_;
};

}  // namespace tessary::update
