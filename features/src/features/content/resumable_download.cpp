#include "features/content/resumable_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "asio/coroutine_frames.hpp"
#include "support/posix_io.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;

// The state one request shares with the client's strand while its body arrives.
struct Transfer {
  DownloadTarget target;
  std::function<void(const TransferProgress&)> progress;
  UniqueFd file;
  std::uint64_t offset = 0;  // where this request asked to start
  std::uint64_t count = 0;   // the file's length as pieces are written
  std::chrono::steady_clock::time_point started;
  bool bad_range = false;                // a 206 that does not continue at the offset
  std::optional<std::string> own_error;  // a refusal of ours, which ends the request
};

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool continues_at(std::optional<std::string_view> content_range, std::uint64_t offset, std::uint64_t size) {
  if (!content_range) return false;
  std::string_view text = *content_range;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto first = parse_u64(text.substr(0, dash));
  const auto last = parse_u64(text.substr(dash + 1, slash - dash - 1));
  const auto total = parse_u64(text.substr(slash + 1));
  return first && last && total && *first == offset && *total == size && *last >= *first && *last < size;
}

namespace {

// The reply head decides where the bytes go: appended at the offset, or the file cut to 0 for a whole body.
Result<void> accept_head(Transfer& t, const http::Response& head) {
  if (head.status >= 400 && head.status <= 599) return {};  // reported from the response
  if (!http::is_success_status(head.status)) return {};
  const std::string& label = t.target.label;
  // Opened only once a reply is there to write, so that a refused request leaves no empty file behind.
  t.file = UniqueFd(::open(t.target.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!t.file) {
    t.own_error = "open " + label + ": " + util::system_error_text(errno);
    return fail(*t.own_error);
  }
  if (head.status == 206 && t.offset != 0) {
    if (!continues_at(head.header("content-range"), t.offset, t.target.size)) {
      t.bad_range = true;
      return fail(label + " answered with a range that does not continue its download");
    }
    if (::lseek(t.file.get(), 0, SEEK_END) < 0) {
      t.own_error = "resume " + label + ": " + util::system_error_text(errno);
      return fail(*t.own_error);
    }
  } else {
    t.offset = 0;
    if (::ftruncate(t.file.get(), 0) != 0 || ::lseek(t.file.get(), 0, SEEK_SET) < 0) {
      t.own_error = "reset " + label + ": " + util::system_error_text(errno);
      return fail(*t.own_error);
    }
  }
  t.count = t.offset;
  t.started = std::chrono::steady_clock::now();
  return {};
}

Result<void> take_piece(Transfer& t, std::string_view piece) {
  const std::string& label = t.target.label;
  if (piece.size() > UINT64_MAX - t.count) {
    t.own_error = label + " size overflow";
    return fail(*t.own_error);
  }
  if (t.count + piece.size() > t.target.size) {
    t.own_error = label + " exceeded the signed size";
    return fail(*t.own_error);
  }
  std::size_t written = 0;
  while (written < piece.size()) {
    const ssize_t put = ::write(t.file.get(), piece.data() + written, piece.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      t.own_error = "write " + label + ": " + util::system_error_text(errno);
      return fail(*t.own_error);
    }
    written += static_cast<std::size_t>(put);
  }
  t.count += piece.size();
  if (t.progress) t.progress(TransferProgress{t.count, t.offset, t.started});
  return {};
}

// One request from `offset`. Gives whether the reply asked for the download to start again from 0.
boost::asio::awaitable<Result<bool>> request_once(const http::Client& client, std::shared_ptr<Transfer> t,
                                                  const DownloadLimits& limits,
                                                  const std::function<void(http::Request&)>& prepare) {
  const std::string& label = t->target.label;
  http::Request request;
  request.url = t->target.url;
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  request.low_speed_bytes = limits.low_speed_bytes;
  request.low_speed_time = limits.low_speed_time;
  request.max_error_body_bytes = 65'536;
  // A download host may hand the file over to a mirror; never from https to plain http (the client's rule).
  request.redirects = http::RedirectPolicy::limited(10);
  // Byte offsets are offsets of the file itself, never of a compressed form of it.
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (t->offset != 0) request.headers.push_back({"Range", "bytes=" + std::to_string(t->offset) + "-"});
  if (prepare) prepare(request);
  request.check_head = [t](const http::Response& head) { return accept_head(*t, head); };
  request.body_sink = [t](std::string_view piece) { return take_piece(*t, piece); };
  http::HttpResult<http::Response> reply = co_await client.send(std::move(request));
  if (!reply) {
    if (t->bad_range) co_return true;
    if (t->own_error) co_return fail(*t->own_error);
    const http::Failure& failure = reply.error();
    if (failure.head_received) co_return fail("read " + label + ": " + failure.message);
    co_return fail("download " + label + ": " + failure.message);
  }
  if (reply->status >= 400 && reply->status <= 599)
    co_return fail("download " + label + ": HTTP status " + http::status_text(reply->status));
  if (!http::is_success_status(reply->status))
    co_return fail("download " + label + ": unexpected HTTP status " + http::status_text(reply->status));
  if (!t->file) co_return fail("download " + label + ": the reply had no body");
  if (::fsync(t->file.get()) != 0) co_return fail("flush " + label + ": " + util::system_error_text(errno));
  if (t->count != t->target.size) {
    co_return fail(label + " ended at " + std::to_string(t->count) + " of " + std::to_string(t->target.size) +
                   " bytes");
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<Result<void>> download_to_part(const http::Client& client, DownloadTarget target,
                                                      DownloadLimits limits,
                                                      std::function<void(http::Request&)> prepare,
                                                      std::function<void(const TransferProgress&)> progress) {
  const std::string label = target.label;
  std::uint64_t offset = 0;
  struct stat info {};
  if (::stat(target.part.c_str(), &info) == 0) offset = static_cast<std::uint64_t>(info.st_size);
  if (offset > target.size) {
    if (::unlink(target.part.c_str()) != 0 && errno != ENOENT)
      co_return fail("reset " + label + ": " + util::system_error_text(errno));
    offset = 0;
  }
  if (offset == target.size) co_return Result<void>{};
  // A reply that does not continue the partial file starts it again; that happens once at most.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto transfer = std::make_shared<Transfer>();
    transfer->target = target;
    transfer->progress = progress;
    transfer->offset = offset;
    auto outcome = co_await request_once(client, transfer, limits, prepare);
    if (!outcome) co_return outcome.error();
    if (!*outcome) co_return Result<void>{};
    offset = 0;
  }
  co_return fail("download " + label + ": the server did not send the file from its start");
}

}  // namespace nuvel::content
