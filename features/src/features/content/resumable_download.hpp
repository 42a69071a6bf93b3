// A resumable download of a signed file (a content package, an application installer) into a `.part`
// file: the bytes already on disk are kept and the rest asked for with an HTTP Range request; a reply
// that does not continue exactly there (no 206, or a Content-Range that does not start at the offset and
// name the signed total) starts the file again from 0. The body is streamed to the file piece by piece,
// never more than the signed size, and flushed to the disk at the end; a transfer that stalls ends on the
// low-speed limit rather than on a total time-out that a large file over a slow link could not meet. On
// any failure the `.part` file stays as it is, so that the next attempt resumes from its length. Checking
// the finished file's digest is the caller's (package_staging.hpp: sha256_file).
//
// Threading: download_to_part may be awaited from any executor; the progress callback and the file writes
// run on the HTTP client's strand, one piece at a time. One download per `.part` file at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/http_client.hpp"
#include "support/result.hpp"

namespace nuvel::content {

struct DownloadTarget {
  std::string url;
  std::uint64_t size = 0;  // the signed size
  std::filesystem::path part;
  // Names the file in every message ("package speech.x"): "download " + label + ": ...".
  std::string label;
};

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  // Generous: the low-speed limit is what ends a stalled transfer.
  std::chrono::milliseconds total_timeout{std::chrono::hours(24)};
  std::uint32_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
};

// One written piece: the file's length now, and the offset this request started from.
struct TransferProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t start_offset = 0;
  std::chrono::steady_clock::time_point started;
};

// Whether a 206 reply's Content-Range continues a download at `offset` of a file of `size` bytes: exactly
// "bytes <offset>-<last>/<size>" with offset <= last < size, the only continuation this download takes.
bool continues_at(std::optional<std::string_view> content_range, std::uint64_t offset, std::uint64_t size);

// Downloads the rest of target.part. `prepare` is called with the request before it is sent (routes,
// headers). Errors, label being target.label: "reset " + label + ": " + reason, "download " + label + ": " +
// reason (the request failed or the reply's status is 400 to 599), "open " + label, "resume " + label,
// "read " + label, "write " + label, "flush " + label (each + ": " + reason), label + " size overflow",
// label + " exceeded the signed size", label + " ended at N of S bytes".
boost::asio::awaitable<Result<void>> download_to_part(const http::Client& client, DownloadTarget target,
                                                      DownloadLimits limits,
                                                      std::function<void(http::Request&)> prepare,
                                                      std::function<void(const TransferProgress&)> progress);

}  // namespace nuvel::content
