/*
 * Turns an audio file into interleaved 16-bit samples on demand, using FFmpeg for reading,
 * decoding and sample conversion. Opening sets up the whole chain, and each read then pulls
 * through it: packets go from the container to the codec, frames from the codec to the resampler,
 * and converted samples into a pending buffer that read empties. At the end of input the codec is
 * flushed first and the resampler last, so that samples still held inside them are delivered. All
 * working state sits in one object that belongs to the decoder.
 */
#include "features/conversation/voice_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace nuvel::conversation {
namespace {

// Damaged packets in a row that are skipped before the rest of the file is given up.
constexpr int kMaxBadPacketsInARow = 8;

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

// Owns every FFmpeg object of one decoder. The pointers start as null and are filled step by step
// in open, which can return early after any step.
struct VoiceDecoder::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> pending;  // converted samples not handed out yet
  // Index of the next sample to hand out, counted in samples and not in frames. The buffer is used
  // up once this reaches its size.
  std::size_t pending_at = 0;
  // Set once the codec has been told that no more packets will come; nothing is read from the file
  // after that.
  bool flushing = false;
  bool ended = false;
  int bad_in_a_row = 0;

  // The FFmpeg free functions used here accept objects that were never created, so a half-built
  // state is released correctly.
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  // A damaged packet or frame: skipped, unless too many came in a row.
  bool tolerate(int code, std::string_view what) {
    // Eight failures in a row are skipped and the ninth gives up. The count starts again with each
    // frame that decodes.
    if (++bad_in_a_row <= kMaxBadPacketsInARow) return true;
    logging::log_warn(kTtsLogTarget, "Voice audio could not be decoded further (" + std::string(what) + ": " +
                                         av_error_text(code) + "); playback ends early");
    return false;
  }

