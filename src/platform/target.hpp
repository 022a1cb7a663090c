#pragma once
// The name of the platform this build runs on, as release manifests and download addresses use
// it: the operating system and the processor architecture joined by "-" ("linux-x86_64",
// "darwin-aarch64" on Apple silicon, "windows-x86_64").

#include <string>
#include <string_view>

namespace tessary::platform {

#if defined(__APPLE__)
inline constexpr std::string_view kTargetOs = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kTargetOs = "windows";
#else
inline constexpr std::string_view kTargetOs = "linux";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kTargetArch = "aarch64";
#elif defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kTargetArch = "i686";
#else
inline constexpr std::string_view kTargetArch = "unknown";
#endif

// The portable edition's archive for this operating system, as the release publishes it next to
// the release manifest.
#if defined(_WIN32)
inline constexpr std::string_view kPortableArchive = "Tessary-latest-portable.zip";
#else
inline constexpr std::string_view kPortableArchive = "Tessary-latest-portable.tar.gz";
#endif

// The folder of a release host that holds one platform's releases: its manifest "latest.json" and
// the portable archive. The updater and the portable edition's download link both start here.
inline std::string release_folder(std::string_view base_url, std::string_view os,
                                  std::string_view arch) {
  return std::string(base_url) + "/app/" + std::string(os) + "-" + std::string(arch);
}

}  // namespace tessary::platform
