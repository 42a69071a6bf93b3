/*
 * Checks that a thread started with a name can already read that name in its own body, and that
 * numbered names are shortened at compile time to the length limit of thread names.
 */
#include "support/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <string>

namespace nuvel::util {
namespace {

std::string own_thread_name() {
  // The zeroed buffer is longer than the 16 bytes a Linux thread name takes with its terminator,
  // so the text read back ends properly.
  std::array<char, 32> name{};
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), name.data(), name.size()), 0);
  return name.data();
}

TEST(NamedThread, TheThreadCarriesItsNameBeforeItsBodyRuns) {
  std::string seen;
  auto thread = start_named_thread("nuvel-test-15by", [&seen] { seen = own_thread_name(); });
  ASSERT_TRUE(thread) << thread.error().message;
  // The body writes to a local by reference, so the join must come before the comparison.
  thread->join();
  EXPECT_EQ(seen, "nuvel-test-15by");
}

TEST(NamedThread, NumberedNamesKeepWithinTheSystemLimit) {
  constexpr ThreadName kPool{"nuvel-async-"};
  static_assert(kPool.numbered(7).view() == "nuvel-async-7");
  static_assert(kPool.numbered(120).view() == "nuvel-async-120");
  // The prefix takes 12 of the 15 bytes, which leaves room for three digits: 12345 becomes 123.
  static_assert(kPool.numbered(12345).view() == "nuvel-async-123", "digits past 15 bytes are left off");
  static_assert(ThreadName{"exactly-15-byte"}.view().size() == ThreadName::kMaxBytes);
  // ThreadName{"sixteen-byte-nam"} does not compile.
}

}  // namespace
}  // namespace nuvel::util
