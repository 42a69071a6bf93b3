// A scripted stand-in for nuvel-runtime, for the supervisor's fault cases. It works in its working folder:
// it writes its environment to "fake-runtime-env.log" and its working folder to "fake-runtime-cwd.log",
// appends every line of its standard input to "fake-runtime-stdin.log" as it arrives, and plays the script
// "fake-runtime-script.txt" (or the file named by its first argument) on its standard output, one line at
// a time:
//   @raw TEXT         TEXT without a line end
//   @crlf TEXT        TEXT ended by CR LF
//   @pad N TEXT       TEXT padded with spaces to N bytes with its line feed
//   @await TEXT       wait until a line of standard input contains TEXT
//   @exit N           exit with code N at once
//   @close-output     close standard output (the end of the event stream) and go on
//   @ignore-input     from here on, wait forever (standard input is still logged)
//   @stall-input      stop reading standard input after the line that arrives next, so its pipe fills up
//   anything else     written as it stands, ended by a line feed
// At the end of the script it waits for the end of its standard input, then exits with code 0.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::mutex input_mutex;
std::condition_variable input_changed;
std::vector<std::string> input_lines;
bool input_ended = false;
std::atomic<bool> input_stalled{false};

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(70);
    done += static_cast<std::size_t>(n);
  }
}

void read_input() {
  std::ofstream log("fake-runtime-stdin.log", std::ios::app);
  std::string line;
  while (std::getline(std::cin, line)) {
    log << line << '\n' << std::flush;
    {
      std::lock_guard lock(input_mutex);
      input_lines.push_back(line);
      input_changed.notify_all();
    }
    if (input_stalled.load()) {
      for (;;) ::pause();
    }
  }
  std::lock_guard lock(input_mutex);
  input_ended = true;
  input_changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  {
    std::ofstream env("fake-runtime-env.log");
    for (char** entry = environ; *entry != nullptr; ++entry) env << *entry << '\n';
    char cwd[4096];
    std::ofstream("fake-runtime-cwd.log") << (::getcwd(cwd, sizeof cwd) ? cwd : "?");
  }
  std::thread(read_input).detach();
  std::ifstream script(argc > 1 ? argv[1] : "fake-runtime-script.txt");
  std::string line;
  while (std::getline(script, line)) {
    if (line.rfind("@raw ", 0) == 0) {
      write_all(line.substr(5));
    } else if (line.rfind("@crlf ", 0) == 0) {
      write_all(line.substr(6) + "\r\n");
    } else if (line.rfind("@pad ", 0) == 0) {
      const auto space = line.find(' ', 5);
      const std::size_t total = std::stoul(line.substr(5, space - 5));
      std::string text = line.substr(space + 1);
      if (text.size() + 1 < total) text.append(total - 1 - text.size(), ' ');
      write_all(text + "\n");
    } else if (line.rfind("@await ", 0) == 0) {
      const std::string wanted = line.substr(7);
      std::unique_lock lock(input_mutex);
      input_changed.wait(lock, [&] {
        for (const auto& seen : input_lines)
          if (seen.find(wanted) != std::string::npos) return true;
        return input_ended;
      });
    } else if (line.rfind("@exit ", 0) == 0) {
      std::_Exit(std::atoi(line.c_str() + 6));
    } else if (line == "@close-output") {
      ::close(STDOUT_FILENO);
    } else if (line == "@stall-input") {
      input_stalled.store(true);
    } else if (line == "@ignore-input") {
      for (;;) ::pause();
    } else {
      write_all(line + "\n");
    }
  }
  std::unique_lock lock(input_mutex);
  input_changed.wait(lock, [] { return input_ended; });
  return 0;
}
