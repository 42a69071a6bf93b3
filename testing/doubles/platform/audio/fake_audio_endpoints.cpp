/*
 * Scripted audio endpoints whose devices, errors and volumes come from a Script and whose audio
 * runs only when a test delivers or pulls it. The endpoints and the streams they open share one
 * State: opening adds an entry there and hands out a stream that knows its id, and destroying the
 * stream removes the entry. Capture entries receive blocks as soon as they are open, while
 * playback entries are passed over until start() has stored their callbacks. Each stream holds the
 * State through a shared_ptr, so it may outlive the endpoints object.
 */
#include "doubles/platform/audio/fake_audio_endpoints.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace nuvel::platform::audio {

struct CaptureEntry {
  std::uint64_t id = 0;
  CaptureCallbacks callbacks;
  // Set by the stream without the state's lock, since its callbacks (run under that lock) may set it.
  std::shared_ptr<std::atomic<CapturePace>> pace;
};

// One open playback stream. The render and underflow callbacks stay empty until start() fills them
// in.
struct PlaybackEntry {
  std::uint64_t id = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool started = false;
  RenderCallback render;
  std::function<void()> on_underflow;
  // Nothing played yet counts as dry: as on a sound server, the first notice needs audio to have run out.
  bool dry = true;
};

// Entries are appended on opening, so the back of each vector is the newest open stream. The list
// of opened ids only grows; closing a stream leaves its device id there.
struct FakeAudioEndpoints::State {
  mutable std::mutex mutex;
  Script script;
  std::uint64_t next_id = 1;
  std::vector<CaptureEntry> captures;
  std::vector<PlaybackEntry> playbacks;
  std::vector<std::string> opened;
};

namespace {

const std::vector<FakeDevice>& devices_of(const FakeAudioEndpoints::Script& script, Direction direction) {
  return direction == Direction::input ? script.inputs : script.outputs;
}

// Returns null for an unknown id. The pointer leads into the script, which set_script replaces, so
// it is good only while the caller holds the state's lock.
const FakeDevice* find_device(const FakeAudioEndpoints::Script& script, Direction direction,
                              const std::string& id) {
  const auto& devices = devices_of(script, direction);
  auto it =
      std::find_if(devices.begin(), devices.end(), [&](const FakeDevice& d) { return d.info.id == id; });
  return it == devices.end() ? nullptr : &*it;
}

FakeDevice* find_output(FakeAudioEndpoints::Script& script, const std::string& id) {
  auto it = std::find_if(script.outputs.begin(), script.outputs.end(),
                         [&](const FakeDevice& d) { return d.info.id == id; });
  return it == script.outputs.end() ? nullptr : &*it;
}

class FakeCaptureStream : public AudioStream {
 public:
  FakeCaptureStream(std::shared_ptr<FakeAudioEndpoints::State> state, std::uint64_t id,
                    std::shared_ptr<std::atomic<CapturePace>> pace)
      : state_(std::move(state)), id_(id), pace_(std::move(pace)) {}
  // Taking the lock makes destruction wait for a callback in progress, and none can begin once the
  // entry is gone. The lock is released at the end of the body, before the member that may own the
  // last reference to the state is destroyed.
  ~FakeCaptureStream() override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->captures, [&](const CaptureEntry& e) { return e.id == id_; });
  }
  void set_capture_pace(CapturePace pace) override { pace_->store(pace); }

 private:
  std::shared_ptr<FakeAudioEndpoints::State> state_;
  std::uint64_t id_;
  std::shared_ptr<std::atomic<CapturePace>> pace_;
};

// Carries its own copy of the device's start error, taken at opening, so a script set later does
// not change how this stream starts.
class FakePlaybackStream : public PlaybackStream {
 public:
  FakePlaybackStream(std::shared_ptr<FakeAudioEndpoints::State> state, std::uint64_t id,
                     std::string start_error)
      : state_(std::move(state)), id_(id), start_error_(std::move(start_error)) {}
  ~FakePlaybackStream() override {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->playbacks, [&](const PlaybackEntry& e) { return e.id == id_; });
  }
  Result<void> start(PlaybackCallbacks callbacks) override {
    // A failed start leaves the entry not started, so pulls go on passing over this stream.
    if (!start_error_.empty()) return fail(start_error_);
    std::lock_guard lock(state_->mutex);
    for (auto& entry : state_->playbacks) {
      // The entry is looked up by id on every start because opening or closing other streams moves
      // entries within the vector, which would invalidate a stored pointer or index.
      if (entry.id != id_) continue;
      entry.started = true;
      entry.render = std::move(callbacks.render);
      entry.on_underflow = std::move(callbacks.on_underflow);
    }
    return {};
  }
  void wake() override {}

 private:
  std::shared_ptr<FakeAudioEndpoints::State> state_;
  std::uint64_t id_;
  std::string start_error_;
};

}  // namespace

