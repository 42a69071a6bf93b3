// Starting a thread under a name the system shows (top, gdb, /proc/<pid>/task/<tid>/comm), with the failure
// to start it as a value instead of an exception.
//
// Linux keeps at most 15 bytes of a thread name and refuses a longer one, so a name written in the source is
// checked when it is compiled: `util::ThreadName{"a-name-far-too-long"}` does not build. The thread names
// itself first thing, before `body` runs. Any thread may start one; the caller owns the std::thread it gets
// (join or detach it).
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/result.hpp"

namespace nuvel::util {

class ThreadName {
 public:
  static constexpr std::size_t kMaxBytes = 15;

  // A name fixed in the source; one longer than kMaxBytes is a compile error.
  template <std::size_t N>
  consteval ThreadName(const char (&name)[N]) : ThreadName(std::string_view(name, N - 1)) {}
  consteval explicit ThreadName(std::string_view name) {
    // Not a constant expression, so a name that does not fit stops the build here.
    if (name.size() > kMaxBytes) throw "a thread name holds at most 15 bytes";
    for (std::size_t i = 0; i < name.size(); ++i) text_[i] = name[i];
    size_ = name.size();
  }

  // This name followed by `index` in decimal ("nuvel-async-" and 2 give "nuvel-async-2"), for the threads of
  // a pool. Digits that do not fit within kMaxBytes are left off.
  constexpr ThreadName numbered(unsigned index) const {
    std::array<char, 10> digits{};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + index % 10);
      index /= 10;
    } while (index != 0);
    ThreadName out = *this;
    while (count > 0 && out.size_ < kMaxBytes) out.text_[out.size_++] = digits[--count];
    return out;
  }

  constexpr std::string_view view() const { return {text_.data(), size_}; }
  constexpr const char* c_str() const { return text_.data(); }

 private:
  std::array<char, kMaxBytes + 1> text_{};
  std::size_t size_ = 0;
};

// Starts a thread that names itself `name` and runs `body`. The error is the system's text when no thread
// can be started (the limit on threads reached, no memory).
template <class Body>
Result<std::thread> start_named_thread(ThreadName name, Body&& body) {
  try {
    return std::thread([name, body = std::forward<Body>(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      std::move(body)();
    });
  } catch (const std::system_error& error) {
    // Spelled out: std::thread's constructor template would otherwise compete for the error.
    return Result<std::thread>(boost::system::in_place_error, fail(error.code().message()));
  }
}

}  // namespace nuvel::util
