// Recognition in the backend, for Japanese: the worker that takes each finished utterance, uploads it as
// a WAV file (backend::transcribe_speech) and answers with the same events as the local recogniser. A
// result that newer speech has made obsolete (its generation is no longer current) is dropped unsent.
//
// Threading: upload_cloud_stt is one task on the agent thread's runtime; it waits on the utterance channel
// and the network without blocking the thread, and it owns everything it is given. It ends when the
// utterance channel closes (after finishing an upload under way), or when the runtime drops it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "agent/speech/local_speech/speech_records.hpp"
#include "application/agent_host/agent_host.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::local_speech {

// Mono 16-bit PCM in a RIFF/WAVE file: a 44-byte header and the samples little-endian. Errors: "WAV data
// size overflow", "WAV data too large" (over 2^32 - 1 bytes of samples), "WAV RIFF size overflow".
Result<std::string> encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

// Sends ModelReady, then for each utterance one event: Transcript (the text trimmed), TranscriptEmpty, or
// TranscriptFailed with the upload's error text; only the backend's refusal of the account
// ("account_access_recheck_required") is an Error, which ends the voice session. Every upload is counted
// with telemetry::record_japanese_stt, except a WAV that could not be made and a dropped result.
boost::asio::awaitable<void> upload_cloud_stt(agent_host::AgentSettings settings,
                                              util::Receiver<Utterance> utterances,
                                              util::Sender<LocalSpeechEvent> events,
                                              std::shared_ptr<GenerationCounter> generation);

}  // namespace nuvel::runtime::local_speech
