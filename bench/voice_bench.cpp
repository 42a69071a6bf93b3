// The voice path's per-message work: a binary speech frame of 20 ms at 24 kHz parsed into samples, the
// same 20 ms through the speaker's chain (the block with its reference tap and lip-sync meter appended to
// the playback queue, then pulled at the device's 48 kHz stereo in 10 ms buffers), a 64 KiB caption delta
// parsed with every check of the voice socket, and the redaction the trace writer applies to a provider
// payload of 256 KiB (the size from which such payloads go to files of their own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/audio/audio_out/output_sources.hpp"
#include "agent/audio/audio_out/playback_queue.hpp"
#include "agent/audio/far_end_tap.hpp"
#include "agent/audio/render_chunk.hpp"
#include "agent/state/trace_redaction/trace_redaction.hpp"
#include "agent/transport/voice_messages/voice_messages.hpp"
#include "json_inputs.hpp"
#include "support/channel.hpp"
#include "support/json.hpp"

namespace nuvel::bench {
namespace {

namespace voice_messages = runtime::voice_messages;
namespace trace_redaction = runtime::trace_redaction;

constexpr std::size_t kPcmFrameSamples = 480;  // 20 ms at 24 kHz
constexpr double kPcmFrameSeconds = 0.020;
constexpr std::uint32_t kPcmRate = 24000;
constexpr std::uint32_t kDeviceRate = 48000;
constexpr std::uint16_t kDeviceChannels = 2;
constexpr std::size_t kDeviceBufferSamples = kDeviceRate / 100 * kDeviceChannels;  // 10 ms
constexpr std::size_t kProviderPayloadBytes = 256 * 1024;

std::string pcm_frame() {
  std::string frame(voice_messages::kPcmHeaderBytes + 2 * kPcmFrameSamples, '\0');
  frame[0] = static_cast<char>(voice_messages::kPcmFrameKind);
  for (std::size_t i = 1; i < voice_messages::kPcmHeaderBytes; ++i) frame[i] = static_cast<char>(0x11 * i);
  for (std::size_t i = 0; i < kPcmFrameSamples; ++i) {
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>((i * 97) % 20000 - 10000));
    frame[voice_messages::kPcmHeaderBytes + 2 * i] = static_cast<char>(sample & 0xFF);
    frame[voice_messages::kPcmHeaderBytes + 2 * i + 1] = static_cast<char>(sample >> 8);
  }
  return frame;
}

// An "llm.request" diagnostic as the backend sends it: credentials in headers and in a log text, the
// conversation under keys that are redacted whole, a screenshot as a data URL, and a long tool catalogue
// whose descriptions and schemas are scanned string by string, until the record reaches `total_bytes`.
json::Value provider_payload(std::size_t total_bytes) {
  json::Value request;
  request.set("model", "gpt-realtime-2025-08-28");
  json::Value headers;
  headers.set("authorization", "Bearer sk-proj-0123456789abcdefghijklmnopqrstuvwxyz");
  headers.set("x-request-id", "req_8d6f0a5c3b2e4f19");
  headers.set("user-agent", "nuvel-backend/2.0 (provider-client)");
  request.set("headers", std::move(headers));
  json::Value messages;
  for (int i = 0; i < 24; ++i) {
    json::Value message;
    message.set("role", i % 2 == 0 ? "user" : "assistant");
    message.set("content", std::string(600, 'w'));
    messages.push(std::move(message));
  }
  request.set("messages", std::move(messages));
  // A small JPEG header is enough for the digest to read a size; the rest of the image is filler.
  std::string jpeg = "\xFF\xD8\xFF\xC0";
  jpeg += std::string("\x00\x11\x08\x02\xD0\x05\x00\x03", 8);
  jpeg.append(48 * 1024, '\x5A');
  std::string screenshot = "data:image/jpeg;base64,";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i + 2 < jpeg.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(jpeg[i]) << 16) |
                            (static_cast<unsigned char>(jpeg[i + 1]) << 8) |
                            static_cast<unsigned char>(jpeg[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) screenshot.push_back(kAlphabet[(n >> shift) & 63]);
  }
  request.set("screenshot", std::move(screenshot));
  std::string log;
  for (int i = 0; i < 40; ++i) {
    log += "POST /v1/responses HTTP/1.1\nAuthorization: Bearer sk-live-" + std::to_string(1000 + i) +
           "\nCookie: session=abc" + std::to_string(i) + "; theme=dark\nx-api-key: key-" + std::to_string(i) +
           "\n";
  }
  request.set("transport_log", std::move(log));

