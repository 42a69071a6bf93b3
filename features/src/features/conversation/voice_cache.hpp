// The spoken replies of the typed chat: the check of a reply's voice address, its download into the
// private voice cache (%LOCALAPPDATA%\Nuvel\cache\zo-ruda-tts, owner-only, at most kMaxVoiceFiles files
// after each preparation) and the resolution and release of a cached file, which refuse anything that is
// not a file directly inside that folder.
//
// The session token goes only to the backend's own origin: a voice address on the media host is fetched
// without `Authorization`, and every redirect is checked again as a voice address before it is followed.
//
// Threading: download_voice_audio runs on any executor and may be abandoned at any suspension point (its
// transfer is taken out of curl and nothing is written); the folder operations are synchronous, take no
// lock and may run on any thread (the player's worker calls them).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::conversation {

inline constexpr std::uint64_t kMaxVoiceBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxVoiceFiles = 15;
inline constexpr std::uint32_t kMaxVoiceRedirects = 5;
inline constexpr std::string_view kVoiceFolderName = "zo-ruda-tts";
// The backend's media service, from which voice addresses are taken besides the backend's own origin.
inline constexpr std::string_view kVoiceMediaHost = "media.nuvel.app";
inline constexpr std::string_view kVoiceTooLarge = "Voice audio exceeds size limit.";
inline constexpr std::string_view kOutsideVoiceCache =
    "Refusing to release a file outside the private voice cache.";

struct CachedVoiceAudio {
  std::string path;
  std::string content_type;
  std::uint64_t byte_count = 0;
};

// %LOCALAPPDATA%\Nuvel\cache, or the folder's error. Creates nothing.
Result<std::filesystem::path> local_cache_dir();

// The voice address made absolute (a relative one against the backend base URL), of the backend's origin
// or https on the media host at port 443, without credentials. Errors: "Invalid backend API URL: " + why,
// "Voice URL is missing.", "Voice URL is invalid: " + why, "Voice URL origin is not allowed.", "Voice URL
// must not include credentials.".
Result<boost::urls::url> validate_voice_url(std::string_view backend_base_url, std::string_view voice_url);
// Whether the two URLs share scheme, host and effective port.
bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b);
// The host, trailing dots removed and ASCII in lower case; nothing without one.
std::optional<std::string> normalized_url_host(const boost::urls::url_view& url);
// The media type before any ";", trimmed and lower-cased, when it is "audio/..." or
// "application/octet-stream".
std::optional<std::string> voice_content_type(std::string_view header_value);
// "webm", "wav", "ogg", "m4a", else "mp3".
std::string voice_file_extension(std::string_view content_type);

// Downloads the reply into the voice folder. Errors: the session's, the address checks', the client's,
// "Could not download voice audio: " + why, "Session expired. Sign in again.", "Could not download voice
// audio (<status> <reason>)", "Voice audio exceeds size limit.", "Could not read voice audio: " + why, the
// folder's, "Could not cache voice audio: " + why. A failed download leaves no file.
boost::asio::awaitable<Result<CachedVoiceAudio>> download_voice_audio(std::string voice_url,
                                                                      std::filesystem::path cache_root);

// Creates and secures the voice folder and prunes it to its newest kMaxVoiceFiles regular files.
Result<std::filesystem::path> voice_cache_dir(const std::filesystem::path& cache_root);
// The file's canonical path when it lies directly inside the voice folder. Errors: the folder's,
// "Could not resolve private voice cache: " + why, "Could not resolve cached voice audio: " + why,
// "Refusing to release a file outside the private voice cache.".
Result<std::filesystem::path> voice_cache_file(const std::filesystem::path& cache_root,
                                               const std::filesystem::path& file);
// Deletes every voice reply of the cache (each regular file directly inside the voice folder; a link or a
// folder there is left alone), as the end of an account does; a missing folder has none. Error: "Could not
// remove cached voice replies: " + why.
Result<void> remove_voice_replies(const std::filesystem::path& cache_root);
// Deletes such a file. Errors: those of voice_cache_file, "Could not release voice audio: " + why.
Result<void> release_voice_audio(const std::filesystem::path& cache_root, const std::filesystem::path& file);

}  // namespace nuvel::conversation
