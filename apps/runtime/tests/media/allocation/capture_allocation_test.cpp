// The microphone callback allocates nothing once running. Its own binary: it replaces the global
// allocation functions with counting ones, which only the capture thread's calls are charged to.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>
#include <thread>

#include "agent/audio/audio_in/input.hpp"
#include "agent/voice_control.hpp"
#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "doubles/platform/keyboard_state/fake_keyboard_state.hpp"
#include "support/channel_coroutines.hpp"

namespace {

thread_local bool t_counting = false;
std::atomic<std::uint64_t> g_counted_allocations{0};

void* counted_allocation(std::size_t bytes, std::size_t alignment) {
  if (t_counting) g_counted_allocations.fetch_add(1);
  if (bytes == 0) bytes = 1;
  void* memory = alignment > alignof(std::max_align_t)
                     ? std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment)
                     : std::malloc(bytes);
  return memory;
}

}  // namespace

// The replacements pair malloc with free themselves; the compiler's check of new against free does not know
// that they replace the library's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every form of the global allocation functions, so that each pair meets its own kind (the sanitizer
// builds check that).
void* operator new(std::size_t bytes) {
  if (void* memory = counted_allocation(bytes, 0)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return counted_allocation(bytes, 0); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return counted_allocation(bytes, 0);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  if (void* memory = counted_allocation(bytes, static_cast<std::size_t>(alignment))) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return operator new(bytes, alignment); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_allocation(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_allocation(bytes, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

namespace nuvel::runtime::audio_in {
namespace {

using platform::audio::CaptureBlock;
using platform::audio::DeviceInfo;
using platform::audio::FakeAudioEndpoints;
using platform::audio::FakeDevice;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

// The consumer as the intake task is: a coroutine on its own io_context thread awaiting the batch channel,
// which wakes it through the channel's waker; it drops each batch, so the buffer goes back to the pool.
boost::asio::awaitable<void> drain(util::Receiver<MicBatch>& batches, std::atomic<std::uint64_t>& received) {
  while (auto batch = co_await util::async_receive(batches)) received.fetch_add(1);
}

TEST(CaptureCallback, AllocatesNothingInTheSteadyState) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kStereoBlock = 2 * 480;  // 10 ms of 48 kHz stereo, the device's callback
  auto endpoints = std::make_shared<FakeAudioEndpoints>(FakeAudioEndpoints::Script{
      {FakeDevice{
          DeviceInfo{"mic", "Desk Microphone"}, StreamConfig{kRate, 2, SampleFormat::i16}, {}, {}, {}}},
      {},
      "mic",
      std::nullopt,
      {}});
  agent::VoiceControl voice("ruda", agent::VoiceInput{std::nullopt, true});
  voice.session_requested.store(true);
  auto input =
      open_microphone(std::nullopt, voice,
                      MicDevices{endpoints, std::make_shared<platform::keyboard_state::FakeKeyboardState>()});
  ASSERT_TRUE(input) << input.error().message;

  std::atomic<std::uint64_t> received{0};
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, drain(input->batches, received), boost::asio::detached);
  std::thread consumer([&io] { io.run(); });

  std::vector<std::int16_t> block(kStereoBlock);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::int16_t>((i * 131) % 4000 - 2000);
  std::uint64_t delivered = 0;
  // One callback at a time, each waiting until the consumer has taken what it sent, as at real-time pace.
  auto callback = [&](bool counted) {
    t_counting = counted;
    const bool running = endpoints->deliver_capture(CaptureBlock(std::span<const std::int16_t>(block)));
    t_counting = false;
    ASSERT_TRUE(running);
    ++delivered;
    const std::uint64_t batches = delivered / 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.load() < batches && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(received.load(), batches);
  };
  // Warm-up: the first callbacks may reserve what the steady state then reuses.
  for (int i = 0; i < 100; ++i) callback(false);
  g_counted_allocations.store(0);
  for (int i = 0; i < 1000; ++i) callback(true);
  EXPECT_EQ(g_counted_allocations.load(), 0u) << "allocations in 1,000 steady-state capture callbacks";
  EXPECT_EQ(received.load(), 550u);

  input->stream.reset();  // the capture side goes, the channel closes, the consumer ends
  consumer.join();
}

}  // namespace
}  // namespace nuvel::runtime::audio_in
