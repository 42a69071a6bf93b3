/*
 * Stands in for the speech input, speech output and vision capture of a session, so that tests
 * need no microphone, sound device or camera. Scripted speech turns the lines of a growing text
 * file into events on a channel, read by a thread of its own. The output queues PCM for one active
 * stream and uses it up in real time or when a test calls play; what happened is told through an
 * event queue, all under one mutex. The vision side hands out a stored JPEG once its source is
 * open, and the JPEG helpers grow or shrink frames through comment segments.
 */
#include "doubles/agent/session/websocket_session/fake_services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::runtime::websocket_session::fakes {
namespace {

namespace speech_event = local_speech::local_speech_event;

// How far each script file has been followed in this process, so that lines are taken once per process.
std::mutex& script_offsets_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Keyed by the script's path and shared by every ScriptedSpeech in the process, so one made later
// on the same file goes on after the last line taken. Hold script_offsets_mutex while using the
// map.
std::map<std::string, std::uint64_t>& script_offsets() {
  static std::map<std::string, std::uint64_t> offsets;
  return offsets;
}

// The line must begin with `word`. One space is dropped, not more: "final  hi" gives " hi", and
// "final" alone gives an empty rest.
std::string_view rest_after(std::string_view line, std::string_view word) {
  std::string_view rest = line.substr(word.size());
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

// The word must end at a space or at the line's end, so "finally" is not taken for "final".
bool starts_with_word(std::string_view line, std::string_view word) {
  return line == word || (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
}

constexpr unsigned char kJpeg[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00,
    0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x0a, 0x07, 0x07, 0x08, 0x07, 0x06, 0x0a, 0x08, 0x08,
    0x08, 0x0b, 0x0a, 0x0a, 0x0b, 0x0e, 0x18, 0x10, 0x0e, 0x0d, 0x0d, 0x0e, 0x1d, 0x15, 0x16, 0x11, 0x18,
    0x23, 0x1f, 0x25, 0x24, 0x22, 0x1f, 0x22, 0x21, 0x26, 0x2b, 0x37, 0x2f, 0x26, 0x29, 0x34, 0x29, 0x21,
    0x22, 0x30, 0x41, 0x31, 0x34, 0x39, 0x3b, 0x3e, 0x3e, 0x3e, 0x25, 0x2e, 0x44, 0x49, 0x43, 0x3c, 0x48,
    0x37, 0x3d, 0x3e, 0x3b, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x0a, 0x0b, 0x0b, 0x0e, 0x0d, 0x0e, 0x1c, 0x10,
    0x10, 0x1c, 0x3b, 0x28, 0x22, 0x28, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b,
    0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b,
    0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0x3b,
    0x3b, 0x3b, 0x3b, 0x3b, 0x3b, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x18, 0x00, 0x20, 0x03, 0x01, 0x22,
    0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xc4, 0x00, 0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x07, 0xff, 0xc4, 0x00,
    0x15, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x04, 0xff, 0xc4, 0x00, 0x17, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x06, 0x08, 0xff, 0xc4, 0x00, 0x19, 0x11,
    0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x04, 0x05, 0x31, 0xb1, 0x02, 0x14, 0x85, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x11,
    0x03, 0x11, 0x00, 0x3f, 0x00, 0xcc, 0x5c, 0x15, 0xc3, 0xbe, 0xc0, 0x20, 0x16, 0xc5, 0xe6, 0x8e, 0x5a,
    0x7c, 0x09, 0xe0, 0xae, 0x9c, 0x65, 0x75, 0x0d, 0x4a, 0x84, 0x01, 0xfd, 0xb0, 0x7f, 0xff, 0xd9,
};

constexpr unsigned char kCommentMarker = 0xfe;
constexpr unsigned char kStartOfScan = 0xda;
// A segment's 16-bit length counts its own two bytes, which leaves 65,535 - 2 for the payload.
constexpr std::size_t kMaxCommentPayload = 65'533;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Scripted speech
// ---------------------------------------------------------------------------------------------------------

Result<ScriptStep> parse_script_line(std::string_view line) {
  // Lets a script with CRLF line ends parse as one with LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return ScriptStep{ScriptNothing{}};
  if (starts_with_word(line, "sleep")) {
    const std::string_view digits = rest_after(line, "sleep");
    std::uint64_t ms = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // The number must fill the whole rest: "sleep 20ms", "sleep -5", a bare "sleep" and a value
    // too large for 64 bits all drop through to the failure at the end.
    if (read.ec == std::errc() && read.ptr == digits.data() + digits.size() && !digits.empty()) {
      return ScriptStep{ScriptSleep{std::chrono::milliseconds(ms)}};
    }
  } else if (line == "model_ready") {
    return ScriptStep{local_speech::LocalSpeechEvent{speech_event::ModelReady{}}};
  } else if (line == "ptt_started") {
    return ScriptStep{local_speech::LocalSpeechEvent{speech_event::PttStarted{}}};
  } else if (line == "speech_started") {
    return ScriptStep{local_speech::LocalSpeechEvent{speech_event::SpeechStarted{}}};
  } else if (line == "empty") {
    return ScriptStep{local_speech::LocalSpeechEvent{speech_event::TranscriptEmpty{}}};
  } else if (starts_with_word(line, "final")) {
    // No audio lies behind a scripted transcript, so its durations are fixed. A bare "final" gives
    // a transcript with empty text, not the TranscriptEmpty event of "empty".
    speech_event::Transcript transcript;
    transcript.text = std::string(rest_after(line, "final"));
    transcript.audio_duration = kScriptedUtterance;
    transcript.trailing_silence = kScriptedEndpointDelay;
    return ScriptStep{local_speech::LocalSpeechEvent{std::move(transcript)}};
  } else if (starts_with_word(line, "fail")) {
    return ScriptStep{
        local_speech::LocalSpeechEvent{speech_event::Error{std::string(rest_after(line, "fail"))}}};
  }
  return fail("speech script line is not understood: " + std::string(line));
}

ScriptedSpeech::ScriptedSpeech()
    : ScriptedSpeech(
          util::make_channel<local_speech::LocalSpeechEvent>(local_speech::kEventChannelCapacity)) {}

// Takes both ends of one channel and queues ModelReady at once, ahead of anything a script sends.
ScriptedSpeech::ScriptedSpeech(Channel channel)
    : sender_(std::move(channel.first)), events_(std::move(channel.second)) {
  (void)sender_->try_send(speech_event::ModelReady{});
}

// The delegated constructor finishes first, so the channel exists before the thread that sends on
// it starts.
ScriptedSpeech::ScriptedSpeech(std::filesystem::path script) : ScriptedSpeech() {
  reader_ = std::thread([this, script = std::move(script)]() mutable { follow_script(std::move(script)); });
}

ScriptedSpeech::~ScriptedSpeech() {
  // Set before the join, so that the reader leaves its polling and its sleeps.
  stopping_.store(true);
  // The reader may wait for room in the queue; releasing the receiver first lets that send fail.
  { auto dropped = std::move(events_); }
  // The reader uses this object's members and must end before they go. Without a script there is
  // no thread to join.
  if (reader_.joinable()) reader_.join();
}

void ScriptedSpeech::follow_script(std::filesystem::path script) {
  const std::string key = script.string();
  // The sends below go through this copy and not through sender_, which close_events resets.
  const util::Sender<local_speech::LocalSpeechEvent> sender = *sender_;
  // Sleeps in slices of at most one poll interval, so that a long "sleep" line does not hold up
  // the destructor.
  const auto sleep_while_running = [this](std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kScriptPollInterval, until - std::chrono::steady_clock::now()));
    }
  };
  std::string pending;
  while (!stopping_.load()) {
    std::uint64_t offset = 0;
    {
      // A path not seen before starts at offset 0. The lock covers only the lookup, not the
      // reading or sleeping that follows.
      std::lock_guard lock(script_offsets_mutex());
      offset = script_offsets()[key];
    }
    // Opened afresh each round, so a script created after the start is still found.
    UniqueFd fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[kMaxScriptLineBytes];
    const ssize_t got =
        fd.get() < 0 ? -1 : ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(offset));
    // A missing file, a failed read and the end of the file are treated alike: wait and look
    // again.
    if (got <= 0) {
      sleep_while_running(kScriptPollInterval);
      continue;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    const std::size_t end = chunk.find('\n');
    if (end == std::string_view::npos) {
      // A full buffer without a line end means that the line can never fit, so waiting would not
      // help and the reader gives up.
      if (chunk.size() == sizeof buffer) {
        (void)sender.send(speech_event::Error{"speech script line is too long"});
        return;
      }
      sleep_while_running(kScriptPollInterval);  // the writer is still writing this line
      continue;
    }
    {
      std::lock_guard lock(script_offsets_mutex());
      // Moves past this one line and its '\n': from offset 10 with the line end at index 5, the
      // next read starts at 16. Done before parsing, so a line that is not understood is not read
      // again by a later reader.
      script_offsets()[key] = offset + end + 1;
    }
    auto step = parse_script_line(chunk.substr(0, end));
    if (!step) {
      (void)sender.send(speech_event::Error{step.error().message});
      return;
    }
    // A blank line or a comment matches neither branch, and the loop goes on to the next line.
    if (auto* pause = std::get_if<ScriptSleep>(&*step)) {
      sleep_while_running(pause->duration);
    } else if (auto* event = std::get_if<local_speech::LocalSpeechEvent>(&*step)) {
      // A failed send means that the receiver is gone, as in destruction, so the thread ends.
      if (!sender.send(std::move(*event))) return;
    }
  }
}

