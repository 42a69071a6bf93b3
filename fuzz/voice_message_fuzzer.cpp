// The voice socket's parser of the backend's text messages on any bytes: an accepted message gives an event
// within the protocol's limits, every turn id in it reads back from its written form, and the same JSON
// value written anew gives the same event. The UUID reader is also given the bytes as they are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "agent/transport/voice_messages/voice_messages.hpp"
#include "fuzz_support.hpp"

namespace {

namespace voice = nuvel::runtime::voice_messages;
namespace json = nuvel::json;

void expect_uuid_round_trip(const voice::Uuid& id) {
  const std::string text = voice::uuid_text(id);
  auto again = voice::parse_uuid(text);
  NUVEL_FUZZ_EXPECT(again && *again == id);
}

struct EventLimits {
  void operator()(const voice::SessionReady& ready) const {
    NUVEL_FUZZ_EXPECT(ready.session_id.size() <= voice::kMaxSessionIdBytes);
    NUVEL_FUZZ_EXPECT(voice::parse_uuid(ready.session_id));
    NUVEL_FUZZ_EXPECT(ready.ready.is_object());
  }
  void operator()(const voice::TurnAccepted& accepted) const { expect_uuid_round_trip(accepted.turn_id); }
  void operator()(const voice::AssistantDelta& delta) const {
    expect_uuid_round_trip(delta.turn_id);
    NUVEL_FUZZ_EXPECT(delta.text.size() <= voice::kMaxTextBytes);
  }
  void operator()(const voice::ToolRequest& request) const {
    expect_uuid_round_trip(request.turn_id);
    NUVEL_FUZZ_EXPECT(request.arguments.is_object());
    NUVEL_FUZZ_EXPECT(voice::json_depth(request.arguments) <= voice::kMaxToolArgumentsDepth);
    NUVEL_FUZZ_EXPECT(request.call_id.size() <= voice::kMaxNameBytes);
    NUVEL_FUZZ_EXPECT(request.name.size() <= voice::kMaxNameBytes);
    NUVEL_FUZZ_EXPECT(!request.deadline_ms ||
                      (*request.deadline_ms >= 1 && *request.deadline_ms <= voice::kMaxToolDeadlineMs));
    // The result goes back over the same socket with the request's own ids.
    json::Object outcome;
    outcome.emplace("ok", true);
    outcome.emplace("data", request.arguments);
    const json::Value result =
        voice::tool_result_message(request.turn_id, request.call_id, std::move(outcome));
    auto text = voice::serialize_outgoing(result);
    NUVEL_FUZZ_EXPECT(text);
    auto reread = json::parse(*text);
    NUVEL_FUZZ_EXPECT(reread && *reread == result);
  }
  void operator()(const voice::ToolCancel& cancel) const {
    expect_uuid_round_trip(cancel.turn_id);
    NUVEL_FUZZ_EXPECT(cancel.call_id.size() <= voice::kMaxNameBytes);
    NUVEL_FUZZ_EXPECT(cancel.reason.size() <= voice::kMaxNameBytes);
  }
  void operator()(const voice::BackendTrace& trace) const { NUVEL_FUZZ_EXPECT(trace.object.is_object()); }
  void operator()(const voice::AudioStart& start) const { expect_uuid_round_trip(start.turn_id); }
  void operator()(const voice::PcmFrame&) const {
    nuvel::fuzz::expectation_failed("a text message gave a PCM frame", __FILE__, __LINE__);
  }
  void operator()(const voice::AudioEnd& end) const { expect_uuid_round_trip(end.turn_id); }
  void operator()(const voice::TurnCompleted& completed) const {
    expect_uuid_round_trip(completed.turn_id);
    NUVEL_FUZZ_EXPECT(completed.text.size() <= voice::kMaxTextBytes);
    NUVEL_FUZZ_EXPECT(completed.completion_status.size() <= voice::kMaxCompletionStatusBytes);
    NUVEL_FUZZ_EXPECT(!completed.message_id || completed.message_id->size() <= voice::kMaxNameBytes);
  }
  void operator()(const voice::TurnCancelled& cancelled) const { expect_uuid_round_trip(cancelled.turn_id); }
  void operator()(const voice::TurnError& error) const {
    if (error.turn_id) expect_uuid_round_trip(*error.turn_id);
    NUVEL_FUZZ_EXPECT(error.code.size() <= voice::kMaxNameBytes);
    NUVEL_FUZZ_EXPECT(error.message.size() <= voice::kMaxErrorMessageBytes);
  }
  void operator()(const voice::TransportClosed&) const {
    nuvel::fuzz::expectation_failed("a text message gave a transport closure", __FILE__, __LINE__);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = nuvel::fuzz::as_text(data, size);

  if (auto id = voice::parse_uuid(frame)) expect_uuid_round_trip(*id);

  auto event = voice::parse_server_message(frame);
  if (!event) {
    NUVEL_FUZZ_EXPECT(!event.error().message.empty());
    return 0;
  }
  NUVEL_FUZZ_EXPECT(frame.size() <= voice::kMaxMessageBytes);
  std::visit(EventLimits{}, *event);

  // The event depends on the message's value only, not on how its text was laid out.
  auto canonical = voice::serialize_outgoing(json::parse(frame).value());
  NUVEL_FUZZ_EXPECT(canonical);
  auto again = voice::parse_server_message(*canonical);
  NUVEL_FUZZ_EXPECT(again && *again == *event);
  return 0;
}
