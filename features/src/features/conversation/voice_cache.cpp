/*
 * Checks voice reply addresses, downloads the audio over HTTP and manages the files that hold it.
 * A download validates its address, follows redirects by hand so that each target passes the same
 * check, and stores the body under a fresh name in the voice folder. Preparing that folder also
 * prunes it, and both download and lookup go through this preparation. Release resolves a path
 * through the lookup before it deletes anything. Apart from the name counter, the state shared
 * between calls is the folder on disk.
 */
#include "features/conversation/voice_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/url.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "asio/coroutine_frames.hpp"
#include "capabilities/http_redirects.hpp"
#include "capabilities/web_url.hpp"
#include "features/conversation/chat_client.hpp"
#include "features/identity/backend_url.hpp"
#include "support/app_dirs.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"
#include "support/unicode_case.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace nuvel::conversation {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace fs = std::filesystem;

// Part of every file name, so two downloads of this process that finish in the same millisecond
// still get different names.
std::atomic<std::uint64_t> download_counter{0};

// An explicit port wins; a missing or empty one falls back to the scheme's default, so an https
// address without a port equals one that names 443. Two addresses of the same unlisted scheme,
// both without a port, compare equal because both give nothing.
std::optional<std::uint16_t> effective_port(const urls::url_view& url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  const std::string scheme = util::to_lower_ascii(url.scheme());
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Accepts tab and the ASCII range from space to "~". A header with any other byte is ignored by
// the download, which then keeps its default type.
bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string status_failure(int status) {
  return "Could not download voice audio (" + http::status_text(status) + ")";
}

// Writes the body to a new owner-only file; a file left half-written by a failure is deleted.
Result<void> write_voice_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the body
  // is not written through one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("Could not cache voice audio: " + util::system_error_text(errno));
  // write_all returns the error number itself, so the message below does not depend on errno,
  // which closing and unlinking may change.
  if (const int error = util::write_all(fd.get(), bytes); error != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return fail("Could not cache voice audio: " + util::system_error_text(error));
  }
  // Closing can report a write error that was held back until now, so it counts as part of the
  // write. release() gives up ownership first, otherwise the destructor would close the same
  // descriptor number again.
  if (::close(fd.release()) != 0) {
    // The text is taken before unlink, which may overwrite errno.
    const std::string why = util::system_error_text(errno);
    ::unlink(path.c_str());
    return fail("Could not cache voice audio: " + why);
  }
  return {};
}

}  // namespace

Result<fs::path> local_cache_dir() {
  Result<fs::path> folder = util::local_data_dir();
  if (!folder) return folder.error();
  return *folder / "cache";
}

// Dropping trailing dots and folding case makes "Media.Example." and "media.example" the same
// host.
std::optional<std::string> normalized_url_host(const urls::url_view& url) {
  if (!url.has_authority()) return std::nullopt;
  // An IPv6 address keeps its brackets.
  std::string host(url.encoded_host());
  while (host.ends_with('.')) host.pop_back();
  return util::to_lower_ascii(host);
}

// User, password, path and query play no part here, so callers that care about credentials must
// test them separately.
bool same_origin(const urls::url_view& a, const urls::url_view& b) {
  if (util::to_lower_ascii(a.scheme()) != util::to_lower_ascii(b.scheme())) return false;
  if (normalized_url_host(a) != normalized_url_host(b)) return false;
  return effective_port(a) == effective_port(b);
}

// The text is tried as an absolute address first and is resolved against the backend address only
// if that fails. The origin check runs on the finished result, so a reference that brings its own
// host, by starting with two slashes, is judged by that host and not by the backend's.
Result<urls::url> validate_voice_url(std::string_view backend_base_url, std::string_view voice_url) {
  auto base = web_url::parse_absolute(util::trim_unicode_whitespace(backend_base_url));
  if (!base) return fail("Invalid backend API URL: " + base.error().message);
  const std::string_view text = util::trim_unicode_whitespace(voice_url);
  if (text.empty()) return fail("Voice URL is missing.");

  urls::url url;
  if (auto absolute = web_url::parse_absolute(text)) {
    url = std::move(*absolute);
  } else {
    auto reference = urls::parse_relative_ref(text);
    if (!reference) return fail("Voice URL is invalid: " + reference.error().message());
    if (auto joined = urls::resolve(*base, *reference, url); !joined)
      return fail("Voice URL is invalid: " + joined.error().message());
  }

  if (!same_origin(url, *base)) {
    // The media host is accepted only over https, even when the backend itself uses another
    // scheme. Port 443 may be written out or implied.
    const bool media = util::to_lower_ascii(url.scheme()) == "https" &&
                       normalized_url_host(url) == std::string(kVoiceMediaHost) && effective_port(url) == 443;
    if (!media) return fail("Voice URL origin is not allowed.");
  }
  // Needed as a separate step because the origin comparison above ignores user information.
  if (!url.user().empty() || !url.password().empty()) return fail("Voice URL must not include credentials.");
  return url;
}