void ScriptedSpeech::assistant_audio(std::uint8_t stage, bool audible) {
  std::lock_guard lock(mutex_);
  commands_.push_back("assistant_audio " + std::to_string(stage) + (audible ? " true" : " false"));
}

void ScriptedSpeech::microphone_mode(bool open) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::string("microphone_mode ") + (open ? "true" : "false"));
}

// Releases only this object's sender; a running script reader keeps its own copy.
void ScriptedSpeech::close_events() { sender_.reset(); }

std::vector<std::string> ScriptedSpeech::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// ---------------------------------------------------------------------------------------------------------
// Speech output
// ---------------------------------------------------------------------------------------------------------

FakeSpeechOutput::FakeSpeechOutput(Pace pace, std::optional<util::Sender<audio::RenderChunk>> played)
    : played_(std::move(played)) {
  // With any other pace no thread runs, and samples are used up only when the test calls play.
  if (pace != Pace::real_time) return;
  thread_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    while (!stopping_.load()) {
      // Counted from the previous deadline and not from now, so a late wake-up does not slow the
      // overall rate.
      next += kFakePlaybackStep;
      std::this_thread::sleep_until(next);
      std::lock_guard lock(mutex_);
      // Interleaved samples in one step: 24,000 Hz mono over 20 ms would be 480. With no stream
      // the step is 0, which still lets play_locked clear the meter.
      const std::size_t step = active_ ? static_cast<std::size_t>(active_->rate) * active_->channels *
                                             static_cast<std::size_t>(kFakePlaybackStep.count()) / 1000
                                       : 0;
      play_locked(step);
    }
  });
}

