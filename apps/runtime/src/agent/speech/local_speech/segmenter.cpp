#include "agent/speech/local_speech/segmenter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "agent/speech/local_speech/sample_format.hpp"
#include "application/telemetry/telemetry.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::local_speech {
namespace {

void reset(Segmenter& s, VoiceActivity& vad) {
  s.frame_buffer.clear();
  s.frame_echo.clear();
  s.preroll.clear();
  s.utterance.clear();
  s.in_speech = false;
  s.onset_count = 0;
  s.silence_count = 0;
  s.opened_over_far_end = false;
  s.clear_speech_frames = 0;
  s.below_floor = false;
  s.candidate_frames = 0;
  s.candidate_silence = 0;
  s.speech_peak_db = kSilenceDb;
  s.floor_silence_count = 0;
  s.echo_pause_frames = 0;
  s.model_heard = false;
  vad.reset();
}

double mean_square(std::span<const float> frame) {
  double sum = 0;
  for (const float sample : frame) sum += static_cast<double>(sample) * sample;
  return frame.empty() ? 0 : sum / static_cast<double>(frame.size());
}

double level_db(double mean_square) {
  return mean_square > 0 ? std::max(kSilenceDb, 10.0 * std::log10(mean_square)) : kSilenceDb;
}

void update_floor(Segmenter& s) {
  // Only a whole window's quietest frame says what the room is: a few frames may all be a voice.
  std::optional<double> quietest;
  if (s.room_levels.size() >= kRoomFloorFrames)
    quietest = *std::min_element(s.room_levels.begin(), s.room_levels.end());
  if (s.floor_trend_db && quietest) {
    s.noise_floor_db = std::max(*s.floor_trend_db, *quietest);
  } else {
    s.noise_floor_db = s.floor_trend_db ? s.floor_trend_db : quietest;
  }
}

// A frame heard outside an utterance, with nothing playing, that the model did not take for speech.
void learn_floor(Segmenter& s, double level) {
  if (!s.floor_trend_db) {
    s.floor_trend_db = level;
  } else {
    const double step = std::clamp(level - *s.floor_trend_db, -kFloorMaxFallDb, kFloorMaxRiseDb);
    *s.floor_trend_db += kFloorRate * step;
  }
  update_floor(s);
}

// Any frame heard while nothing played that was not taken for speech (see Segmenter::room_levels).
void learn_room(Segmenter& s, double level) {
  s.room_levels.push_back(level);
  while (s.room_levels.size() > kRoomFloorFrames) s.room_levels.pop_front();
  update_floor(s);
}

// The audio the segmenter ignores (while an utterance is transcribed, or in the speaker's tail) is still the
// room where nothing played: its whole frames teach the floor, and the frames ignored after it start afresh.
void ignore_audio(Segmenter& s, const std::vector<std::int16_t>& samples,
                  const std::vector<std::uint8_t>& echo, VoiceActivity& vad) {
  std::vector<std::int16_t> pending = std::move(s.frame_buffer);
  std::vector<std::uint8_t> marks = std::move(s.frame_echo);
  if (s.in_speech || marks.size() != pending.size()) {
    pending.clear();
    marks.clear();
  }
  pending.insert(pending.end(), samples.begin(), samples.end());
  if (echo.size() == samples.size()) {
    marks.insert(marks.end(), echo.begin(), echo.end());
  } else {
    marks.insert(marks.end(), samples.size(), 0);
  }
  std::array<float, kFrameSamples> floats{};
  std::size_t first = 0;
  for (; first + kFrameSamples <= pending.size(); first += kFrameSamples) {
    const auto frame_marks = marks.begin() + static_cast<std::ptrdiff_t>(first);
    const auto quiet = std::count(frame_marks, frame_marks + kFrameSamples, std::uint8_t{0});
    if (static_cast<std::size_t>(quiet) * 2 < kFrameSamples) continue;
    std::transform(pending.begin() + static_cast<std::ptrdiff_t>(first),
                   pending.begin() + static_cast<std::ptrdiff_t>(first + kFrameSamples), floats.begin(),
                   sample_to_float);
    learn_room(s, level_db(mean_square(floats)));
  }
  reset(s, vad);
  s.frame_buffer.assign(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  s.frame_echo.assign(marks.begin() + static_cast<std::ptrdiff_t>(first), marks.end());
}

bool noisy_room(const Segmenter& s) { return s.noise_floor_db && *s.noise_floor_db >= kSilentRoomDb; }

// Inside an utterance: the model hears speech, but the frame has dropped back to the room's noise.
bool at_noise_floor(const Segmenter& s, double level) {
  if (!noisy_room(s)) return false;
  return s.speech_peak_db >= *s.noise_floor_db + kSpeechOverFloorDb &&
         level < *s.noise_floor_db + kFloorMarginDb;
}

// Outside an utterance: whether a frame the model takes for speech stands far enough over the room to open
// one.
bool over_noise_floor(const Segmenter& s, double level) {
  return !noisy_room(s) || level >= *s.noise_floor_db + kOnsetOverFloorDb;
}

void send_event(const util::Sender<LocalSpeechEvent>& events, LocalSpeechEvent event) {
  // A closed channel means the session has gone; nobody is left to tell.
  (void)events.send(std::move(event));
}

// Appends at most what keeps the utterance within max_samples.
void append_capped(Segmenter& s, const std::vector<std::int16_t>& samples) {
  const std::uint64_t held = s.utterance.size();
  const std::uint64_t room = held >= s.max_samples ? 0 : s.max_samples - held;
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, samples.size()));
  s.utterance.insert(s.utterance.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
}

std::optional<FinishedUtterance> on_open_mic_audio(Segmenter& s, std::vector<std::int16_t> samples,
                                                   const std::vector<std::uint8_t>& echo, VoiceActivity& vad,
                                                   const util::Sender<LocalSpeechEvent>& events,
                                                   GenerationCounter& generation) {
  if (s.phase == TurnPhase::Transcribing || (s.echo_deadline && s.now() < *s.echo_deadline)) {
    ignore_audio(s, samples, echo, vad);
    return std::nullopt;
  }
  s.frame_buffer.insert(s.frame_buffer.end(), samples.begin(), samples.end());
  if (echo.size() == samples.size()) {
    s.frame_echo.insert(s.frame_echo.end(), echo.begin(), echo.end());
  } else {
    s.frame_echo.insert(s.frame_echo.end(), samples.size(), 0);
  }
  std::size_t consumed = 0;
  std::array<float, kFrameSamples> floats{};
  while (s.frame_buffer.size() - consumed >= kFrameSamples) {
    const auto first = s.frame_buffer.begin() + static_cast<std::ptrdiff_t>(consumed);
    std::vector<std::int16_t> frame(first, first + kFrameSamples);
    const auto marks_first = s.frame_echo.begin() + static_cast<std::ptrdiff_t>(consumed);
    const auto echo_marks = std::count(marks_first, marks_first + kFrameSamples, kEchoMark);
    const bool character_echo = static_cast<std::size_t>(echo_marks) * 2 > kFrameSamples;
    const auto quiet_marks = std::count(marks_first, marks_first + kFrameSamples, std::uint8_t{0});
    const bool far_end_playing = static_cast<std::size_t>(quiet_marks) * 2 < kFrameSamples;
    const auto level_marks = std::count(marks_first, marks_first + kFrameSamples, kUserMark);
    const auto user_marks =
        level_marks + std::count(marks_first, marks_first + kFrameSamples, kUserByResidualMark);
    const bool user_confirmed = static_cast<std::size_t>(user_marks) * 2 > kFrameSamples;
    const bool confirmed_on_level = static_cast<std::size_t>(level_marks) * 2 > kFrameSamples;
    consumed += kFrameSamples;
    std::transform(frame.begin(), frame.end(), floats.begin(), sample_to_float);
    const double power = mean_square(floats);
    const double level = level_db(power);
    bool speech = false;
    bool model_speech = false;  // speech by the model's own threshold, not only its weaker belief
    if (!s.in_speech && power < kVoiceActivityFloor) {
      if (!s.below_floor) vad.rest();
      s.below_floor = true;
    } else if (auto decided = confirmed_on_level ? vad.belief_confirmed_on_level(floats)
                                                 : as_belief(vad.is_speech(floats));
               decided) {
      s.below_floor = false;
      speech = *decided != ConfirmedBelief::none;
      model_speech = *decided == ConfirmedBelief::speech;
    } else {
      s.below_floor = false;
      logging::log_warn(kLogTarget, "Silero VAD frame failed: " + decided.error().text());
    }

    if (s.in_speech) {
      s.utterance.insert(s.utterance.end(), frame.begin(), frame.end());
      // A frame the echo stage confirmed as the user's is their voice, however far the canceller took it
      // down toward the room's noise: counting it as silence closed a soft user's utterance on their own
      // words, and then dropped it as the echo's.
      if (speech && !user_confirmed && at_noise_floor(s, level)) {
        speech = false;
        ++s.floor_silence_count;
      } else if (speech) {
        s.speech_peak_db = std::max(s.speech_peak_db, level);
        s.floor_silence_count = 0;
        if (model_speech) s.model_heard = true;
      }
      if (speech) {
        s.silence_count = 0;
      } else if (character_echo && s.echo_pause_frames < kEchoPauseFrames) {
        ++s.echo_pause_frames;
      } else {
        ++s.silence_count;
      }
      if (!speech && !far_end_playing && !character_echo) learn_room(s, level);
      // The user the echo stage confirmed over the far end is no echo, though the reply's tail as it is
      // predicted still sounds: a user who cut the reply goes on speaking over that tail alone.
      if (speech && (!far_end_playing || user_confirmed)) ++s.clear_speech_frames;
      const std::uint64_t hangover = s.hangover_frames + (s.model_heard ? 0 : kUnheardHangoverFrames);
      if (s.silence_count >= hangover || s.utterance.size() >= s.max_samples) {
        // Closing resets the segmenter, which drops the rest of this message with the frame buffer.
        return on_ptt_released(s, vad);
      }
      continue;
    }
    if (!speech && !far_end_playing && !character_echo) {
      learn_floor(s, level);
      learn_room(s, level);
    }
    // The model's speech opens nothing where the frame stands no clearer of the room's noise than the noise
    // itself varies, unless the echo stage heard the user on their level: the canceller takes a soft user's
    // voice over the character's down into the room's noise.
    if (speech && !confirmed_on_level && !over_noise_floor(s, level)) speech = false;
    s.preroll.push_back(std::move(frame));
    while (s.preroll.size() > s.preroll_frames + (s.preroll_frames > 0 ? kLateOnsetFrames : 0))
      s.preroll.pop_front();
    if (speech) {
      s.candidate_frames = s.candidate_frames == 0 ? 1 : s.candidate_frames + 1;
      s.candidate_silence = 0;
    } else if (s.candidate_frames > 0) {
      ++s.candidate_frames;
      if (++s.candidate_silence >= s.hangover_frames) s.candidate_frames = 0;
    }
    if (speech && !character_echo) {
      ++s.onset_count;
      std::uint64_t needed = s.onset_frames;
      if (far_end_playing && !user_confirmed) needed += kFarEndOnsetExtraFrames;
      if (far_end_playing && confirmed_on_level)
        needed = std::max(needed, kConfirmedOnLevelOnsetFrames + 1) - kConfirmedOnLevelOnsetFrames;
      if (s.onset_count >= needed) {
        // What opened the utterance, which cuts a reply off when the character is speaking.
        logging::log_debug(kLogTarget,
                           fmt::format("local_speech event=speech_onset far_end_playing={} onset_frames={} "
                                       "echo_samples={}",
                                       far_end_playing, s.onset_count, echo_marks));
        telemetry::increment(telemetry::Counter::vad_speech_starts);
        s.in_speech = true;
        s.opened_over_far_end = far_end_playing;
        s.clear_speech_frames = 0;
        s.speech_peak_db = level;
        s.floor_silence_count = 0;
        s.model_heard = model_speech;
        generation.fetch_add(1);
        s.phase = TurnPhase::Idle;
        const std::uint64_t keep = std::max(s.preroll_frames, s.candidate_frames + kCandidateLeadFrames);
        while (s.preroll.size() > keep) s.preroll.pop_front();
        for (auto& kept : s.preroll) s.utterance.insert(s.utterance.end(), kept.begin(), kept.end());
        s.preroll.clear();
        send_event(events, local_speech_event::SpeechStarted{});
      }
    } else {
      if (s.onset_count > 0) telemetry::increment(telemetry::Counter::vad_false_starts);
      s.onset_count = 0;
    }
  }
  s.frame_buffer.erase(s.frame_buffer.begin(),
                       s.frame_buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
  s.frame_echo.erase(s.frame_echo.begin(), s.frame_echo.begin() + static_cast<std::ptrdiff_t>(consumed));
  return std::nullopt;
}

}  // namespace

Segmenter Segmenter::create(const SpeechTuning& tuning, bool open_mic) {
  Segmenter s;
  s.speaker_tail = tuning.speaker_tail;
  s.onset_frames = tuning.onset_frames;
  s.preroll_frames = tuning.preroll_frames;
  s.hangover_frames = tuning.hangover_frames;
  s.min_samples = tuning.min_samples;
  s.max_samples = tuning.max_samples;
  s.open_mic = open_mic;
  return s;
}

std::optional<FinishedUtterance> process_vad_frame(Segmenter& s, SpeechInput input, VoiceActivity& vad,
                                                   const util::Sender<LocalSpeechEvent>& events,
                                                   GenerationCounter& generation) {
  using namespace speech_input;
  if (std::holds_alternative<PttPressed>(input)) {
    generation.fetch_add(1);
    reset(s, vad);
    s.ptt_active = true;
    s.phase = TurnPhase::Idle;
    send_event(events, local_speech_event::PttStarted{});
    return std::nullopt;
  }
  if (auto* released = std::get_if<PttReleased>(&input)) {
    if (s.ptt_active) append_capped(s, released->tail);
    s.ptt_active = false;
    return on_ptt_released(s, vad);
  }
  if (const auto* phase = std::get_if<Phase>(&input)) {
    s.phase = phase->phase;
    if (phase->phase == TurnPhase::ReplyAudio) {
      if (!s.in_speech) {
        generation.fetch_add(1);
        reset(s, vad);
      }
      s.echo_deadline.reset();
    } else if (phase->phase == TurnPhase::Idle && phase->audible && !s.in_speech) {
      const auto start = s.now();
      // A tail that would pass the clock's end leaves no deadline.
      if (s.speaker_tail <= SteadyClock::time_point::max() - start) {
        s.echo_deadline = start + std::chrono::duration_cast<SteadyClock::duration>(s.speaker_tail);
      } else {
        s.echo_deadline.reset();
      }
    } else {
      s.echo_deadline.reset();
    }
    return std::nullopt;
  }
  if (const auto* mode = std::get_if<SetMode>(&input)) {
    if (mode->open_mic == s.open_mic) return std::nullopt;
    generation.fetch_add(1);
    reset(s, vad);
    s.open_mic = mode->open_mic;
    s.ptt_active = false;
    s.phase = TurnPhase::Idle;
    s.echo_deadline.reset();
    return std::nullopt;
  }
  if (auto* audio = std::get_if<Audio>(&input)) {
    if (s.open_mic)
      return on_open_mic_audio(s, std::move(audio->samples), audio->echo, vad, events, generation);
    if (!s.ptt_active) return std::nullopt;
    // A held key is capped like an open-microphone utterance: at max_samples the recording is closed and
    // handed on, and the rest of the hold is dropped until the next press.
    append_capped(s, audio->samples);
    if (s.utterance.size() >= s.max_samples) {
      s.ptt_active = false;
      return on_ptt_released(s, vad);
    }
    return std::nullopt;
  }
  return std::nullopt;  // Shutdown
}

std::optional<FinishedUtterance> on_ptt_released(Segmenter& s, VoiceActivity& vad) {
  std::vector<std::int16_t> samples = std::move(s.utterance);
  s.utterance.clear();
  const std::uint64_t n = samples.size();
  std::chrono::nanoseconds trailing{0};
  bool long_enough = n >= s.min_samples;
  if (s.open_mic) {
    trailing = s.silence_count * std::chrono::nanoseconds(kFrameDuration);
    // What ended it: of the silent frames, how many the model still took for speech over the room's noise;
    // and the frames of echo it did not count as silence.
    logging::log_debug(
        kLogTarget,
        fmt::format("local_speech event=utterance_end duration_ms={} silence_frames={} at_noise_floor={} "
                    "echo_pause_frames={} noise_floor_db={:.1f} speech_peak_db={:.1f}",
                    n * 1000 / kSampleRate, s.silence_count, s.floor_silence_count, s.echo_pause_frames,
                    s.noise_floor_db.value_or(kSilenceDb), s.speech_peak_db));
    if (s.opened_over_far_end && s.clear_speech_frames == 0) {
      // Opened while the character spoke, and nothing of it was speech once the character was silent, nor
      // confirmed as the user's: the echo opened it (the user who barges in goes on speaking after the
      // speaker stops).
      logging::log_debug(kLogTarget, fmt::format("local_speech event=echo_utterance_dropped duration_ms={}",
                                                 n * 1000 / kSampleRate));
      reset(s, vad);
      return std::nullopt;
    }
  } else {
    std::uint32_t peak = 0;
    for (const std::int16_t v : samples)
      peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(std::abs(v)));
    // The gate's pre-roll and release tail lengthen every recording, so a tap of the key would pass the
    // minimum on them alone; only the time the key was held counts.
    const std::uint64_t gate_padding = kPttGatePrerollSamples + kPttGateTailSamples;
    const std::uint64_t held = n > gate_padding ? n - gate_padding : 0;
    long_enough = held >= s.min_samples;
    logging::log_info(kLogTarget,
                      fmt::format("local_speech event=ptt_released duration_ms={} peak={} outcome={}",
                                  n * 1000 / kSampleRate, peak, long_enough ? "queued" : "too_short"));
  }
  reset(s, vad);
  if (!long_enough) return std::nullopt;
  return FinishedUtterance{std::move(samples), trailing};
}

}  // namespace nuvel::runtime::local_speech
