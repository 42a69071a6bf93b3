/*
 * Feeds the speech processing queue from three sources: control messages, push-to-talk events and
 * microphone batches, which are resampled to kSampleRate on the way. Each pass of the loop handles
 * one item and starts over, so control goes ahead of push-to-talk events, and those go ahead of
 * audio. Audio is offered without waiting and may be dropped when the queue is full, while the
 * other messages wait for room. A running batch count ties the audio to its release event, so that
 * PttReleased follows the batches it covers.
 */
#include "agent/speech/local_speech/intake.hpp"

#include <limits>

#include "agent/speech/local_speech/resample.hpp"
#include "application/telemetry/telemetry.hpp"
#include "support/channel_coroutines.hpp"

namespace nuvel::runtime::local_speech {
namespace {

// Converts one batch, lets its buffer go back to the capture side, and offers the result.
void forward_batch(audio_in::MicBatch batch, std::uint32_t mic_sample_rate,
                   const util::Sender<SpeechInput>& processing_queue, std::uint64_t& forwarded) {
  // Counts batches taken from the channel, including ones the full queue then drops; otherwise a
  // release would wait for a batch already consumed. Stops at the maximum instead of wrapping to
  // 0.
  if (forwarded < std::numeric_limits<std::uint64_t>::max()) ++forwarded;
  std::vector<std::int16_t> samples = resample_i16(batch.samples(), mic_sample_rate, kSampleRate);
  speech_input::Audio audio{std::move(samples)};
  // Must be read before the batch is moved away below.
  audio.heard_at = batch.heard_at();
  { audio_in::MicBatch released = std::move(batch); }
  if (processing_queue.try_send(std::move(audio)) == util::TrySendResult::full) {
    telemetry::increment(telemetry::Counter::local_transcript_queue_drops);
  }
}

}  // namespace

boost::asio::awaitable<void> resample_forward_task(util::Receiver<audio_in::MicBatch> batches,
                                                   util::Receiver<audio_in::MicControl> mic_control,
                                                   util::Receiver<SpeechInput> control,
                                                   util::Sender<SpeechInput> processing_queue,
                                                   std::uint32_t mic_sample_rate) {
  util::AsyncWaiter waiter(co_await boost::asio::this_coro::executor);
  waiter.watch(control);
  waiter.watch(mic_control);
  waiter.watch(batches);
  // Batches converted since the last release, to tell how many a release still has to wait for.
  std::uint64_t forwarded = 0;
  // Values that live across a co_await are declared outside if and while conditions: g++ 12 does not keep a
  // condition's variable in the coroutine frame.
  for (;;) {
    // Restarting after each message drains control before any microphone work is looked at.
    std::optional<SpeechInput> message = control.try_receive();
    if (message) {
      (void)co_await util::async_send(processing_queue, std::move(*message));
      continue;
    }
    // A closed control channel is passed on as Shutdown; the other two exits below end the task
    // without sending one.
    if (control.is_closed()) {
      SpeechInput shutdown = speech_input::Shutdown{};
      (void)co_await util::async_send(processing_queue, std::move(shutdown));
      co_return;
    }
    std::optional<audio_in::MicControl> mic_message = mic_control.try_receive();
    if (mic_message) {
      if (std::holds_alternative<audio_in::mic_control::Pressed>(*mic_message)) {
        SpeechInput pressed = speech_input::PttPressed{};
        (void)co_await util::async_send(processing_queue, std::move(pressed));
        continue;
      }
      auto& released = std::get<audio_in::mic_control::Released>(*mic_message);
      // The release can be seen before its audio, because mic_control is polled first. With
      // released.batches = 5 and forwarded = 3, two more batches are awaited; if forwarded is
      // already 5 or more, none are.
      const std::uint64_t outstanding = released.batches > forwarded ? released.batches - forwarded : 0;
      for (std::uint64_t i = 0; i < outstanding; ++i) {
        std::optional<audio_in::MicBatch> batch = co_await util::async_receive(batches);
        // Batches closed early: stop waiting, but still send the release with its tail.
        if (!batch) break;
        forward_batch(std::move(*batch), mic_sample_rate, processing_queue, forwarded);
      }
      SpeechInput release =
          speech_input::PttReleased{resample_i16(released.tail, mic_sample_rate, kSampleRate)};
      (void)co_await util::async_send(processing_queue, std::move(release));
      // The next release counts its batches from zero.
      forwarded = 0;
      continue;
    }
    if (mic_control.is_closed()) co_return;
    if (auto batch = batches.try_receive()) {
      forward_batch(std::move(*batch), mic_sample_rate, processing_queue, forwarded);
      continue;
    }
    if (batches.is_closed()) co_return;
    // Reached only when all three channels had nothing to take and none was found closed.
    co_await waiter.wait();
  }
}

}  // namespace nuvel::runtime::local_speech
