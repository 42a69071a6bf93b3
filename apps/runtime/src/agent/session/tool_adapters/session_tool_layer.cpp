/*
 * Assembles the tools of one session around a single computer-use state. The layer creates that
 * state and shares it with the desktop tools object, which runs the calls; the layer itself
 * handles resets, clearing and shutdown. The services are split on the way in: the prompts are
 * copied for starting the outside helper, the music app is taken out, and the rest is packed into
 * one constant bundle that the calls share. The latest observation and the input target are not
 * held here but reached through free functions.
 */
#include "agent/session/tool_adapters/session_tool_layer.hpp"

#include <utility>

#include "agent/session/tool_adapters/lcu_tool.hpp"
#include "agent/tools/computer_use/computer_use.hpp"
#include "agent/tools/desktop_dispatch.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/powershell/powershell.hpp"
#include "agent/tools/retained_page.hpp"
#include "agent/tools/spotify_windows/linux_music_app.hpp"
#include "agent/transport/web_search/web_search.hpp"
#include "agent/vision/screenshot/screen_observe.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "asio/coroutine_frames.hpp"
#include "platform/prompts/confirmation_prompt.hpp"

namespace nuvel::runtime::tool_adapters {

using tools::DesktopContext;
using tools::DesktopToolLayer;
using tools::PageCache;
using tools::ToolCall;
using tools::ToolOutcome;

namespace {

namespace asio = boost::asio;

// Takes the services by value and moves their parts into the bundle. The braces fill fields by
// position, so their order must follow the declaration of NativeServices; script_host is set by
// name afterwards. The result is shared as const, so calls cannot replace a service.
std::shared_ptr<const computer_use::NativeServices> native_services(LocalServices services) {
  auto native = std::make_shared<computer_use::NativeServices>(computer_use::NativeServices{
      {std::move(services.prompts), screenshot::system_observation_sources(), std::move(services.opener),
       std::move(services.audio)},
      std::move(services.ui_worker_program), std::move(services.browser)});
  native->script_host = std::move(services.script_host);
  return native;
}

class NativeDesktopTools final : public DesktopToolLayer {
 public:
  // music_app_ must be initialized before native_, because native_ consumes the whole services
  // object. Members are initialized in the order they are declared, not in the order of this list,
  // so moving native_ above music_app_ in the class would leave music_app_ null.
  NativeDesktopTools(std::shared_ptr<computer_use::ComputerUseState> state, LocalServices services)
      : state_(std::move(state)),
        music_app_(std::move(services.music_app)),
        native_(native_services(std::move(services))),
        trace_key_(direct_tools::random_trace_key()) {}

  asio::awaitable<ToolOutcome> execute_computer_use_tool(ToolCall call) override {
    co_return co_await computer_use::execute_native_tool(state_, native_, std::move(call));
  }

  asio::awaitable<ToolOutcome> execute_desktop_tool(ToolCall call,
                                                    agent_host::AgentSettings settings) override {
    // The permission setting comes from this call's settings, so a change applies from the next
    // call on. The context points at fields of this object, which must therefore outlive the call.
    // Awaiting here keeps the context alive in this coroutine's frame until the dispatch has
    // finished.
    DesktopContext context{settings.skip_all_permissions, *native_};
    context.page_cache = &page_cache_;
    context.search_slot = &search_slot_;
    context.music_app = music_app_;
    co_return co_await tools::execute_desktop_tool(context, std::move(call));
  }

  // Takes no session argument: what it clears belongs to the process, so the effect is not limited
  // to this object.
  void clear_latest_observation() override { screenshot::clear_latest_observation(); }
  void clear_input_target() override { direct_tools::clear_input_target(); }

  json::Value summarize_powershell_arguments_for_trace(const json::Value& arguments) override {
    return powershell::summarize_arguments_for_trace(arguments);
  }
  json::Value summarize_powershell_result_for_trace(const json::Value& result) override {
    return powershell::summarize_result_for_trace(result);
  }
  json::Value summarize_screenshot_result_for_trace(const json::Value& result) override {
    return screenshot::summarize_result_for_trace(result);
  }

