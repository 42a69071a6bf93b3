// The intake of voice processing: one task that merges the session's control messages, the microphone's
// push-to-talk messages and its sample batches, converts the audio to 16 kHz and feeds the processing
// queue of the voice processing thread. Control always wins over push-to-talk messages, and those over
// audio; a push-to-talk release waits for the batches its opening delivered, so the release follows them.
//
// Threading: a task on the agent thread's runtime that never blocks it: receives and control sends are
// awaited, audio is offered without waiting and dropped (and counted) when the queue is full. It ends when
// one of its inputs closes; a closed control channel first sends Shutdown. Dropping the processing queue's
// sender when it ends closes the queue for the thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "agent/audio/audio_in/mic_input.hpp"
#include "agent/speech/local_speech/speech_records.hpp"
#include "support/channel.hpp"

namespace nuvel::runtime::local_speech {

boost::asio::awaitable<void> resample_forward_task(util::Receiver<audio_in::MicBatch> batches,
                                                   util::Receiver<audio_in::MicControl> mic_control,
                                                   util::Receiver<SpeechInput> control,
                                                   util::Sender<SpeechInput> processing_queue,
                                                   std::uint32_t mic_sample_rate);

}  // namespace nuvel::runtime::local_speech
