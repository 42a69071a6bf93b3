// The utterance segmenter: cuts the user's speech into utterances for recognition, one message of the
// processing queue at a time. In push-to-talk mode the audio collected while the key is held is one
// utterance. With the open microphone, a run of speech frames opens an utterance that includes the frames
// just before it, and a run of silent frames or the maximum length closes it. A frame that the echo stage
// judged the character's own voice cannot open an utterance, whatever the voice-activity model says of
// it (it can still continue one that the user opened); the microphone is ignored
// while an utterance is being transcribed and for the speaker tail after the character's reply was heard.
// In a room with a noise floor the model goes on hearing speech in the noise for a while after the user
// stopped, so inside an utterance a frame that has fallen back to the room's learned floor counts as silence
// whatever the model says, unless the echo stage confirmed it as the user's; in a silent room the model alone
// decides. An utterance none of whose frames the model took for speech by its own threshold waits longer
// before it closes.
// While the character speaks an onset takes one frame more (one less where the echo stage confirmed the
// user on their level), and an utterance that opened while it spoke and held no speech once it had fallen
// silent, nor any the echo stage confirmed as the user's, was its own echo: it is dropped, never sent as the
// user's words.
//
// Threading: the Segmenter and the voice-activity model belong to the voice processing thread. Events go
// out with a blocking send (which waits while the session's event queue is full; a closed channel drops
// them). The generation counter and the telemetry counters are shared atomics, changed by fetch-add.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "agent/speech/local_speech/speech_records.hpp"
#include "agent/speech/local_speech/voice_activity.hpp"
#include "support/channel.hpp"

namespace nuvel::runtime::local_speech {

// The microphone gate leads every push-to-talk recording with up to 120 ms from before the press and ends
// it with 200 ms after the release; at 16 kHz that is this many samples. They are not part of the hold.
inline constexpr std::uint64_t kPttGatePrerollSamples = 1'920;
inline constexpr std::uint64_t kPttGateTailSamples = 3'200;

using SteadyClock = std::chrono::steady_clock;

// The level given to a frame of digital silence, in decibels of mean square (floats in [-1, 1]).
inline constexpr double kSilenceDb = -120.0;

struct Segmenter {
  // A segmenter with the tuning's values, in the given mode, with everything else at its start.
  static Segmenter create(const SpeechTuning& tuning, bool open_mic);

