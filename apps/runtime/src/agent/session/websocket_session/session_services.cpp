/*
 * Builds the table of services that a voice session works through, each slot holding a function
 * pointer or a small lambda. Filling the table opens no device and starts no helper; that happens
 * when the session calls a slot. The connect slot is a coroutine that hands its arguments on to
 * the voice socket. Beside the table stand a tool layer that forwards to the desktop tools alone
 * and the text names of the vision sources.
 */
#include "agent/session/websocket_session/session_services.hpp"

#include <utility>

#include "agent/session/tool_adapters/session_tool_layer.hpp"
#include "agent/session/websocket_session/real_services.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::websocket_session {
namespace {

// The session state of a tool layer that keeps none of its own (no browser, helpers or interaction state):
// everything it does is the desktop tools'.
class StatelessToolLayer final : public ToolLayer {
 public:
  explicit StatelessToolLayer(std::shared_ptr<tools::DesktopToolLayer> desktop_tools)
      : desktop_tools_(std::move(desktop_tools)) {}
  void reset_interaction_state() override {}
  void clear_retained_page() override {}
  boost::asio::awaitable<void> shutdown_search_helper() override { co_return; }
  // Success with a null pointer means that there is no helper, which differs from an error, so a
  // caller has to test the pointer as well as the result.
  Result<std::unique_ptr<OutsideComputerUse>> start_lcu_helper(const boost::asio::any_io_executor&) override {
    return std::unique_ptr<OutsideComputerUse>();
  }
  void clear_latest_observation() override { desktop_tools_->clear_latest_observation(); }
  void clear_input_target() override { desktop_tools_->clear_input_target(); }
  std::shared_ptr<tools::DesktopToolLayer> desktop_tools() override { return desktop_tools_; }

 private:
  std::shared_ptr<tools::DesktopToolLayer> desktop_tools_;
};

}  // namespace

// The layer shares ownership of desktop_tools and calls through it unchecked, so it must not be
// null.
std::unique_ptr<ToolLayer> stateless_tool_layer(std::shared_ptr<tools::DesktopToolLayer> desktop_tools) {
  return std::make_unique<StatelessToolLayer>(std::move(desktop_tools));
}

// A value other than camera gives "screen".
std::string_view source_name(vision_control::VisionSource source) {
  return source == vision_control::VisionSource::camera ? "camera" : "screen";
}

ConnectFunction production_connect() {
  // The lambda captures nothing, so the coroutine does not depend on the function object staying
  // alive. It does keep settings, config and cancel_requested by reference, and these must outlive
  // the awaited connect.
  return [](const agent_host::AgentSettings& settings, const realtime_config::PcConfigResponse& config,
            std::string character_id, std::string mic_mode, const std::atomic<bool>& cancel_requested)
             -> boost::asio::awaitable<Result<voice_socket::VoiceSocket, voice_socket::VoiceSocketError>> {
    voice_socket::ConnectOptions options;
    co_return co_await voice_socket::connect(settings, config, std::move(character_id), std::move(mic_mode),
                                             cancel_requested, std::move(options));
  };
}

SessionServices production_session_services() {
  SessionServices services;
  services.open_microphone = &open_real_microphone;
  services.start_local_speech = &start_real_local_speech;
  services.start_speech_output = [](util::Sender<audio::RenderChunk> played) {
    return start_real_speech_output(std::move(played));
  };
  services.create_vision_workers = [] { return create_real_vision_capture(); };
  services.fit_frame_to_backend_limit = &fit_real_frame;
  services.create_tool_layer = [] {
    return tool_adapters::make_session_tool_layer(tool_adapters::system_local_services());
  };
  services.create_tool_calls = &make_session_tool_calls;
  services.connect = production_connect();
  return services;
}

}  // namespace nuvel::runtime::websocket_session
