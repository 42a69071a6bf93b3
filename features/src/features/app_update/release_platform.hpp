// The words of the platform an application update is for: the release feed's platform and architecture,
// the folder of the download host that holds the platform's releases, the installer's file extension and
// file name. The product is released for 64-bit Windows; a build for Linux takes the Linux words, so that
// the feed rules, the installer URL rule and the hand-off hold unchanged for either. Nothing else in the
// update code names a platform.
//
// Threading: constants and pure functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace nuvel::app_update {

struct ReleasePlatform {
  std::string_view feed_platform;      // the feed's "platform"
  std::string_view feed_architecture;  // the feed's "architecture"
  std::string_view folder_platform;    // /app/<this>/<folder_architecture>/stable/ on the download host
  std::string_view folder_architecture;
  std::string_view display_name;         // in "...outside the signed <this> release path"
  std::string_view installer_extension;  // what every installer URL and the installer file end with
};

#if defined(_WIN32)
inline constexpr ReleasePlatform kReleasePlatform{"windows", "x86_64", "windows", "x64", "Windows", ".exe"};
#else
// A self-contained installer program, as Linux applications are shipped outside a package manager.
inline constexpr ReleasePlatform kReleasePlatform{"linux", "x86_64", "linux", "x64", "Linux", ".run"};
#endif

inline constexpr std::string_view kReleaseChannel = "stable";
// What the installer is told: install silently, then start Nuvel again.
inline constexpr std::array<std::string_view, 2> kInstallerArguments{"/S", "/RESTART=1"};

// "/app/<platform>/<architecture>/stable/": the folder every release of this platform lies under.
inline std::string release_folder() {
  return "/app/" + std::string(kReleasePlatform.folder_platform) + "/" +
         std::string(kReleasePlatform.folder_architecture) + "/" + std::string(kReleaseChannel) + "/";
}

// "Nuvel-update-<version>" + the installer extension: the verified installer in its version folder.
inline std::string installer_file_name(std::string_view version_text) {
  return "Nuvel-update-" + std::string(version_text) + std::string(kReleasePlatform.installer_extension);
}

}  // namespace nuvel::app_update
