#include "app/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/target.hpp"

namespace tessary::app {

bool check_dir_writable(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string probe = path + "/.tessary_write_test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::optional<std::string> legal_page_url(const std::string& site_url, const std::string& page) {
  // Flickr's own page, where a person creates the API key the own-key form asks for.
  if (page == "flickr_key") return std::string("https://www.flickr.com/services/apps/create/");
  if (page != "terms" && page != "privacy" && page != "copyright") return std::nullopt;
  return site_url + "/" + page + "/";
}

bool portable_mode(const std::optional<std::filesystem::path>& executable) {
  if (!executable) return false;
  auto folder = executable->parent_path();
  if (folder.empty()) return false;
  struct stat st {};
  // Any kind of entry counts, reached through a link as well; a dangling link does not.
  return ::stat((folder / "PORTABLE").c_str(), &st) == 0;
}

std::string portable_download_url(const std::string& update_url) {
  // The portable archive of the platform this build runs on, published beside its manifest.
  return platform::release_folder(update_url, platform::kTargetOs, platform::kTargetArch) + "/" +
         std::string(platform::kPortableArchive);
}

}  // namespace tessary::app