  std::vector<std::int16_t> frame_buffer;         // samples short of a whole frame
  std::vector<std::uint8_t> frame_echo;           // the echo stage's mark of each of them
  std::deque<std::vector<std::int16_t>> preroll;  // the latest frames before an onset
  std::vector<std::int16_t> utterance;            // the utterance being collected
  std::chrono::nanoseconds speaker_tail{0};
  std::uint64_t onset_frames = 0;
  std::uint64_t preroll_frames = 0;
  std::uint64_t hangover_frames = 0;
  std::uint64_t min_samples = 0;
  std::uint64_t max_samples = 0;
  std::optional<SteadyClock::time_point> echo_deadline;  // open-mic audio before it is the character's echo
  std::uint64_t onset_count = 0;                         // consecutive speech frames outside an utterance
  std::uint64_t silence_count = 0;                       // consecutive non-speech frames inside one
  bool open_mic = false;
  bool ptt_active = false;
  bool in_speech = false;
  // The frames since the last one the model was asked about were under kVoiceActivityFloor.
  bool below_floor = false;
  TurnPhase phase = TurnPhase::Idle;
  // Of the utterance being collected: whether it opened while the far end played, and its speech frames
  // heard with no far end playing or confirmed as the user's.
  bool opened_over_far_end = false;
  std::uint64_t clear_speech_frames = 0;
  // Outside an utterance: frames since the first speech frame of the current stretch of speech, whatever
  // the echo stage said of it (0 when there is none), and the silent frames since its last speech frame.
  std::uint64_t candidate_frames = 0;
  std::uint64_t candidate_silence = 0;
  // The room's noise floor (absent until the first frame heard while nothing played), kept across resets:
  // it is the room's. It is the higher of two: the mean square of the frames heard outside utterances while
  // nothing played, followed in decibels (floor_trend_db), and the quietest of the latest kRoomFloorFrames
  // frames heard while nothing played that the model did not take for speech, inside utterances too and
  // while the microphone is ignored (room_levels), once there are that many: a noise switched on follows
  // within a second, where the trend rises by a tenth of a decibel a frame, and the user's voice, which
  // dips between its syllables and words, does not lift it.
  std::optional<double> noise_floor_db;
  std::optional<double> floor_trend_db;
  std::deque<double> room_levels;
  // Of the utterance being collected: its loudest frame the model took for speech, in decibels, and the
  // frames of its current silence that lay at the floor while the model still heard speech.
  double speech_peak_db = kSilenceDb;
  std::uint64_t floor_silence_count = 0;
  // Of the utterance being collected: its frames of the character's echo not counted as silence (see
  // kEchoPauseFrames), and whether the model took any of its frames for speech by its own threshold rather
  // than by the weaker belief enough where the user was confirmed on their level (see
  // kUnheardHangoverFrames).
  std::uint64_t echo_pause_frames = 0;
  bool model_heard = false;
  // The monotonic clock of the echo deadline; tests replace it.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

// The extra frames an onset takes while the character's voice is playing, unless the echo stage has
// confirmed the frames as the user's voice: its confirmation already took a run of them.
inline constexpr std::uint64_t kFarEndOnsetExtraFrames = 1;
// And the frames an onset takes the less over the far end where the stage confirmed them on the user's level
// (see DoubleTalkCheck::heard_on_level): its run already took frames of the user over the echo on their
// level, where the model need hear no more than a sound (see VoiceActivity::belief_confirmed_on_level), and
// every frame waited for is one more of the reply over the user. Any other confirmed run takes the usual
// frames: a canceller's leftover passes either of the residual's tests alone for a few frames now and then,
// and the room's tail as the speaker is turned up the raw test, and the model takes them for speech as often.
inline constexpr std::uint64_t kConfirmedOnLevelOnsetFrames = 1;

// Outside an utterance, an open-microphone frame quieter than this (the mean square of its samples as floats
// in [-1, 1]: about -70 dBFS, the echo stage's floor, below which nothing is the user) is silence without
// asking the voice-activity model, whose run on every frame was most of what the open microphone cost at
// rest. The model is given the state that silence leaves it in, so that it hears the next sound as it would
// have after running on the silence.
inline constexpr double kVoiceActivityFloor = 1e-7;

// A room whose floor lies under this (dB) is silent: digital silence, a muted or virtual source; there the
// model alone ends an utterance. Any real microphone's own noise lies above it, even where the canceller's
// noise suppression has taken a -60 dBFS room down to -70 dBFS or less. Over a noisier floor a frame of an
// utterance within kFloorMarginDb of the floor is silence, once the utterance held a frame at least
// kSpeechOverFloorDb over it: the drop needs a voice clearly above the noise to drop from, and a user barely
// over the noise is left to the model.
inline constexpr double kSilentRoomDb = -90.0;
inline constexpr double kFloorMarginDb = 6.0;
inline constexpr double kSpeechOverFloorDb = 12.0;
// How fast the floor follows the frames, each moving it this share of its distance, limited to a rise of
// kFloorMaxRiseDb and a fall of kFloorMaxFallDb: the first words the model has not yet heard as speech
// must not lift the floor, while a room that falls quiet brings it down within a second.
inline constexpr double kFloorRate = 0.05;
inline constexpr double kFloorMaxRiseDb = 3.0;
inline constexpr double kFloorMaxFallDb = 20.0;
inline constexpr std::size_t kRoomFloorFrames = 32;
// Over a noisier floor than kSilentRoomDb, only a frame this far over it opens an utterance: the model takes
// a noise that has just come up, or that the echo canceller lets through again as the character falls
// silent, for speech now and then, and a voice stands well over the room.
inline constexpr double kOnsetOverFloorDb = 6.0;

// Frames the pre-roll keeps beyond preroll_frames, for an onset the echo stage confirms late: a user who
// starts over the character's voice may be taken for its echo for up to 400 ms, and their first words must
// still reach the recogniser. At an onset the utterance starts two frames before the first speech frame of
// its stretch, or preroll_frames before the onset where that is earlier.
inline constexpr std::uint64_t kLateOnsetFrames = 14;
inline constexpr std::uint64_t kCandidateLeadFrames = 2;

// Inside an utterance, up to this many frames (360 ms) that the model does not take for speech and the echo
// stage takes for the character's echo do not count toward the hangover. A user who cut the reply short goes
// on speaking under its dying echo, where the canceller takes down what it takes for echo, the user's next
// syllables with it: the silence the model hears there says nothing of a pause, and closing on it would cut
// the user's words in two. Beyond them the echo counts as silence, so that an utterance the echo opened still
// closes.
inline constexpr std::uint64_t kEchoPauseFrames = 12;

// Frames an utterance waits beyond the hangover before it closes while the model has taken none of it for
// speech by its own threshold: one opened by its weaker belief where the echo stage confirmed the user on
// their level. The canceller takes a soft user's first word over the character's loud voice down to where the
// model gives it 0.01 to 0.1; once the user has cut the reply, their next words come through again, but the
// model's belief in them took up to 320 ms to rise over its threshold, and through a real sound server a
// phrase with a comma after its first word ("no, that is ...") closed at the comma on the hangover alone and
// went out as two turns.
inline constexpr std::uint64_t kUnheardHangoverFrames = 14;

// A closed utterance; the caller gives it its generation.
struct FinishedUtterance {
  std::vector<std::int16_t> samples;
  std::chrono::nanoseconds trailing_silence{0};
};

// Handles one message of any kind. Returns an utterance when this message closed one that is long enough:
// a push-to-talk release, a push-to-talk recording reaching max_samples, or an open-microphone utterance
// reaching its hangover or max_samples. Never fails; a failed frame evaluation is logged and counts as no
// speech.
std::optional<FinishedUtterance> process_vad_frame(Segmenter& segmenter, SpeechInput input,
                                                   VoiceActivity& vad,
                                                   const util::Sender<LocalSpeechEvent>& events,
                                                   GenerationCounter& generation);

// Closes the utterance being collected and resets the segmenter (not the generation). In push-to-talk mode
// it logs "local_speech event=ptt_released duration_ms=<n> peak=<p> outcome=too_short|queued" and the
// minimum length applies to the time the key was held, which is the recording less the gate's pre-roll and
// release tail; in open-microphone mode the minimum applies to the whole utterance and the trailing silence
// is the run of silent frames at its end.
std::optional<FinishedUtterance> on_ptt_released(Segmenter& segmenter, VoiceActivity& vad);

}  // namespace nuvel::runtime::local_speech
