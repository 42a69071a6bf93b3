/*
 * Reserves room for a chunk in the shared sample counter before sending it, so two parties never
 * count on the same space. deliver_pcm_chunk validates the chunk and makes the first try, and poll
 * repeats it until there is an outcome. Once outcome_ is set it is final, and later polls return
 * it unchanged.
 */
#include "agent/session/websocket_session/pcm_delivery.hpp"

#include <limits>
#include <utility>

namespace nuvel::runtime::websocket_session {

PcmDelivery deliver_pcm_chunk(std::vector<std::int16_t> samples, SpeechOutput& output,
                              const voice_messages::Uuid& turn_id,
                              std::chrono::steady_clock::time_point now) {
  PcmDelivery delivery(output, turn_id);
  delivery.turn_text_ = voice_messages::uuid_text(turn_id);
  delivery.next_try_ = now;
  const std::optional<ActiveStream> stream = output.active_stream();
  if (!stream || stream->turn_id != delivery.turn_text_ || !stream->queued_samples) {
    delivery.outcome_ = fail(std::string(kChunkNotForActiveTurn));
    return delivery;
  }
  // A chunk larger than the whole bound would not fit even into an empty queue, so it fails now
  // instead of waiting forever.
  if (samples.size() > stream->bound_samples) {
    delivery.outcome_ = fail(std::string(kChunkOverBound));
    return delivery;
  }
  delivery.counter_ = stream->queued_samples;
  delivery.bound_ = stream->bound_samples;
  delivery.samples_ = std::move(samples);
  delivery.try_hand_over();
  if (!delivery.outcome_) delivery.next_try_ = now + kBackpressureRetry;
  return delivery;
}

void PcmDelivery::try_hand_over() {
  const std::uint64_t count = samples_.size();
  std::uint64_t queued = counter_->load();
  for (;;) {
    const bool overflows = queued > std::numeric_limits<std::uint64_t>::max() - count;
    // With a bound of 96000 and 90000 queued, a chunk of 8000 has to wait; once the queue is down
    // to 88000 it fits exactly.
    if (overflows || queued + count > bound_) return;  // no room yet
    // A failed exchange loads the current count into queued, so the room is checked again with the
    // fresh value.
    if (counter_->compare_exchange_weak(queued, queued + count)) break;
  }
  PcmCommand command{turn_text_, std::move(samples_), counter_};
  auto sent = output_->send_pcm(std::move(command));
  if (!sent) {
    // The reservation is given back, never below zero: the output thread may have lowered it meanwhile.
    std::uint64_t now_queued = counter_->load();
    // If 500 samples are left on the counter and the chunk had 800, the result is 0, where a plain
    // unsigned subtraction would wrap round.
    while (!counter_->compare_exchange_weak(now_queued, now_queued > count ? now_queued - count : 0)) {
    }
    outcome_ = fail("audio output queue closed: " + sent.error().message);
    return;
  }
  outcome_ = Result<void>();
}

std::optional<Result<void>> PcmDelivery::poll(std::chrono::steady_clock::time_point now) {
  if (outcome_) return outcome_;
  if (now < next_try_) return std::nullopt;
  try_hand_over();
  if (outcome_) return outcome_;
  // Still no room: the wait goes on only while the output plays the same stream (same counter object).
  const std::optional<ActiveStream> stream = output_->active_stream();
  if (!stream || stream->turn_id != turn_text_ || stream->queued_samples != counter_) {
    outcome_ = fail(std::string(kStreamCancelledDuringBackpressure));
    return outcome_;
  }
  next_try_ = now + kBackpressureRetry;
  return std::nullopt;
}

}  // namespace nuvel::runtime::websocket_session
