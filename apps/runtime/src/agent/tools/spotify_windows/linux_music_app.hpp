// The music app platform of this desktop: the app's MPRIS player "org.mpris.MediaPlayer2.spotify" (or an
// instance of it) for its media session, the sink inputs of its processes for its audio sessions, its
// EWMH top-level windows, the URI opener program (xdg-open) started with the URI as its one argument, and
// the UI automation worker for its search page. The app's processes are those whose executable's file
// name is "spotify" in any ASCII case.
//
// Threading: see music_app_platform.hpp; the object holds only its two program paths.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/tools/spotify_windows/music_app_platform.hpp"

namespace nuvel::runtime::spotify_windows {

inline constexpr std::string_view kPlayerName = "spotify";
inline constexpr std::string_view kImageName = "spotify";

// Whether an executable's file name is the app's: "spotify" in any ASCII case, nothing more or less.
bool is_spotify_image_name(std::string_view file_name);
// Whether the process runs the app's executable; false when it cannot be read.
bool is_spotify_process(pid_t pid);

std::shared_ptr<MusicAppPlatform> make_linux_music_app(std::filesystem::path uri_opener,
                                                       std::filesystem::path ui_worker);

}  // namespace nuvel::runtime::spotify_windows
