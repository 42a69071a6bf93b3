#include "ui_worker/line_protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "support/posix_io.hpp"
#include "support/utf8.hpp"

namespace nuvel::ui_worker {
namespace {

// UTF-8 takes at most four bytes a character, so no line within the character limit is longer than this.
constexpr std::size_t kMaxRequestBytes = 4 * kMaxRequestChars;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Status { line, end, too_long, failed };
  // The next line without its line end (a carriage return before the line feed is dropped too).
  Status next(std::string& line) {
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::line;
      }
      if (pending_.size() > kMaxRequestBytes) return Status::too_long;
      char buffer[8192];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Status::failed;
      if (got == 0) return pending_.empty() ? Status::end : Status::failed;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace

int serve_lines(int input, int output, const std::function<json::Value(const json::Value&)>& handle) {
  if (util::write_all(output, "{\"ready\":true}\r\n") != 0) return 1;
  LineReader reader(input);
  std::string line;
  for (;;) {
    const LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::end) return 0;
    if (status != LineReader::Status::line || util::count_chars(line) > kMaxRequestChars) return 1;
    Result<json::Value> message = json::parse(line);
    if (!message) return 1;
    const json::Value* id = message->find("id");
    if (!id || !id->is_string() || util::count_chars(id->as_string()) > kMaxIdChars) return 1;
    const json::Value* request = message->find("request");
    json::Value response = json::Object{};
    response.set("id", *id);
    response.set("result", handle(request ? *request : json::Value()));
    if (util::write_all(output, json::to_compact(response) + "\r\n") != 0) return 1;
  }
}

}  // namespace nuvel::ui_worker