FakeAudioEndpoints::FakeAudioEndpoints(Script script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

// Volumes changed through the setters live in the script, so they are replaced here along with
// everything else.
void FakeAudioEndpoints::set_script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

// Runs the data callbacks on the calling thread, oldest stream first, with the lock held. The
// mutex is not recursive, so a callback that opens, closes or queries anything here would lock it
// a second time.
bool FakeAudioEndpoints::deliver_capture(const CaptureBlock& block, HeardAt heard_at) {
  std::lock_guard lock(state_->mutex);
  for (auto& entry : state_->captures)
    if (entry.callbacks.on_data) entry.callbacks.on_data(block, heard_at);
  // Tells whether a stream was open, even if it had no data callback.
  return !state_->captures.empty();
}

// Only reports the error: the streams stay open and go on receiving blocks until their owners
// destroy them.
void FakeAudioEndpoints::fail_capture(std::string_view error) {
  std::lock_guard lock(state_->mutex);
  for (auto& entry : state_->captures)
    if (entry.callbacks.on_error) entry.callbacks.on_error(error);
}

std::optional<std::vector<std::int16_t>> FakeAudioEndpoints::pull_playback(std::size_t samples,
                                                                           HeardAt heard_at) {
  std::lock_guard lock(state_->mutex);
  // Walks from the newest opened stream to the oldest and serves the first one that has started. A
  // newer stream still waiting for its start therefore does not hide an older one that plays, and
  // the older streams are not pulled at all.
  for (auto it = state_->playbacks.rbegin(); it != state_->playbacks.rend(); ++it) {
    if (!it->started || !it->render) continue;
    std::vector<std::int16_t> out(samples);
    // Clamped so that a callback reporting more than it was asked for cannot push the fill below
    // past the end of the buffer.
    const std::size_t filled = std::min(samples, it->render(out, heard_at));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), std::int16_t{0});
    // The device ran dry in this pull after having played something: one notice per dry spell.
    const bool dry = filled < samples;
    // With pulls of 480 samples filled by 480, 100, 0, 480 and 0, the notice comes at the second
    // and the fifth: the third continues the same dry spell and the fourth ends it. A stream whose
    // first pull comes up short gives no notice.
    if (dry && !it->dry && it->on_underflow) it->on_underflow();
    it->dry = dry;
    return out;
  }
  return std::nullopt;
}

std::size_t FakeAudioEndpoints::open_capture_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->captures.size();
}

std::optional<CapturePace> FakeAudioEndpoints::capture_pace() const {
  std::lock_guard lock(state_->mutex);
  if (state_->captures.empty()) return std::nullopt;
  return state_->captures.back().pace->load();
}

std::size_t FakeAudioEndpoints::open_playback_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->playbacks.size();
}

std::vector<std::string> FakeAudioEndpoints::opened_device_ids() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

// Looks only at open streams, started or not, so the result is empty again once the last one is
// destroyed.
std::optional<std::pair<std::uint32_t, std::uint16_t>> FakeAudioEndpoints::last_playback_format() const {
  std::lock_guard lock(state_->mutex);
  if (state_->playbacks.empty()) return std::nullopt;
  return std::pair{state_->playbacks.back().rate, state_->playbacks.back().channels};
}

Result<std::vector<DeviceInfo>> FakeAudioEndpoints::enumerate(Direction direction) {
  std::lock_guard lock(state_->mutex);
  if (!state_->script.enumeration_error.empty()) return fail(state_->script.enumeration_error);
  std::vector<DeviceInfo> out;
  for (const auto& device : devices_of(state_->script, direction)) out.push_back(device.info);
  return out;
}