  bool convert_frame() {
    // An upper bound per channel, so the buffer needs that many times the channel count: 1152 with
    // two channels takes 2304 samples.
    const int room = swr_get_out_samples(resampler, frame->nb_samples);
    if (room <= 0) return true;
    pending.resize(static_cast<std::size_t>(room) * channels);
    // The output format is interleaved, so there is one plane and a single pointer is enough.
    auto* out = reinterpret_cast<std::uint8_t*>(pending.data());
    const int converted = swr_convert(
        resampler, &out, room, const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    av_frame_unref(frame);
    if (converted < 0) return tolerate(converted, "conversion");
    // Cut down from the upper bound to what was really produced.
    pending.resize(static_cast<std::size_t>(converted) * channels);
    pending_at = 0;
    return true;
  }

  // What the resampler still holds at the end.
  void drain_resampler() {
    const int room = swr_get_out_samples(resampler, 0);
    if (room <= 0) return;
    pending.resize(static_cast<std::size_t>(room) * channels);
    auto* out = reinterpret_cast<std::uint8_t*>(pending.data());
    // A null input makes the resampler give out what it has buffered. A failure here leaves the
    // pending buffer empty.
    const int converted = swr_convert(resampler, &out, room, nullptr, 0);
    pending.resize(converted > 0 ? static_cast<std::size_t>(converted) * channels : 0);
    pending_at = 0;
  }

  // Decodes until new samples are pending; false at the end of the stream.
  bool decode_more() {
    // Frames are taken out before a new packet is sent, because one packet can yield several
    // frames. Every way to stop decoding breaks out of the loop, so the final step below runs
    // exactly once.
    while (!ended) {
      const int received = avcodec_receive_frame(codec, frame);
      if (received == 0) {
        bad_in_a_row = 0;
        if (!convert_frame()) break;
        // The resampler may keep a whole frame to itself and return nothing yet; decoding then
        // simply goes on.
        if (pending_at < pending.size()) return true;
        continue;
      }
      if (received == AVERROR_EOF) break;
      if (received != AVERROR(EAGAIN)) {
        if (!tolerate(received, "frame")) break;
        continue;
      }
      // The codec asks for input although it was already told there is none, so there is nothing
      // left to wait for.
      if (flushing) break;
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        if (read != AVERROR_EOF)
          logging::log_warn(kTtsLogTarget, "Voice audio could not be read further (" + av_error_text(read) +
                                               "); playback ends early");
        flushing = true;
        // A null packet puts the codec into draining: it returns its delayed frames and then
        // AVERROR_EOF. A read error takes the same path, so frames already in the codec are still
        // heard.
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      // Packets of other streams in the container, such as cover art, are dropped.
      if (packet->stream_index != stream_index) {
        av_packet_unref(packet);
        continue;
      }
      const int sent = avcodec_send_packet(codec, packet);
      // Releases this side's reference; without it each packet's data would stay allocated.
      av_packet_unref(packet);
      if (sent < 0 && sent != AVERROR(EAGAIN) && !tolerate(sent, "packet")) break;
    }
    if (!ended) {
      // Set before draining, so a later call skips the loop and returns false at once.
      ended = true;
      drain_resampler();
      return pending_at < pending.size();
    }
    return false;
  }
};

VoiceDecoder::VoiceDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the state needs its complete type, which the header only
// declares.
VoiceDecoder::~VoiceDecoder() = default;

Result<std::unique_ptr<VoiceDecoder>> VoiceDecoder::open(const std::filesystem::path& path) {
  // FFmpeg writes its own remarks to standard error, which this program keeps silent; what matters is in
  // the results and in the log lines above.
  static std::once_flag quiet;
  // The log level applies to the whole process, so setting it once is enough.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto state = std::make_unique<State>();
  if (int opened = avformat_open_input(&state->format, path.c_str(), nullptr, nullptr); opened < 0)
    return fail(av_error_text(opened));
  if (int found = avformat_find_stream_info(state->format, nullptr); found < 0)
    return fail(av_error_text(found));
  const AVCodec* codec = nullptr;
  state->stream_index = av_find_best_stream(state->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (state->stream_index < 0 || codec == nullptr) return fail("no audio stream that can be decoded");
  state->codec = avcodec_alloc_context3(codec);
  if (state->codec == nullptr) return fail("out of memory");
  const AVStream* stream = state->format->streams[state->stream_index];
  if (int copied = avcodec_parameters_to_context(state->codec, stream->codecpar); copied < 0)
    return fail(av_error_text(copied));
  if (int opened = avcodec_open2(state->codec, codec, nullptr); opened < 0)
    return fail(av_error_text(opened));
  // Rejecting a zero channel count here also protects read, which divides by the channel count.
  if (state->codec->sample_rate <= 0 || state->codec->ch_layout.nb_channels <= 0)
    return fail("the audio stream names no sample rate or channel count");

  AVChannelLayout in_layout{};
  // Some files give only a number of channels and no arrangement. The resampler needs a real
  // layout, so the usual one for that number is used.
  if (state->codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&in_layout, state->codec->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&in_layout, &state->codec->ch_layout);
  }
  // Mono stays mono, stereo stays stereo, and six channels become two.
  state->channels = static_cast<std::uint16_t>(std::min(in_layout.nb_channels, 2));
  state->rate = static_cast<std::uint32_t>(state->codec->sample_rate);
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, state->channels);
  // Input and output rates are the same, so only the sample format and the channel count change.
  const int configured =
      swr_alloc_set_opts2(&state->resampler, &out_layout, AV_SAMPLE_FMT_S16, state->codec->sample_rate,
                          &in_layout, state->codec->sample_fmt, state->codec->sample_rate, 0, nullptr);
  // The resampler has its own copies, so both layouts are released before the result is checked,
  // on success and on failure alike.
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (configured < 0) return fail(av_error_text(configured));
  if (int initialised = swr_init(state->resampler); initialised < 0) return fail(av_error_text(initialised));
  state->packet = av_packet_alloc();
  state->frame = av_frame_alloc();
  if (state->packet == nullptr || state->frame == nullptr) return fail("out of memory");
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<VoiceDecoder>(new VoiceDecoder(std::move(state)));
}

std::uint32_t VoiceDecoder::sample_rate() const { return state_->rate; }
std::uint16_t VoiceDecoder::channels() const { return state_->channels; }

std::size_t VoiceDecoder::read(std::span<std::int16_t> out) {
  State& state = *state_;
  // Rounded down to whole frames: room for 7 samples in stereo takes 6, and the last place stays
  // untouched.
  const std::size_t wanted = out.size() - out.size() % state.channels;
  std::size_t written = 0;
  while (written < wanted) {
    // decode_more overwrites the pending buffer, so it may be called only when every sample in it
    // has been handed out.
    if (state.pending_at >= state.pending.size() && !state.decode_more()) break;
    const std::size_t count = std::min(wanted - written, state.pending.size() - state.pending_at);
    std::copy_n(state.pending.begin() + static_cast<std::ptrdiff_t>(state.pending_at), count,
                out.begin() + static_cast<std::ptrdiff_t>(written));
    state.pending_at += count;
    written += count;
  }
  return written;
}

}  // namespace nuvel::conversation