FakeSpeechOutput::~FakeSpeechOutput() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

// The caller holds mutex_.
Result<void> FakeSpeechOutput::check_open_locked() const {
  if (closed_) return fail("audio output queue closed: output thread stopped");
  return {};
}

Result<void> FakeSpeechOutput::begin_stream(std::string_view name, std::uint32_t sample_rate,
                                            std::uint16_t channels) {
  std::lock_guard lock(mutex_);
  if (name.empty() || sample_rate == 0 || channels == 0) return fail("invalid PCM stream parameters");
  if (auto open = check_open_locked(); !open) return open;
  Stream stream;
  stream.name = std::string(name);
  // A new counter for each stream tells it from an earlier one of the same name; send_pcm compares
  // the pointers.
  stream.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Two seconds of samples, 48,000 for 24,000 Hz mono, widened before multiplying. It is only
  // reported by active_stream; send_pcm does not enforce it.
  stream.bound = static_cast<std::uint64_t>(sample_rate) * channels * 2;
  stream.rate = sample_rate;
  stream.channels = channels;
  // Replaces a stream still playing: its unplayed samples are dropped and no event tells of it.
  active_ = std::move(stream);
  log_.push_back("begin " + std::string(name));
  return {};
}

Result<void> FakeSpeechOutput::finish_stream(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto open = check_open_locked(); !open) return open;
  log_.push_back("finish " + std::string(name));
  // Only marks the stream. play_locked reports completion once the queued samples are used up.
  if (active_ && active_->name == name) active_->finished = true;
  return {};
}