// "Audio/OGG; codecs=opus" gives "audio/ogg", while "text/html" gives nothing.
std::optional<std::string> voice_content_type(std::string_view header_value) {
  const std::size_t semicolon = header_value.find(';');
  if (semicolon != std::string_view::npos) header_value = header_value.substr(0, semicolon);
  const std::string type = util::to_lower_ascii(util::trim_unicode_whitespace(header_value));
  if ((type.size() > 5 && type.starts_with("audio/")) || type == "application/octet-stream") return type;
  return std::nullopt;
}

// Compares exactly, so it expects a type already trimmed, lower-cased and without parameters, as
// voice_content_type returns it. "application/octet-stream" ends up as "mp3".
std::string voice_file_extension(std::string_view content_type) {
  if (content_type == "audio/webm") return "webm";
  if (content_type == "audio/wav" || content_type == "audio/x-wav") return "wav";
  if (content_type == "audio/ogg") return "ogg";
  if (content_type == "audio/mp4" || content_type == "audio/aac") return "m4a";
  return "mp3";
}

// Both parameters are taken by value because the coroutine frame must own them across its
// suspensions.
asio::awaitable<Result<CachedVoiceAudio>> download_voice_audio(std::string voice_url, fs::path cache_root) {
  NUVEL_CO_TRY(session, identity::current_session());
  Result<urls::url> url = validate_voice_url(session.backend_base_url, voice_url);
  if (!url) co_return url.error();
  NUVEL_CO_TRY(client, http_client());
  // Dereferenced without a test because validate_voice_url has just parsed the same trimmed text
  // successfully.
  const urls::url backend = *web_url::parse_absolute(util::trim_unicode_whitespace(session.backend_base_url));

  http::Response response;
  // Hops run from 0 to kMaxVoiceRedirects, which is 5, so at most six requests are sent. A
  // redirect answered to the sixth leaves the loop and is judged by its status like any other
  // response.
  for (std::uint32_t hop = 0;; ++hop) {
    // Built anew for each hop, so a token removed for the media host is present again if a later
    // hop returns to the backend.
    http::Request request;
    request.url = std::string(url->buffer());
    request.headers = session_headers(session);
    // The token is the backend's: the media host and anything else get the request without it.
    if (!same_origin(*url, backend)) {
      // The name is compared with exact case, so it has to match the spelling that session_headers
      // uses.
      std::erase_if(request.headers,
                    [](const http::Header& header) { return header.name == "Authorization"; });
    }
    request.connect_timeout = kConnectTimeout;
    request.total_timeout = kRequestTimeout;
    request.max_body_bytes = kMaxVoiceBytes;
    request.max_error_body_bytes = kMaxErrorBodyBytes;
    auto reply = received(co_await client->send(std::move(request)));
    if (!reply) {
      const http::Failure& failure = reply.error();
      if (failure.kind == http::FailureKind::too_large) co_return fail(std::string(kVoiceTooLarge));
      if (failure.kind == http::FailureKind::receive)
        co_return fail("Could not read voice audio: " + failure.message);
      co_return fail("Could not download voice audio: " + failure.message);
    }
    response = std::move(reply->response);
    if (!http::is_redirect_status(response.status) || hop == kMaxVoiceRedirects ||
        !response.header("location"))
      break;
    // Each hop is a voice address of its own: of the backend's origin or the media host, or refused.
    urls::url next;
    // A relative location is resolved against the address just requested, not against the backend:
    // "b.mp3" after "/voice/a.mp3" becomes "/voice/b.mp3".
    auto reference = urls::parse_uri_reference(*response.header("location"));
    if (!reference || !urls::resolve(*url, *reference, next))
      co_return fail("Voice URL is invalid: unusable redirect location");
    url = validate_voice_url(session.backend_base_url, next.buffer());
    if (!url) co_return url.error();
  }
  // Tested before the general status check, which would otherwise give a plain download error
  // instead of the request to sign in.
  if (response.status == 401) co_return fail(std::string(kSessionExpired));
  if (!http::is_success_status(response.status)) co_return fail(status_failure(response.status));

  // Stays in force when the header is missing, unprintable or not an accepted type, so an odd
  // content type does not fail the download; the file is then named "mp3".
  std::string content_type = "audio/mpeg";
  if (auto header = response.header("content-type"); header && printable_header(*header)) {
    if (auto accepted = voice_content_type(*header)) content_type = std::move(*accepted);
  }
  // Done only after a successful response. Pruning happens before the new file is added, so the
  // folder can hold 16 files until it is next prepared.
  NUVEL_CO_TRY(folder, voice_cache_dir(cache_root));
  const std::uint64_t number = download_counter.fetch_add(1);
  const fs::path file = folder / fmt::format("voice-{}-{}-{}.{}", static_cast<long>(::getpid()),
                                             util::saturate_u64(util::now_unix_ms()), number,
                                             voice_file_extension(content_type));
  if (Result<void> written = write_voice_file(file, response.body); !written) co_return written.error();
  // If the file cannot be secured it is removed again, which keeps the rule that a failed download
  // leaves nothing behind.
  if (Result<void> secured = private_file::secure_path(file, false); !secured) {
    std::error_code ignored;
    fs::remove(file, ignored);
    co_return secured.error();
  }
  co_return CachedVoiceAudio{util::replace_invalid_utf8(file.string()), content_type, response.body.size()};
}

