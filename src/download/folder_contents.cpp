#include "download/folder_contents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "download/manifest.hpp"
#include "download/naming.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace tessary::download {
namespace fs = std::filesystem;

#ifdef __linux__
namespace {

// File systems that compare names byte for byte unless a folder asks them to fold case.
constexpr long kExt234 = 0xEF53;
constexpr long kTmpfs = 0x01021994;
constexpr long kF2fs = 0xF2F52010;
// File systems that always compare names byte for byte.
constexpr long kBtrfs = 0x9123683E;
constexpr long kXfs = 0x58465342;

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

}  // namespace

bool looks_up_names_exactly(const fs::path& folder_path) {
  int fd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool exact = false;
  struct statfs st {};
  if (::fstatfs(fd, &st) == 0) {
    const auto type = static_cast<long>(st.f_type);
    if (type == kBtrfs || type == kXfs) {
      exact = true;
    } else if (type == kExt234 || type == kF2fs || type == kTmpfs) {
      // A case-folding folder (which also ignores Unicode normalisation) carries a flag.
      long flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        exact = (flags & FS_CASEFOLD_FL) == 0;
      } else {
        // Kernels whose tmpfs has no flags at all cannot fold its names either.
        exact = type == kTmpfs;
      }
    }
  }
  ::close(fd);
  return exact;
}
#else
bool looks_up_names_exactly(const fs::path&) {
  // Elsewhere the usual file systems ignore case: every miss is asked of the file system.
  return false;
}
#endif

FolderContents FolderContents::read(const fs::path& folder_path) {
  FolderContents f;
  // Straight from the directory stream: a re-check reads every album folder of a library, some
  // hundred thousand names, and a path object per name would cost more than the listing.
  DIR* dir = ::opendir(folder_path.c_str());
  if (dir == nullptr) {
    // A folder that is there but cannot be read leaves the question to the file system. One
    // that is not there yet holds nothing; the run may make it and save files into it, which
    // it adds by their own spelling: the folder it is made in tells how its names are looked up.
    if (errno == ENOENT) {
      std::error_code ec;
      fs::path up = folder_path.parent_path();
      while (!up.empty() && !fs::exists(up, ec) && up != up.parent_path()) up = up.parent_path();
      f.exact_ = !up.empty() && looks_up_names_exactly(up);
    } else {
      f.exact_ = false;
    }
    return f;
  }
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A link is never an item's file: whoever could write to the folder may have put it there,
    // and the item is saved over it.
    if (entry->d_type == DT_LNK) continue;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        continue;
    }
    f.names_.emplace(name);
  }
  ::closedir(dir);
  f.exact_ = whole && looks_up_names_exactly(folder_path);
  return f;
}

std::optional<std::string> FolderContents::probe(const fs::path& folder_path,
                                                 std::string_view base) const {
  std::string name(base);
  name += '.';
  const size_t stem = name.size();
  for (auto ext : kProbeExtensions) {
    name.resize(stem);
    name += ext;
    if (names_.count(name) != 0) return name;
    if (!exact_ && name_exists(folder_path / name)) return name;
  }
  return std::nullopt;
}

bool FolderContents::holds(const fs::path& folder_path, const std::string& name) const {
  return names_.count(name) != 0 || (!exact_ && name_exists(folder_path / name));
}

}  // namespace tessary::download
