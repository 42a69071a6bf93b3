/*
 * Turns finished utterances into transcripts by uploading each one as an in-memory WAV. The worker
 * loop receives an utterance, has it encoded and transcribed, and forwards the resulting event, if
 * there is one. The shared generation counter is read after the upload, so speech that arrived
 * meanwhile can void the answer.
 */
#include "agent/speech/local_speech/cloud_stt.hpp"

#include <chrono>
#include <cstddef>
#include <limits>

#include "agent/agent_error.hpp"
#include "agent/transport/backend/speech_transcription.hpp"
#include "application/telemetry/telemetry.hpp"
#include "support/channel_coroutines.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::local_speech {
namespace {

constexpr std::size_t kWavHeaderBytes = 44;

// Writes the low byte first by shifting, so the output is little-endian whatever the host's byte
// order; 0x1234 becomes 34 12.
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

Result<std::string> encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  if (samples.size() > std::numeric_limits<std::size_t>::max() / 2) return fail("WAV data size overflow");
  const std::size_t data_bytes = samples.size() * 2;
  constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  if (data_bytes > kMaxU32) return fail("WAV data too large");
  // The RIFF size field counts the 36 header bytes after it as well as the samples, so data that
  // fits its own 32-bit field can still be too long here: the limit is 4294967295 - 36 =
  // 4294967259 bytes.
  if (data_bytes + 36 > kMaxU32) return fail("WAV RIFF size overflow");
  std::string wav;
  wav.reserve(kWavHeaderBytes + data_bytes);
  wav += "RIFF";
  put_u32(wav, static_cast<std::uint32_t>(36 + data_bytes));
  wav += "WAVEfmt ";
  put_u32(wav, 16);
  put_u16(wav, 1);  // PCM
  put_u16(wav, 1);  // one channel
  put_u32(wav, sample_rate);
  // Bytes per second: one channel of two-byte samples, so a rate of 16000 gives 32000. The block
  // size of 2 and the 16 bits below must agree with it.
  put_u32(wav, sample_rate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  wav += "data";
  put_u32(wav, static_cast<std::uint32_t>(data_bytes));
  for (const std::int16_t sample : samples) put_u16(wav, static_cast<std::uint16_t>(sample));
  return wav;
}

namespace {

// The event for one utterance, or nothing when newer speech has made its result obsolete.
boost::asio::awaitable<std::optional<LocalSpeechEvent>> transcribe_utterance(
    const Utterance& utterance, const agent_host::AgentSettings& settings,
    const GenerationCounter& generation) {
  const std::chrono::nanoseconds audio_duration = audio_duration_of(utterance.samples.size());
  auto wav = encode_wav(utterance.samples, kSampleRate);
  if (!wav) co_return local_speech_event::TranscriptFailed{wav.error().message};
  const auto started = std::chrono::steady_clock::now();
  auto transcript = co_await backend::transcribe_speech(*wav, settings);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Read only after the await, since the generation may move on while the upload is suspended. An
  // encoding failure returns earlier and is reported even for an obsolete utterance.
  if (utterance.generation != generation.load()) co_return std::nullopt;

  if (!transcript) {
    telemetry::record_japanese_stt(elapsed, false);
    logging::log_warn(kLogTarget, "local_speech event=cloud_transcription_failed generation=" +
                                      std::to_string(utterance.generation));
    std::string text = std::move(transcript.error().message);
    // A refused account fails every later upload too, so it ends the session; anything else concerns this
    // utterance alone.
    if (text == agent::kAccountRecheckRequired) co_return local_speech_event::Error{std::move(text)};
    co_return local_speech_event::TranscriptFailed{std::move(text)};
  }
  telemetry::record_japanese_stt(elapsed, true);
  // The view owns nothing and points into the transcript, so the event below gets its own string.
  const std::string_view trimmed = util::trim_unicode_whitespace(*transcript);
  if (trimmed.empty()) co_return local_speech_event::TranscriptEmpty{};
  co_return local_speech_event::Transcript{std::string(trimmed), audio_duration, utterance.trailing_silence};
}

}  // namespace

boost::asio::awaitable<void> upload_cloud_stt(agent_host::AgentSettings settings,
                                              util::Receiver<Utterance> utterances,
                                              util::Sender<LocalSpeechEvent> events,
                                              std::shared_ptr<GenerationCounter> generation) {
  LocalSpeechEvent ready = local_speech_event::ModelReady{};
  (void)co_await util::async_send(events, std::move(ready));
  // g++ 12 does not keep a while condition's variable in the coroutine frame across the awaits of the body.
  for (;;) {
    std::optional<Utterance> utterance = co_await util::async_receive(utterances);
    if (!utterance) break;
    // Awaited in place, so uploads run one at a time and events leave in utterance order. The
    // references passed stay valid because this frame holds their targets.
    std::optional<LocalSpeechEvent> event = co_await transcribe_utterance(*utterance, settings, *generation);
    if (event) (void)co_await util::async_send(events, std::move(*event));
  }
}

}  // namespace nuvel::runtime::local_speech
