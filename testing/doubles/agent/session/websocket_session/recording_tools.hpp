// A tool layer and tool calls that only record what the session asks of them, in one record both share, so
// that a test can tell which of the session's steps reached the tools.
//
// Threading: the session calls them on the agent thread; the record takes its lock for the test's reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/session/websocket_session/session_services.hpp"

namespace nuvel::runtime::websocket_session::fakes {

// Counts what the session asks of the tool layer and the tool calls.
struct ToolRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::size_t count(std::string_view call) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

class RecordingTools final : public ToolLayer {
 public:
  explicit RecordingTools(std::shared_ptr<ToolRecord> record) : record_(std::move(record)) {}
  void reset_interaction_state() override { record_->note("reset_interaction_state"); }
  void clear_retained_page() override { record_->note("clear_retained_page"); }
  boost::asio::awaitable<void> shutdown_search_helper() override {
    record_->note("shutdown_search_helper");
    co_return;
  }
  Result<std::unique_ptr<OutsideComputerUse>> start_lcu_helper(const boost::asio::any_io_executor&) override {
    record_->note("start_lcu_helper");
    return std::unique_ptr<OutsideComputerUse>();
  }
  void clear_latest_observation() override { record_->note("clear_latest_observation"); }
  void clear_input_target() override { record_->note("clear_input_target"); }
  std::shared_ptr<tools::DesktopToolLayer> desktop_tools() override { return nullptr; }

 private:
  std::shared_ptr<ToolRecord> record_;
};

class RecordingToolCalls final : public ToolCalls {
 public:
  explicit RecordingToolCalls(std::shared_ptr<ToolRecord> record) : record_(std::move(record)) {}
  void handle_request(SessionLoop&, voice_messages::ToolRequest request) override {
    record_->note("request " + request.call_id);
  }
  void handle_cancel(SessionLoop&, const voice_messages::ToolCancel& cancel) override {
    record_->note("cancel " + cancel.call_id);
  }
  bool completion_waiting() override { return false; }
  void watch_completions(const std::shared_ptr<util::ChannelWaker>&) override {}
  boost::asio::awaitable<Result<void>> handle_next_completion(SessionLoop&) override {
    co_return Result<void>();
  }
  std::size_t cancel_all() override {
    record_->note("cancel_all");
    return 0;
  }
  std::size_t cancel_matching(const voice_messages::Uuid& turn) override {
    record_->note("cancel_matching " + voice_messages::uuid_text(turn));
    return 0;
  }
  void forget_cancelled(const voice_messages::Uuid& turn) override {
    record_->note("forget_cancelled " + voice_messages::uuid_text(turn));
  }
  void forget_all_cancelled() override { record_->note("forget_all_cancelled"); }

 private:
  std::shared_ptr<ToolRecord> record_;
};

}  // namespace nuvel::runtime::websocket_session::fakes