  json::Value tools;
  json::Value record;
  record.set("type", "diagnostic.trace");
  record.set("event", "llm.request");
  record.set("backendSequence", 7731);
  record.set("timestamp", "2026-01-01T09:30:12.345Z");
  record.set("session_id", "5d0b6c1e-96a4-4e59-9a7e-2f7a3c41b8d2");
  record.set("turnId", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // Each tool adds its own text and a comma to the record's.
  std::size_t size = json::to_compact(record).size() + json::to_compact(request).size() + 160;
  for (int i = 0; size < total_bytes; ++i) {
    json::Value tool;
    tool.set("name", "desktop_tool_" + std::to_string(i));
    tool.set("description",
             "Clicks, types or reads within the window the user named. Use it only after an observation; the "
             "arguments must name the element by its accessible name and role, never by coordinates alone.");
    json::Value parameters;
    parameters.set("type", "object");
    json::Value properties;
    for (const char* name : {"window", "element", "role", "value"}) {
      json::Value property;
      property.set("type", "string");
      property.set("description",
                   std::string("The ") + name + " to act on, exactly as the observation shows it.");
      properties.set(name, std::move(property));
    }
    parameters.set("properties", std::move(properties));
    tool.set("parameters", std::move(parameters));
    size += json::to_compact(tool).size() + 1;
    tools.push(std::move(tool));
  }
  request.set("tools", std::move(tools));
  json::Value data;
  data.set("model_round_id", "round_0004");
  data.set("model_round_number", 4);
  data.set("tool_batch_id", "batch_0011");
  data.set("request", std::move(request));
  record.set("data", std::move(data));
  return record;
}

void parse_pcm(benchmark::State& state) {
  const std::string frame = pcm_frame();
  for (auto _ : state) {
    auto parsed = voice_messages::parse_pcm_frame(frame);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPcmFrameSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void playback_queue(benchmark::State& state) {
  namespace audio_out = runtime::audio_out;
  auto [events, event_receiver] = util::make_channel<audio_out::PlaybackEvent>(64);
  auto [reference, reference_receiver] =
      util::make_channel<runtime::audio::RenderChunk>(runtime::audio::kRenderReferenceCapacity);
  auto playback = std::make_shared<audio_out::PlaybackState>();
  const std::uint64_t generation = playback->register_generation();
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto progress = std::make_shared<audio_out::StreamProgress>();
  audio_out::PlaybackQueue queue(kDeviceRate, kDeviceChannels);
  std::vector<std::int16_t> speech(kPcmFrameSamples);
  for (std::size_t i = 0; i < speech.size(); ++i)
    speech[i] = static_cast<std::int16_t>((static_cast<int>(i * 331) % 16000) - 8000);
  std::vector<std::int16_t> device(kDeviceBufferSamples);
  for (auto _ : state) {
    queued->fetch_add(speech.size());
    auto block =
        std::make_unique<audio_out::QueuedPcmSource>(speech, kPcmRate, 1, "turn-1", events, queued, progress);
    auto tap = std::make_unique<runtime::audio::RenderSource>(std::move(block), reference);
    queue.append(std::make_unique<audio_out::MeteredSource>(std::move(tap), playback, generation));
    queue.render(device);
    queue.render(device);
    benchmark::DoNotOptimize(device.data());
    // What the session and the voice processing thread would take.
    while (reference_receiver.try_receive()) {
    }
    while (event_receiver.try_receive()) {
    }
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPcmFrameSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void parse_assistant_delta(benchmark::State& state) {
  const std::string message = assistant_delta_message(64 * 1024);
  if (!voice_messages::parse_server_message(message)) {
    state.SkipWithError("the caption delta is refused");
    return;
  }
  for (auto _ : state) {
    auto parsed = voice_messages::parse_server_message(message);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void redact_provider_payload(benchmark::State& state) {
  const json::Value payload = provider_payload(kProviderPayloadBytes);
  const std::size_t bytes = json::to_compact(payload).size();
  for (auto _ : state) {
    // Redaction works in place: each pass gets a fresh copy, which is not timed.
    state.PauseTiming();
    json::Value fields = payload;
    state.ResumeTiming();
    trace_redaction::redact_record("llm.request", fields);
    benchmark::DoNotOptimize(fields);
    state.PauseTiming();
    fields = json::Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(std::to_string(bytes) + " bytes");
}

// A record whose one long text is dense with credential markers, as a captured header log is: each marker
// found costs a pass over the rest of the text, so this shows how the redaction grows with their number.
void redact_dense_credentials(benchmark::State& state) {
  std::string log;
  for (int i = 0; log.size() < kProviderPayloadBytes; ++i) {
    log += "Authorization: Bearer sk-live-";
    log += std::to_string(i);
    log += "\n";
  }
  json::Value payload;
  payload.set("event", "llm.request");
  payload.set("transport_log", log);
  for (auto _ : state) {
    state.PauseTiming();
    json::Value fields = payload;
    state.ResumeTiming();
    trace_redaction::redact_record("llm.request", fields);
    benchmark::DoNotOptimize(fields);
    state.PauseTiming();
    fields = json::Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

BENCHMARK(parse_pcm)->Name("voice/parse_pcm_frame_20ms");
BENCHMARK(playback_queue)->Name("voice/playback_queue_20ms");
BENCHMARK(parse_assistant_delta)->Name("voice/parse_assistant_delta_64k");
BENCHMARK(redact_provider_payload)->Name("voice/redact_provider_payload_256k");
BENCHMARK(redact_dense_credentials)->Name("voice/redact_dense_credentials_256k")->Iterations(3);

}  // namespace
}  // namespace nuvel::bench
