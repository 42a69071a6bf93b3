// The UI worker's side of its line protocol on any input: the ready line comes first, then one response per
// request line, in order, each carrying the request's id and the handler's answer to its request; the
// worker ends with 0 exactly when every line was a request and the input ended after a line feed, else 1.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "support/unique_fd.hpp"
#include "ui_worker/line_protocol.hpp"

namespace {

namespace json = nuvel::json;

// Returns an owned descriptor for an in-memory file that holds the bytes, positioned at its start.
// Empty bytes skip the write loop and give an empty file, which is how the output file is made.
nuvel::UniqueFd memory_file(std::string_view bytes) {
  nuvel::UniqueFd fd(::memfd_create("ui-worker-lines", MFD_CLOEXEC));
  if (!fd) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    // A write may take fewer bytes than asked, so the loop resumes at the first byte not yet
    // written.
    const ssize_t wrote = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (wrote <= 0) std::abort();
    at += static_cast<std::size_t>(wrote);
  }
  // Writing leaves the offset at the end, where a reader would meet end of file at once.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();
  return fd;
}

// Rewinds first, because the writes through this descriptor moved the same offset that read uses.
std::string contents(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  char buffer[8192];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Splits at line feeds only, so a carriage return stays in its line. An unterminated tail is
// dropped and shows only in the flag: "a\r\nb" gives one line, "a\r", and false, while empty text
// gives no lines and true.
std::vector<std::string> lines_of(std::string_view text, bool& ends_with_feed) {
  std::vector<std::string> lines;
  ends_with_feed = text.empty() || text.back() == '\n';
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = nuvel::fuzz::as_text(data, size);
  const nuvel::UniqueFd in = memory_file(input);
  const nuvel::UniqueFd out = memory_file({});
  std::size_t handled = 0;
  // The handler echoes its request, so each reply can be matched below to the line that caused it.
  const int status = nuvel::ui_worker::serve_lines(in.get(), out.get(), [&](const json::Value& request) {
    ++handled;
    json::Value answer = json::Object{};
    answer.set("ok", true);
    answer.set("echo", request);
    return answer;
  });
  NUVEL_FUZZ_EXPECT(status == 0 || status == 1);

  const std::string output = contents(out.get());
  bool output_complete = false;
  const std::vector<std::string> written = lines_of(output, output_complete);
  NUVEL_FUZZ_EXPECT(output_complete);
  NUVEL_FUZZ_EXPECT(!written.empty() && written.front() == "{\"ready\":true}\r");
  NUVEL_FUZZ_EXPECT(written.size() == handled + 1);

  bool input_complete = false;
  const std::vector<std::string> requests = lines_of(input, input_complete);
  // Keeps requests[i] in range below, and fails if the handler ran for an unterminated tail.
  NUVEL_FUZZ_EXPECT(handled <= requests.size());
  for (std::size_t i = 0; i < handled; ++i) {
    std::string line = requests[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto request = json::parse(line);
    NUVEL_FUZZ_EXPECT(request);
    const std::string& reply_line = written[i + 1];
    NUVEL_FUZZ_EXPECT(reply_line.ends_with('\r'));
    const auto reply = json::parse(std::string_view(reply_line).substr(0, reply_line.size() - 1));
    NUVEL_FUZZ_EXPECT(reply && reply->is_object());
    NUVEL_FUZZ_EXPECT(*reply->find("id") == *request->find("id"));
    // A line without a "request" member must have reached the handler as a default json::Value.
    const json::Value* asked = request->find("request");
    NUVEL_FUZZ_EXPECT(*reply->find("result")->find("echo") == (asked ? *asked : json::Value()));
  }
  // Empty input may end with 0, since it counts as complete and 0 handled equals 0 lines.
  if (status == 0) NUVEL_FUZZ_EXPECT(input_complete && handled == requests.size());
  return 0;
}