  json::Value summarize_direct_tool_arguments_for_trace(std::string_view name,
                                                        const json::Value& arguments) override {
    return direct_tools::summarize_arguments_for_trace(name, arguments, trace_key_);
  }
  // The tool name is ignored, and no key is used for results; only the argument summaries take
  // one.
  json::Value summarize_direct_tool_result_for_trace(std::string_view, const json::Value& result) override {
    return direct_tools::summarize_result_for_trace(result);
  }

  // The session's retained page and search helper, shared by its web tool calls.
  PageCache page_cache_;
  // Public, like the cache above, because SessionToolLayer clears the page and shuts down the
  // search helper directly through these fields.
  web_search::SearchSlot search_slot_;

 private:
  std::shared_ptr<computer_use::ComputerUseState> state_;
  std::shared_ptr<spotify_windows::MusicAppPlatform> music_app_;
  std::shared_ptr<const computer_use::NativeServices> native_;
  // Drawn once at construction and never changed, so all argument summaries made by this object
  // use the same key.
  const direct_tools::TraceKey trace_key_;
};

class SessionToolLayer final : public websocket_session::ToolLayer {
 public:
  // The prompts are copied before services is moved into the desktop tools, and state_ must exist
  // before it is handed to them. Both depend on the declaration order of the members below.
  explicit SessionToolLayer(LocalServices services)
      : state_(std::make_shared<computer_use::ComputerUseState>()),
        prompts_(services.prompts),
        desktop_tools_(std::make_shared<NativeDesktopTools>(state_, std::move(services))) {}

  // Resets the contents and keeps the object, so the desktop tools, which hold the same pointer,
  // see the reset too.
  void reset_interaction_state() override { computer_use::reset_interaction_state(*state_); }
  void clear_retained_page() override { tools::clear_retained_page(desktop_tools_->page_cache_); }
  asio::awaitable<void> shutdown_search_helper() override {
    co_await web_search::shutdown_helper(desktop_tools_->search_slot_);
  }
  Result<std::unique_ptr<websocket_session::OutsideComputerUse>> start_lcu_helper(
      const asio::any_io_executor& executor) override {
    // The started helper is handed to the caller and not kept here, so a second call would start
    // the process again. It asks for consent through the same prompts as the native tools.
    return tool_adapters::start_outside_computer_use(executor, computer_use::process_start_options(prompts_));
  }
  void clear_latest_observation() override { screenshot::clear_latest_observation(); }
  void clear_input_target() override { direct_tools::clear_input_target(); }
  std::shared_ptr<DesktopToolLayer> desktop_tools() override { return desktop_tools_; }

 private:
  std::shared_ptr<computer_use::ComputerUseState> state_;
  std::shared_ptr<const confirmation::Prompts> prompts_;
  std::shared_ptr<NativeDesktopTools> desktop_tools_;
};

}  // namespace

LocalServices system_local_services() {
  auto prompts = std::make_shared<confirmation::Prompts>();
  prompts->prompt =
      platform::prompts::make_zenity_prompt(std::filesystem::path(platform::prompts::kZenityProgram));
  // Used twice: copied into the music app first, then moved into the returned services. The move
  // has to stay last.
  std::filesystem::path ui_worker = native_ui::default_worker_program();
  auto music_app = spotify_windows::make_linux_music_app(
      std::filesystem::path(platform::shell::kXdgOpenProgram), ui_worker);
  return LocalServices{std::move(prompts), platform::shell::system_file_opener(),
                       platform::audio::system_audio_endpoints(), std::move(ui_worker),
                       platform::script_host::system_script_host(), browser::LaunchConfig{}, std::move(music_app)};
}

std::unique_ptr<websocket_session::ToolLayer> make_session_tool_layer(LocalServices services) {
  return std::make_unique<SessionToolLayer>(std::move(services));
}

}  // namespace nuvel::runtime::tool_adapters