Result<void> FakeSpeechOutput::stop_stream(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto open = check_open_locked(); !open) return open;
  log_.push_back("stop " + std::string(name));
  if (active_ && active_->name == name) {
    active_.reset();
    meter_ = {};
  }
  // Sent even when the named stream is not the active one, so each accepted stop gets its event.
  events_.push_back({PlaybackEvent::Kind::stream_silenced, std::string(name), {}});
  return {};
}

std::optional<PlaybackEvent> FakeSpeechOutput::try_recv_event() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  PlaybackEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

LevelMeter FakeSpeechOutput::level_meter() {
  std::lock_guard lock(mutex_);
  return meter_;
}

std::optional<ActiveStream> FakeSpeechOutput::active_stream() {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  // The counter is shared, not copied. This class only lowers it, as samples are played; raising
  // it is left to whoever queues them.
  return ActiveStream{active_->name, active_->counter, active_->bound};
}

Result<void> FakeSpeechOutput::send_pcm(PcmCommand command) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("output thread stopped");
  // A chunk for a stream that was stopped or replaced meanwhile is dropped, as the output thread does.
  if (active_ && active_->name == command.turn_id && active_->counter == command.queued_samples) {
    active_->samples.insert(active_->samples.end(), command.samples.begin(), command.samples.end());
    // The high-water mark runs across streams and is not reset by a new one.
    max_queued_ = std::max(max_queued_, active_->samples.size());
  }
  return {};
}

void FakeSpeechOutput::play(std::size_t samples) {
  std::lock_guard lock(mutex_);
  play_locked(samples);
}

// The caller holds mutex_. Takes up to `samples` from the front of the active stream, then updates
// the counter, the meter and the events in that order.
void FakeSpeechOutput::play_locked(std::size_t samples) {
  if (!active_) {
    meter_ = {};
    return;
  }
  Stream& stream = *active_;
  const std::size_t taken = std::min(samples, stream.samples.size());
  if (taken > 0) {
    std::vector<std::int16_t> chunk(stream.samples.begin(),
                                    stream.samples.begin() + static_cast<long>(taken));
    stream.samples.erase(stream.samples.begin(), stream.samples.begin() + static_cast<long>(taken));
    std::uint64_t queued = stream.counter->load();
    // The counter can change outside mutex_, hence the exchange loop. It stops at zero instead of
    // wrapping: 300 queued less 480 taken gives 0.
    while (!stream.counter->compare_exchange_weak(queued, queued > taken ? queued - taken : 0)) {
    }
    double energy = 0;
    for (const std::int16_t sample : chunk) energy += static_cast<double>(sample) * sample;
    const float rms = static_cast<float>(std::sqrt(energy / static_cast<double>(chunk.size())));
    // Loudness relative to kFullMouthRms, capped at 1. The chunk is not empty here, so the mean
    // above never divides by zero.
    meter_ = {std::min(1.0F, rms / kFullMouthRms), 0.0F};
    // Reported once per stream, when its first samples are taken, even if they are all zero.
    if (!stream.audible) {
      stream.audible = true;
      events_.push_back({PlaybackEvent::Kind::first_audible, stream.name, {}});
    }
    stream.dry = false;
    played_total_ += taken;
    // Last use of the chunk, which is moved away. try_send's result is ignored, so a failed send
    // does not stop playback.
    if (played_) (void)played_->try_send(audio::RenderChunk{std::move(chunk), stream.rate, stream.channels});
  } else {
    meter_ = {};
    // One underrun per gap: `dry` holds back repeats until samples flow again. A stream that has
    // not yet sounded or is already finished reports none.
    if (!stream.finished && stream.audible && !stream.dry) {
      stream.dry = true;
      events_.push_back({PlaybackEvent::Kind::underrun, stream.name, {}});
    }
  }
  // Checked after the samples are taken, so the call that plays the last ones also completes the
  // stream. A finished stream with nothing queued completes on the next call, even play(0).
  if (stream.finished && stream.samples.empty()) {
    events_.push_back({PlaybackEvent::Kind::playback_complete, stream.name, {}});
    active_.reset();
  }
}

void FakeSpeechOutput::fail_device(std::string message) {
  std::lock_guard lock(mutex_);
  // Only queues the event; the stream stays active and the queue stays open.
  events_.push_back(
      {PlaybackEvent::Kind::device_failed, active_ ? active_->name : std::string(), std::move(message)});
}