Result<fs::path> voice_cache_dir(const fs::path& cache_root) {
  const fs::path folder = cache_root / std::string(kVoiceFolderName);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("Could not create private voice cache: " + error.message());
  if (Result<void> secured = private_file::secure_path(folder, true); !secured) return secured.error();

  struct CachedFile {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<CachedFile> files;
  fs::directory_iterator entries(folder, error);
  if (error) return fail("Could not inspect private voice cache: " + error.message());
  for (const fs::directory_entry& entry : entries) {
    std::error_code entry_error;
    // is_regular_file follows links, so the link test is needed to keep links out of the count and
    // out of the pruning.
    if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error) || entry_error) continue;
    const fs::file_time_type modified = entry.last_write_time(entry_error);
    if (entry_error) continue;
    files.push_back({entry.path(), modified});
  }
  // Oldest first; files with equal times keep the order in which the folder listed them.
  std::stable_sort(files.begin(), files.end(),
                   [](const CachedFile& a, const CachedFile& b) { return a.modified < b.modified; });
  // Adding on the left avoids an unsigned underflow when there are fewer than 15 files. With 18
  // files, indexes 0, 1 and 2 are removed.
  for (std::size_t i = 0; i + kMaxVoiceFiles < files.size(); ++i) {
    std::error_code ignored;
    fs::remove(files[i].path, ignored);
  }
  return folder;
}

// Opens the folder directly instead of through voice_cache_dir, which would create it when it is
// missing.
Result<void> remove_voice_replies(const fs::path& cache_root) {
  const fs::path folder = cache_root / std::string(kVoiceFolderName);
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error == std::errc::no_such_file_or_directory) return {};
  // Holds the first file's error; an error of the directory walk itself replaces it after the
  // loop.
  std::optional<std::string> failed;
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_symlink(entry_error) && it->is_regular_file(entry_error) && !entry_error) {
      // One file that cannot go does not keep the others.
      if (!fs::remove(it->path(), entry_error) && entry_error && !failed) failed = entry_error.message();
    }
  }
  if (error) failed = error.message();
  if (failed) return fail("Could not remove cached voice replies: " + *failed);
  return {};
}

// Preparing the folder prunes it, so when it holds more than 15 files the oldest are gone before
// the lookup. The file must exist, since canonical fails on a missing path.
Result<fs::path> voice_cache_file(const fs::path& cache_root, const fs::path& file) {
  Result<fs::path> folder = voice_cache_dir(cache_root);
  if (!folder) return folder.error();
  std::error_code error;
  const fs::path canonical_folder = fs::canonical(*folder, error);
  if (error) return fail("Could not resolve private voice cache: " + error.message());
  const fs::path canonical_file = fs::canonical(file, error);
  if (error) return fail("Could not resolve cached voice audio: " + error.message());
  // Both sides are canonical, so ".." and links are already resolved. Comparing the direct parent
  // also refuses files in subfolders.
  if (canonical_file.parent_path() != canonical_folder) return fail(std::string(kOutsideVoiceCache));
  return canonical_file;
}

Result<void> release_voice_audio(const fs::path& cache_root, const fs::path& file) {
  Result<fs::path> resolved = voice_cache_file(cache_root, file);
  if (!resolved) return resolved.error();
  std::error_code error;
  // remove returns false without an error when the file has vanished since the lookup; that is
  // reported as a failure too.
  if (!fs::remove(*resolved, error) || error)
    return fail("Could not release voice audio: " + (error ? error.message() : std::string("no such file")));
  return {};
}

}  // namespace nuvel::conversation