// Having no default is a success with an empty value, and so is a default id that matches no
// device in the script; only the scripted error makes the call fail.
Result<std::optional<DeviceInfo>> FakeAudioEndpoints::default_device(Direction direction) {
  std::lock_guard lock(state_->mutex);
  if (!state_->script.default_error.empty()) return fail(state_->script.default_error);
  const auto& id =
      direction == Direction::input ? state_->script.default_input_id : state_->script.default_output_id;
  if (!id) return std::optional<DeviceInfo>();
  const FakeDevice* device = find_device(state_->script, direction, *id);
  if (!device) return std::optional<DeviceInfo>();
  return std::optional<DeviceInfo>(device->info);
}

Result<StreamConfig> FakeAudioEndpoints::default_config(const DeviceInfo& device, Direction direction) {
  std::lock_guard lock(state_->mutex);
  const FakeDevice* found = find_device(state_->script, direction, device.id);
  if (!found) return fail("no such device");
  if (!found->config_error.empty()) return fail(found->config_error);
  return found->config;
}

// Checks the device, its scripted open error and then the sample format. A refused open leaves no
// entry and no record in the list of opened ids.
Result<std::unique_ptr<AudioStream>> FakeAudioEndpoints::open_capture(const DeviceInfo& device,
                                                                      const StreamConfig& config,
                                                                      CaptureCallbacks callbacks) {
  std::lock_guard lock(state_->mutex);
  const FakeDevice* found = find_device(state_->script, Direction::input, device.id);
  if (!found) return fail("no such device");
  if (!found->open_error.empty()) return fail(found->open_error);
  if (config.format != SampleFormat::i16 && config.format != SampleFormat::f32)
    return fail("capture needs i16 or f32 samples");
  // Ids come from one counter shared by capture and playback and are not reused, so a stream's
  // destructor can remove no entry but its own.
  const auto id = state_->next_id++;
  // The entry and the stream share this atomic: the stream writes the pace, and capture_pace()
  // reads it through the entry. A stream that sets nothing reports prompt.
  auto pace = std::make_shared<std::atomic<CapturePace>>(CapturePace::prompt);
  state_->captures.push_back(CaptureEntry{id, std::move(callbacks), pace});
  state_->opened.push_back(device.id);
  return std::unique_ptr<AudioStream>(std::make_unique<FakeCaptureStream>(state_, id, std::move(pace)));
}

// Any rate and channel count is accepted and merely recorded for last_playback_format(). The start
// error is not raised here but handed to the stream, whose start() reports it.
Result<std::unique_ptr<PlaybackStream>> FakeAudioEndpoints::open_playback(const DeviceInfo& device,
                                                                          std::uint32_t sample_rate,
                                                                          std::uint16_t channels) {
  std::lock_guard lock(state_->mutex);
  const FakeDevice* found = find_device(state_->script, Direction::output, device.id);
  if (!found) return fail("no such device");
  if (!found->open_error.empty()) return fail(found->open_error);
  const auto id = state_->next_id++;
  state_->playbacks.push_back(PlaybackEntry{id, sample_rate, channels, false, {}, {}, true});
  state_->opened.push_back(device.id);
  return std::unique_ptr<PlaybackStream>(
      std::make_unique<FakePlaybackStream>(state_, id, found->start_error));
}

Result<VolumeState> FakeAudioEndpoints::output_volume(const DeviceInfo& device) {
  std::lock_guard lock(state_->mutex);
  const FakeDevice* found = find_output(state_->script, device.id);
  if (!found) return fail("no such device");
  if (!found->volume_error.empty()) return fail(found->volume_error);
  return found->volume;
}

// Writes the level into the script as given, without clamping, where output_volume() reads it
// back.
Result<void> FakeAudioEndpoints::set_output_level(const DeviceInfo& device, double level) {
  std::lock_guard lock(state_->mutex);
  FakeDevice* found = find_output(state_->script, device.id);
  if (!found) return fail("no such device");
  if (!found->volume_error.empty()) return fail(found->volume_error);
  // A device with a fixed volume still reports success, so a caller learns that nothing changed
  // only by reading the volume again.
  if (!found->volume_fixed) found->volume.level = level;
  return {};
}

Result<void> FakeAudioEndpoints::set_output_muted(const DeviceInfo& device, bool muted) {
  std::lock_guard lock(state_->mutex);
  FakeDevice* found = find_output(state_->script, device.id);
  if (!found) return fail("no such device");
  if (!found->volume_error.empty()) return fail(found->volume_error);
  if (!found->volume_fixed) found->volume.muted = muted;
  return {};
}

}  // namespace nuvel::platform::audio