void FakeSpeechOutput::close_queue() {
  std::lock_guard lock(mutex_);
  // From here on beginning, finishing, stopping and sending fail, while queued events can still be
  // read and queued samples still play.
  closed_ = true;
}

std::vector<std::string> FakeSpeechOutput::stream_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeSpeechOutput::queued() const {
  std::lock_guard lock(mutex_);
  return active_ ? active_->samples.size() : 0;
}

std::size_t FakeSpeechOutput::max_queued() const {
  std::lock_guard lock(mutex_);
  return max_queued_;
}

std::size_t FakeSpeechOutput::played_samples() const {
  std::lock_guard lock(mutex_);
  return played_total_;
}

// ---------------------------------------------------------------------------------------------------------
// Vision
// ---------------------------------------------------------------------------------------------------------

std::string small_jpeg() { return std::string(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg); }

// Inserts comment segments right after the two-byte start marker until the size is reached. The
// segment header comes on top of the payload, so the result can run up to 4 bytes over: 100
// missing bytes add a segment of 104. A size no larger than the base picture returns it unchanged.
std::string padded_jpeg(std::size_t bytes) {
  const std::string base = small_jpeg();
  std::string out = base.substr(0, 2);
  while (out.size() + base.size() - 2 < bytes) {
    const std::size_t payload = std::min(kMaxCommentPayload, bytes - (out.size() + base.size() - 2));
    const std::size_t length = std::max<std::size_t>(payload, 1) + 2;
    out.push_back(static_cast<char>(0xff));
    out.push_back(static_cast<char>(kCommentMarker));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
    out.append(length - 2, 'x');
  }
  out.append(base.substr(2));
  return out;
}

std::string strip_jpeg_comments(std::string_view jpeg) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg[at]); };
  if (jpeg.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8) return std::string(jpeg);
  std::string out(jpeg.substr(0, 2));
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && byte(at) == 0xff) {
    const unsigned char marker = byte(at + 1);
    // The data after this header is not divided into segments with lengths, so the walk ends and
    // the rest is copied whole.
    if (marker == kStartOfScan) break;
    const std::size_t length = (static_cast<std::size_t>(byte(at + 2)) << 8) | byte(at + 3);
    // The length includes its own two bytes, so less than 2 is malformed. That, or a segment
    // running past the end, returns the input unchanged and not half stripped.
    if (length < 2 || at + 2 + length > jpeg.size()) return std::string(jpeg);
    if (marker != kCommentMarker) out.append(jpeg.substr(at, 2 + length));
    at += 2 + length;
  }
  out.append(jpeg.substr(at));
  return out;
}

// A frame already within the limit keeps its comments. One that is still too large after stripping
// is an error; the picture itself is never re-encoded.
Result<VisionFrame> fit_frame_by_stripping(VisionFrame frame, std::uint64_t limit_bytes) {
  if (frame.jpeg.size() <= limit_bytes) return frame;
  frame.jpeg = strip_jpeg_comments(frame.jpeg);
  if (frame.jpeg.size() <= limit_bytes) return frame;
  return fail("frame cannot be fitted within " + std::to_string(limit_bytes) + " bytes");
}

boost::asio::awaitable<Result<void>> FakeVisionCapture::ensure_source(vision_control::VisionSource source) {
  // One source is open at a time; a second call replaces the first.
  open_ = source;
  co_return Result<void>();
}

boost::asio::awaitable<Result<VisionFrame>> FakeVisionCapture::capture(vision_control::VisionSource source) {
  // Checked before the scripted error, so a closed or different source is reported first. Neither
  // failure counts as a capture.
  if (!open_ || *open_ != source)
    co_return fail(std::string(source_name(source)) + " worker stopped: not open");
  if (capture_error_) co_return fail(*capture_error_);
  ++captures_;
  co_return VisionFrame{jpeg_, 32, 24};
}

// Tells which source was open; a second release returns nothing.
std::optional<vision_control::VisionSource> FakeVisionCapture::release_source() {
  std::optional<vision_control::VisionSource> open = open_;
  open_.reset();
  return open;
}

}  // namespace nuvel::runtime::websocket_session::fakes
