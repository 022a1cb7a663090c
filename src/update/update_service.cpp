#include "update/update_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/http_curl.hpp"
#include "platform/target.hpp"
#include "update/minisign.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace tessary::update {
namespace {

using text::split;

struct SemVer {
  std::vector<unsigned long long> core;  // major, minor, patch
  std::vector<std::string> pre;          // pre-release identifiers; none for a release
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<SemVer> parse_semver(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));
  SemVer v;
  std::string_view pre;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  for (auto part : core) {
    if (!all_digits(part) || part.size() > 18) return std::nullopt;
    v.core.push_back(std::stoull(std::string(part)));
  }
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // Numeric identifiers sort before alphanumeric ones.
  if (an != bn) return an ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string describe_size(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
  bool kept = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// The trusted comment names the version the package was signed as, in minisign's own
// "key:value" fields ("timestamp:...<TAB>file:...<TAB>version:1.0.1"). The manifest's version is
// not signed itself, so without this a genuinely signed older package (with the faults it was
// replaced for) could be served under a manifest that claims a newer version. A comment that
// names no version is refused too: every release signed for this updater names one.
Status check_signed_version(const std::string& trusted_comment, const std::string& version) {
  std::vector<std::string_view> named;
  for (auto field : split(trusted_comment, '\t'))
    for (auto word : split(field, ' '))
      if (word.starts_with("version:")) named.push_back(word.substr(8));
  const std::string refused = "signature check failed: ";
  if (named.empty())
    return err(refused + "the signature names no version (trusted comment \"" + trusted_comment +
               "\")");
  if (named.size() > 1) return err(refused + "the signature names more than one version");
  if (named.front() != version)
    return err(refused + "the package was signed as version " + std::string(named.front()) +
               ", the manifest offers " + version);
  return {};
}

}  // namespace

Result<int> compare_versions(const std::string& a, const std::string& b) {
  auto va = parse_semver(a);
  if (!va) return err("invalid version \"" + a + "\"");
  auto vb = parse_semver(b);
  if (!vb) return err("invalid version \"" + b + "\"");
  for (size_t i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release is older than the release of the same numbers.
  if (va->pre.empty() || vb->pre.empty())
    return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Result<Release> parse_manifest(const std::string& text, const std::string& platform,
                               bool need_package) {
  const std::string bad = "invalid release manifest: ";
  auto doc = jsonu::parse(text);
  if (!doc) return err(bad + doc.error());
  if (!doc->is_object()) return err(bad + "not a JSON object");
  Release r;
  auto version = jsonu::member_str(*doc, "version");
  if (!version) return err(bad + "no \"version\"");
  if (!parse_semver(*version)) return err(bad + "invalid version \"" + *version + "\"");
  r.version = *version;
  for (auto [name, field] : {std::pair{"notes", &r.notes}, std::pair{"pub_date", &r.pub_date}}) {
    const Json* v = jsonu::member(*doc, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return err(bad + "\"" + name + "\" is not a string");
    *field = v->get<std::string>();
  }
  if (!need_package) return r;

  const Json* platforms = jsonu::member(*doc, "platforms");
  if (platforms == nullptr || !platforms->is_object()) return err(bad + "no \"platforms\"");
  const Json* entry = jsonu::member(*platforms, platform);
  if (entry == nullptr || !entry->is_object()) return err(bad + "no package for " + platform);
  auto url = jsonu::member_str(*entry, "url");
  auto signature = jsonu::member_str(*entry, "signature");
  if (!url || !(url->starts_with("https://") || url->starts_with("http://")))
    return err(bad + "the package of " + platform + " has no web address");
  if (!signature || signature->empty())
    return err(bad + "the package of " + platform + " has no signature");
  r.url = *url;
  r.signature = *signature;
  return r;
}

OrderedJson offer_json(const Release& release) {
  OrderedJson j = OrderedJson::object();
  j["version"] = release.version;
  j["notes"] = release.notes ? OrderedJson(*release.notes) : OrderedJson(nullptr);
  j["pub_date"] = release.pub_date ? OrderedJson(*release.pub_date) : OrderedJson(nullptr);
  return j;
}

UpdateService::UpdateService(UpdateSettings settings) : settings_(std::move(settings)) {
  settings_.base_url = text::without_trailing_slash(settings_.base_url);
  http_ = std::make_unique<platform::CurlHttpClient>(
      platform::HttpSettings{settings_.connect_timeout, settings_.read_timeout});
}

UpdateService::~UpdateService() = default;

std::string UpdateService::endpoint() const {
  return platform::release_folder(settings_.base_url, settings_.target_os, settings_.target_arch) +
         "/latest.json";
}

std::string UpdateService::user_agent() const {
  return "Tessary/" + settings_.current_version + " (" + settings_.target_os + "-" +
         settings_.target_arch + ")";
}

Result<std::optional<Release>> UpdateService::check() {
  std::lock_guard lock(mutex_);
  return check_locked();
}

Result<std::optional<Release>> UpdateService::check_locked() {
  offered_.reset();
  // A build that can never install anything offers nothing either.
  if (auto key = minisign::parse_public_key_setting(settings_.public_key); !key)
    return err("updates are off: " + key.error());

  std::string body;
  long status = 0;
  bool too_large = false;
  platform::StreamSink sink;
  sink.on_status = [&](long s) {
    status = s;
    return s == 200;
  };
  sink.on_data = [&](std::string_view piece) {
    if (body.size() + piece.size() > settings_.max_manifest_bytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  platform::HttpRequest request;
  request.url = endpoint();
  request.follow_redirects = true;  // a release host may move its files; what they say is signed
  request.headers.emplace_back("User-Agent", user_agent());
  request.timeout = settings_.manifest_timeout;
  auto sent = http_->stream(request, sink);
  if (too_large)
    return err("release manifest is larger than " + describe_size(settings_.max_manifest_bytes));
  if (status != 0 && status != 200)
    return err("update endpoint answered HTTP " + std::to_string(status));
  if (!sent) return err("network error: " + sent.error());

  const std::string platform = settings_.target_os + "-" + settings_.target_arch;
  auto header = parse_manifest(body, platform, false);
  if (!header) return header.failure();
  auto newer = compare_versions(header->version, settings_.current_version);
  if (!newer) return newer.failure();
  if (*newer <= 0) return std::optional<Release>();
  auto release = parse_manifest(body, platform, true);
  if (!release) return release.failure();
  // A package signed as another version is not offered at all. Its comment is checked against
  // the signature once the package is here (install()); a forged one fails there.
  auto sig = minisign::parse_signature(release->signature);
  if (!sig) return sig.failure();
  if (auto bound = check_signed_version(sig->trusted_comment, release->version); !bound)
    return bound.failure();
  offered_ = *release;
  return std::optional<Release>(std::move(*release));
}

Status UpdateService::download(const std::string& url, int fd) {
  long status = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string write_error;
  platform::StreamSink sink;
  sink.on_status = [&](long s) {
    status = s;
    return s == 200;
  };
  sink.on_data = [&](std::string_view piece) {
    received += piece.size();
    if (received > settings_.max_package_bytes) {
      too_large = true;
      return false;
    }
    if (auto w = files::write_fd(fd, piece); !w) {
      write_error = w.error();
      return false;
    }
    return true;
  };
  platform::HttpRequest request;
  request.url = url;
  request.follow_redirects = true;  // checked against its signature once here
  request.headers.emplace_back("User-Agent", user_agent());
  request.timeout = settings_.package_timeout;
  auto sent = http_->stream(request, sink);
  if (too_large)
    return err("update package is larger than " + describe_size(settings_.max_package_bytes));
  if (!write_error.empty()) return err("cannot write the update package: " + write_error);
  if (status != 0 && status != 200)
    return err("update package download answered HTTP " + std::to_string(status));
  if (!sent) return err("update package download failed: " + sent.error());
  if (received == 0) return err("update package download failed: the package is empty");
  return {};
}

Status UpdateService::install() {
  std::lock_guard lock(mutex_);
  auto key = minisign::parse_public_key_setting(settings_.public_key);
  if (!key) return err("updates are off: " + key.error());
  if (!settings_.executable || settings_.executable->empty())
    return err("cannot install the update: the running executable is unknown");
  const std::filesystem::path target = *settings_.executable;

  std::optional<Release> release = offered_;
  if (!release) {
    auto checked = check_locked();
    if (!checked) return checked.failure();
    if (!*checked) return err("no newer release to install");
    release = std::move(*checked);
  }
  // A malformed signature fails before anything is downloaded.
  auto sig = minisign::parse_signature(release->signature);
  if (!sig) return sig.failure();

  struct stat current {};
  if (::stat(target.c_str(), &current) != 0)
    return err("cannot install the update: " + target.string() + ": " +
               files::describe_errno(errno));

  // The new file is made beside the old one so that the final rename replaces it in one step;
  // a folder the user cannot write fails here, before anything is downloaded.
  TempFile temp;
  std::string pattern = (target.parent_path() / ".tessary-update-XXXXXX").string();
  temp.fd = ::mkstemp(pattern.data());
  if (temp.fd < 0)
    return err("cannot install the update: cannot write to " + target.parent_path().string() +
               ": " + files::describe_errno(errno));
  temp.path = pattern;

  if (auto got = download(release->url, temp.fd); !got) return got;
  if (auto ok = minisign::verify_file(*key, *sig, temp.path); !ok) return ok;
  // Now that the comment is known to be the signer's, it must name the version offered.
  if (auto bound = check_signed_version(sig->trusted_comment, release->version); !bound)
    return bound;

  // Same permission bits (and, where allowed, owner) as the file it replaces.
  if (::fchmod(temp.fd, current.st_mode & 07777) != 0)
    return err("cannot install the update: " + files::describe_errno(errno));
  if (::geteuid() == 0) (void)!::fchown(temp.fd, current.st_uid, current.st_gid);
  // The running program is replaced for good: after a power cut it is the old one or the new.
  temp.kept = true;  // from here on the rename removes the temporary file when it fails
  auto replaced = files::rename_into_place(std::exchange(temp.fd, -1), temp.path, target,
                                           files::Durability::kContentsAndName);
  if (!replaced) return err("cannot install the update: " + replaced.error());
  offered_.reset();
  return {};
}

}  // namespace tessary::update
