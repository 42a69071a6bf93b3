// The real device and speech services behind the voice session's seams: the microphone, the local speech
// pipeline fed by that microphone, the speech output thread, the screen and camera capture workers and the
// frame fitting. Each adapter only translates between the service's own records and the seam's.
//
// Threading: as the seams (session_services.hpp): everything is created, called and released on the agent
// thread; the services run their own threads behind the adapters.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/audio/audio_out/output.hpp"
#include "agent/session/websocket_session/session_services.hpp"
#include "agent/vision/vision_workers.hpp"

namespace nuvel::runtime::websocket_session {

// Opens the input device (a name hint, else the system default) and starts capture.
Result<std::unique_ptr<MicrophoneStream>> open_real_microphone(const std::optional<std::string>& device_name,
                                                               agent::VoiceControl& voice);

// Starts local speech on the samples of a microphone from open_real_microphone; its tasks run on
// `executor`, the agent thread's. Error besides local speech's own: "microphone is not a capture device
// or was already handed to local speech".
Result<std::unique_ptr<LocalSpeechPipeline>> start_real_local_speech(
    const boost::asio::any_io_executor& executor, const agent_host::AgentSettings& settings,
    MicrophoneStream& microphone, bool open_mic, util::Receiver<audio::RenderChunk> played);

// Starts the speech output thread on the system's speaker, or on the given devices.
Result<std::unique_ptr<SpeechOutput>> start_real_speech_output(util::Sender<audio::RenderChunk> played);
Result<std::unique_ptr<SpeechOutput>> start_real_speech_output(util::Sender<audio::RenderChunk> played,
                                                               audio_out::OutputDevices devices);

// The session's capture workers on the system's screen and cameras, or on the given devices.
std::unique_ptr<VisionCapture> create_real_vision_capture();
std::unique_ptr<VisionCapture> create_real_vision_capture(vision::CaptureDevices devices);

// The frame re-encoded within the backend's image limit.
Result<VisionFrame> fit_real_frame(VisionFrame frame, std::uint64_t limit_bytes);

}  // namespace nuvel::runtime::websocket_session
