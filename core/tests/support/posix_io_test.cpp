/*
 * Checks that a write helper delivers a whole buffer through a pipe even when the system takes it
 * in parts, and that failures come back as errno values, with zero for success.
 */
#include "support/posix_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/unique_fd.hpp"

namespace nuvel::util {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed pipe
    // call is recorded and construction goes on.
    EXPECT_EQ(::pipe(fds), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // End of input and a read error both end the loop, so an error shows up as text that is too
    // short.
    if (count <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(count));
  }
}

TEST(PosixIo, WritesABufferLargerThanThePipeHoldsWhole) {
  // A pipe holds 64 KiB, so the write is taken in parts while the reader empties it.
  const std::string bytes(1024 * 1024, 'x');
  Pipe pipe;
  std::string received;
  // The reader must be running before the write: 1 MiB is 16 times what the pipe holds, and the
  // write would otherwise block.
  std::thread reader([&] { received = read_to_end(pipe.read_end.get()); });
  EXPECT_EQ(write_all(pipe.write_end.get(), bytes), 0);
  // The reader sees the end of input once the write end is closed. Without this line the join
  // would wait forever.
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_EQ(received, bytes);
}

TEST(PosixIo, GivesTheErrnoOfTheFailedWriteAndItsText) {
  Pipe pipe;
  // The descriptor is open, but not for writing, which gives the same errno as an invalid one.
  EXPECT_EQ(write_all(pipe.read_end.get(), "x"), EBADF);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write is no write";
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace nuvel::util
