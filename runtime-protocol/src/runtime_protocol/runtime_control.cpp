/*
 * Turns command and event envelopes into single lines of JSON and back, and refuses those that
 * break the protocol's rules. Decoding checks the line's length, parses it and then validates the
 * envelope; encoding validates first, then writes the line and checks its length and its UTF-8.
 * Both directions share the same validators, so what one side may send is what the other accepts.
 * In the JSON layer, each variant is an object whose "type" member selects the alternative: the
 * tag is found first, and the matching record definition then reads the members. The functions
 * keep no state between calls.
 */
#include "runtime_protocol/runtime_control.hpp"

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "support/utf8.hpp"

namespace nuvel::runtime_control {
namespace {

// A tagged object as the record layer sees it: the variant's own members plus the "type" member, which
// thereby may stand anywhere, must not repeat and is written first.
template <class T>
struct TaggedWire : T {
  // Stays the only member beside the base, so that wire_of can fill the aggregate with the
  // alternative first and the tag second.
  std::string type;
};

}  // namespace
}  // namespace nuvel::runtime_control

namespace nuvel::json {

namespace {

// Makes a field description of the base record R usable for the derived record W. A pointer to a
// base member converts to a pointer to the same member seen through the derived class; key,
// presence, default and omission rule are carried over unchanged.
template <class W, class R, class M, class D>
constexpr Field<W, M, D> rebase_field(const Field<R, M, D>& field) {
  return {field.key, static_cast<M W::*>(field.member), field.presence, field.make_default,
          field.omit_when_empty};
}

}  // namespace

// Describes the tagged form of any variant by putting "type" in front of the fields of T. Without
// that entry a strict record would refuse its own tag as an unknown member. For SetCharacter the
// result is "type", then "characterId".
template <class T>
struct RecordDef<runtime_control::TaggedWire<T>> {
  using W = runtime_control::TaggedWire<T>;
  static constexpr std::string_view name = RecordDef<T>::name;
  // Taken from the variant, so a tagged ping still ignores further members while a tagged shutdown
  // refuses them.
  static constexpr bool strict = RecordDef<T>::strict;
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(required("type", &W::type)),
      std::apply([](const auto&... field) { return std::make_tuple(rebase_field<W>(field)...); },
                 RecordDef<T>::fields));
};

// The variants of the commands and events: each with its "type" text. The commands without members ignore
// further members (strict false); every other variant refuses them.
#define NUVEL_TAGGED_RECORD(Type, tag_text, is_strict, ...)      \
  template <>                                                    \
  struct RecordDef<runtime_control::Type> {                      \
    using R = runtime_control::Type;                             \
    static constexpr std::string_view name = #Type;              \
    static constexpr std::string_view tag = tag_text;            \
    static constexpr bool strict = is_strict;                    \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// Each alternative of the two variants needs an entry here, because the tag table below reads
// RecordDef<...>::tag for all of them. The tags within one variant must differ, since the search
// stops at the first match. R in the field lists is the alias that the macro declares inside each
// specialisation.
NUVEL_TAGGED_RECORD(commands::Ping, "ping", false)
NUVEL_TAGGED_RECORD(commands::StartSession, "start_session", false)
NUVEL_TAGGED_RECORD(commands::StopSession, "stop_session", false)
NUVEL_TAGGED_RECORD(commands::SetCharacter, "set_character", true, required("characterId", &R::character_id))
NUVEL_TAGGED_RECORD(commands::SetVoiceInputMode, "set_voice_input_mode", true, required("mode", &R::mode))
NUVEL_TAGGED_RECORD(commands::SetPushToTalkActive, "set_push_to_talk_active", true,
                    required("active", &R::active),
                    required("transcriptToLauncher", &R::transcript_to_launcher))
NUVEL_TAGGED_RECORD(commands::SetVisionEnabled, "set_vision_enabled", true, required("enabled", &R::enabled))
NUVEL_TAGGED_RECORD(commands::Shutdown, "shutdown", true, required("reason", &R::reason))

NUVEL_TAGGED_RECORD(events::Ready, "ready", true, required("pid", &R::pid),
                    required("capabilities", &R::capabilities))
NUVEL_TAGGED_RECORD(events::Status, "status", true, required("phase", &R::phase),
                    required("transportReady", &R::transport_ready),
                    required("sessionActive", &R::session_active),
                    required("visionEnabled", &R::vision_enabled),
                    required("visionSource", &R::vision_source))
NUVEL_TAGGED_RECORD(events::CharacterState, "character_state", true, required("state", &R::state))
NUVEL_TAGGED_RECORD(events::Transcript, "transcript", true, required("text", &R::text))
NUVEL_TAGGED_RECORD(events::Caption, "caption", true, required("text", &R::text))
NUVEL_TAGGED_RECORD(events::TurnCompleted, "turn_completed", true, required("turn", &R::turn))
NUVEL_TAGGED_RECORD(events::ComputerTaskProgress, "computer_task_progress", true,
                    required("progress", &R::progress))
NUVEL_TAGGED_RECORD(events::Ack, "ack", true, required("requestId", &R::request_id))
NUVEL_TAGGED_RECORD(events::Error, "error", true, optional("requestId", &R::request_id),
                    required("code", &R::code), required("retryable", &R::retryable))
NUVEL_TAGGED_RECORD(events::Stopped, "stopped", true, required("reason", &R::reason))

#undef NUVEL_TAGGED_RECORD

namespace {

// The value of the first "type" member of the object at the cursor (nothing when there is none), after
// checking the object as TextReader::parse_members does, with the same errors, except that the other members'
// values are skipped as an open record skips them; only the tag is built.
ReadResult<std::optional<Value>> look_ahead_tag(TextReader& in, std::string_view expected) {
  if (in.skip_whitespace() != '{') {
    // Not an object, or no value at all: the members reader gives the error it always gives.
    auto members = in.parse_members(expected);
    if (!members) return members.error();
    // Satisfies the return type should the members reader succeed after all; the caller then
    // reports a missing "type".
    return std::optional<Value>();
  }
  if (auto e = in.enter(); !e) return e.error();
  in.eat();
  std::optional<Value> tag;
  // The walk goes on to the end of the object even after the tag is found, so a malformed member
  // behind the tag is reported before an unknown tag is. A second "type" is skipped here and left
  // for the record reader to refuse.
  const ReadResult<void> status = in.each_member([&](const std::string& key) -> ReadResult<void> {
    // Other members are skipped here as the record reader skips them: any well-formed value, of any
    // depth and any magnitude. A record that does not know them refuses them when it is read.
    if (tag || key != "type") return in.skip_value();
    // The tag is built as a general value, not as a string, so that resolve() can describe what
    // stood there when it is, say, a number.
    auto value = in.parse_value();
    if (!value) return value.error();
    tag = std::move(*value);
    return {};
  });
  // Runs before the status is looked at, so that enter() is matched on the failing path too.
  in.leave();
  if (!status) return status.error();
  if (auto end = in.end_object(); !end) return end.error();
  return tag;
}

// Reads and writes a variant as an object tagged by its "type" member. The tag must be known before the
// members can be read, so a copy of the reader looks ahead through the object first; the members are then
// read from the text itself, so that a member repeated at any depth is refused.
template <class V>
struct TaggedVariant;

// Unpacks the variant's alternatives into one parameter pack. The tag table and both reader tables
// expand that same pack, so one index means the same alternative in all three; a table filled in
// another order would read members with the wrong record.
template <class... Alternatives>
struct TaggedVariant<std::variant<Alternatives...>> {
  using V = std::variant<Alternatives...>;
  static constexpr std::array<std::string_view, sizeof...(Alternatives)> tags{
      RecordDef<Alternatives>::tag...};

  template <class T>
  static ReadResult<V> read_alternative_text(TextReader& in) {
    auto wire = Codec<runtime_control::TaggedWire<T>>::read_text(in);
    if (!wire) return wire.error();
    // The cast moves only the T part out of the wire record, leaving the tag text behind: the
    // alternative's type now says the same. Naming the type in place selects the alternative
    // without any conversion between variants.
    return V(std::in_place_type<T>, static_cast<T&&>(std::move(*wire)));
  }

  template <class T>
  static ReadResult<V> read_alternative_value(const Value& value) {
    auto wire = Codec<runtime_control::TaggedWire<T>>::read_value(value);
    if (!wire) return wire.error();
    return V(std::in_place_type<T>, static_cast<T&&>(std::move(*wire)));
  }

  // Maps the tag to its alternative's index. A null pointer means that the object had no "type"
  // member; a tag that is not a string and a text that matches no entry get errors of their own,
  // the last one with the list of known tags. The comparison is exact, so "Ping" does not match
  // "ping".
  static ReadResult<std::size_t> resolve(const Value* tag) {
    if (tag == nullptr) return missing_field("type");
    if (!tag->is_string()) return invalid_type(describe(*tag), "a string");
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (tags[i] == tag->as_string()) return i;
    return unknown_variant(tag->as_string(), tags.data(), tags.size());
  }

  static ReadResult<V> read_text(TextReader& in, std::string_view expecting) {
    // Only the copy advances during the search. The original still stands before the object when
    // the chosen reader starts, and so meets every member, the tag included.
    TextReader look_ahead = in;
    auto tag = look_ahead_tag(look_ahead, expecting);
    if (!tag) return tag.error();
    // The outer layer is the read result, the inner one the optional tag; an empty optional
    // becomes the null pointer that resolve() expects.
    auto index = resolve(*tag ? &**tag : nullptr);
    if (!index) return index.error();
    using Reader = ReadResult<V> (*)(TextReader&);
    // A table of function pointers turns the index, known only at run time, into a call of the
    // reader instantiated for that alternative.
    static constexpr std::array<Reader, sizeof...(Alternatives)> readers{
        &read_alternative_text<Alternatives>...};
    return readers[*index](in);
  }

  // The counterpart for a value that is already parsed: members can be looked up in any order, so
  // no look-ahead is needed. The object check comes first, so that another kind of value gets the
  // type error and not one about a missing "type".
  static ReadResult<V> read_value(const Value& value, std::string_view expecting) {
    if (!value.is_object()) return invalid_type(describe(value), expecting);
    auto index = resolve(value.find("type"));
    if (!index) return index.error();
    using Reader = ReadResult<V> (*)(const Value&);
    static constexpr std::array<Reader, sizeof...(Alternatives)> readers{
        &read_alternative_value<Alternatives>...};
    return readers[*index](value);
  }

  // Builds a tagged copy of the alternative, leaving the original untouched. The tag comes from
  // RecordDef, the same source as the table used for reading, so the two directions cannot drift
  // apart.
  template <class T>
  static runtime_control::TaggedWire<T> wire_of(const T& alternative) {
    return runtime_control::TaggedWire<T>{alternative, std::string(RecordDef<T>::tag)};
  }

  static void write(Writer& out, const V& value) {
    std::visit(
        [&](const auto& alternative) {
          // The call inside decltype is not evaluated and only selects the codec; the copy is made
          // once, for the argument.
          Codec<std::remove_cvref_t<decltype(wire_of(alternative))>>::write(out, wire_of(alternative));
        },
        value);
  }

  static Result<Value> to_value(const V& value) {
    return std::visit(
        [](const auto& alternative) {
          return Codec<std::remove_cvref_t<decltype(wire_of(alternative))>>::to_value(wire_of(alternative));
        },
        value);
  }
};

}  // namespace

// Connects the command variant to the JSON layer, which lets the envelope below list "command"
// like any other member. The text of expecting() goes into the error given when the value is not
// an object.
template <>
struct Codec<runtime_control::RuntimeCommand> {
  using Tagged = TaggedVariant<runtime_control::RuntimeCommand>;
  static std::string expecting() { return "internally tagged enum RuntimeCommand"; }
  static ReadResult<runtime_control::RuntimeCommand> read_text(TextReader& in) {
    return Tagged::read_text(in, expecting());
  }
  static ReadResult<runtime_control::RuntimeCommand> read_value(const Value& v) {
    return Tagged::read_value(v, expecting());
  }
  static void write(Writer& out, const runtime_control::RuntimeCommand& c) { Tagged::write(out, c); }
  static Result<Value> to_value(const runtime_control::RuntimeCommand& c) { return Tagged::to_value(c); }
};

template <>
struct Codec<runtime_control::RuntimeEvent> {
  using Tagged = TaggedVariant<runtime_control::RuntimeEvent>;
  static std::string expecting() { return "internally tagged enum RuntimeEvent"; }
  static ReadResult<runtime_control::RuntimeEvent> read_text(TextReader& in) {
    return Tagged::read_text(in, expecting());
  }
  static ReadResult<runtime_control::RuntimeEvent> read_value(const Value& v) {
    return Tagged::read_value(v, expecting());
  }
  static void write(Writer& out, const runtime_control::RuntimeEvent& e) { Tagged::write(out, e); }
  static Result<Value> to_value(const runtime_control::RuntimeEvent& e) { return Tagged::to_value(e); }
};

// The envelope is strict even around a command that is not: an extra member beside "command" is
// refused, while one inside a ping object is ignored.
template <>
struct RecordDef<runtime_control::RuntimeCommandEnvelope> {
  using R = runtime_control::RuntimeCommandEnvelope;
  static constexpr std::string_view name = "RuntimeCommandEnvelope";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &R::schema_version), required("requestId", &R::request_id),
                      required("command", &R::command));
};

// Events carry a sequence number where commands carry a request id; an event that answers a
// request names it inside its own members.
template <>
struct RecordDef<runtime_control::RuntimeEventEnvelope> {
  using R = runtime_control::RuntimeEventEnvelope;
  static constexpr std::string_view name = "RuntimeEventEnvelope";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &R::schema_version), required("sequence", &R::sequence),
                      required("event", &R::event));
};

}  // namespace nuvel::json

namespace nuvel::runtime_control {
namespace {

using Decode = RuntimeEventDecodeError;

// Plain range comparisons do not depend on the locale and are defined for bytes above 127, which
// may be negative as char and must not be passed to the <cctype> functions as they are.
bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter_or_digit(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// Tests byte by byte. The predicates used here accept ASCII only, so any byte of a multi-byte
// UTF-8 character fails and the byte limit equals a character limit. Empty text is refused.
template <class Predicate>
bool is_short_word(std::string_view text, std::size_t max_bytes, Predicate allowed) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

bool is_valid_request_id(std::string_view text) {
  // is_short_word refuses anything longer than the required length, and the comparison refuses
  // anything shorter. Upper-case digits fail as well.
  return is_short_word(text, kRequestIdLength, is_lower_hex_digit) && text.size() == kRequestIdLength;
}

// Turn, message and task ids.
bool is_valid_token(std::string_view text) {
  return is_short_word(text, kMaxTokenBytes, [](char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Status words and error codes.
bool is_valid_word(std::string_view text) {
  return is_short_word(text, kMaxWordBytes, [](char c) { return is_lower_alnum(c) || c == '_'; });
}

bool is_valid_reason(std::string_view text) {
  return !util::is_blank(text) && text.size() <= kMaxReasonBytes && !util::contains_control_char(text);
}

// Only a missing value passes unchecked. A string that is present but empty goes to the predicate,
// and the word and token rules refuse it.
template <class Predicate>
bool absent_or(const std::optional<std::string>& text, Predicate valid) {
  return !text || valid(*text);
}

// The user's text must hold something other than blanks, while the assistant's text may be empty
// and is only limited in size. The character id follows a narrower rule than the other ids: no
// upper-case letters, dots or colons.
bool is_valid_turn(const RuntimeCompletedTurn& turn) {
  return is_valid_token(turn.turn_id) && absent_or(turn.character_id, is_valid_character_id) &&
         absent_or(turn.user_message_id, is_valid_token) && absent_or(turn.message_id, is_valid_token) &&
         !util::is_blank(turn.user_text) && turn.user_text.size() <= kMaxTurnTextBytes &&
         turn.assistant_text.size() <= kMaxTurnTextBytes && is_valid_word(turn.completion_status) &&
         absent_or(turn.goal_status, is_valid_word);
}

bool is_valid_progress(const RuntimeComputerTaskProgress& progress) {
  return is_valid_token(progress.task_id) && absent_or(progress.phase, is_valid_word);
}

DecodeResult<void> check(bool valid, Decode otherwise) {
  if (!valid) return otherwise;
  return {};
}

// Only commands with text to check have a branch; the rest pass. The compiler does not ask for a
// branch when a command is added, so its rules have to be put here by hand. A failure is reported
// as InvalidEvent, for commands too.
DecodeResult<void> validate_command(const RuntimeCommand& command) {
  if (const auto* set = std::get_if<commands::SetCharacter>(&command))
    return check(is_valid_character_id(set->character_id), Decode::InvalidEvent);
  if (const auto* shutdown = std::get_if<commands::Shutdown>(&command))
    return check(is_valid_reason(shutdown->reason), Decode::InvalidEvent);
  return {};
}

// One overload for each event. std::visit needs a match for every alternative, so a new event does
// not compile until it has one here.
struct EventValidator {
  DecodeResult<void> operator()(const events::Ready& ready) const {
    // An empty capability list is refused, and so is a list in which a single name is invalid.
    if (ready.pid == 0 || ready.capabilities.empty()) return Decode::InvalidEvent;
    for (const auto& name : ready.capabilities)
      if (!is_valid_capability(name)) return Decode::InvalidEvent;
    return {};
  }
  DecodeResult<void> operator()(const events::Status&) const { return {}; }
  DecodeResult<void> operator()(const events::CharacterState& event) const {
    // validate() returns the broken rule, so an empty result means valid. The kind of rule is
    // dropped: a wrong schema version inside the state gives InvalidEvent, not the
    // UnsupportedSchemaVersion kept for the envelope.
    return check(!event.state.validate(), Decode::InvalidEvent);
  }
  DecodeResult<void> operator()(const events::Transcript& event) const {
    return check(event.text.size() <= kMaxEventTextBytes, Decode::InvalidEvent);
  }
  DecodeResult<void> operator()(const events::Caption& event) const {
    return check(event.text.size() <= kMaxEventTextBytes, Decode::InvalidEvent);
  }
  DecodeResult<void> operator()(const events::TurnCompleted& event) const {
    return check(is_valid_turn(event.turn), Decode::InvalidEvent);
  }
  DecodeResult<void> operator()(const events::ComputerTaskProgress& event) const {
    return check(is_valid_progress(event.progress), Decode::InvalidEvent);
  }
  DecodeResult<void> operator()(const events::Ack& event) const {
    // Here the id is the whole content, so a bad one has its own error. In an error event, where
    // the id may be absent, a bad one gives InvalidEvent.
    return check(is_valid_request_id(event.request_id), Decode::InvalidRequestId);
  }
  DecodeResult<void> operator()(const events::Error& event) const {
    return check(absent_or(event.request_id, is_valid_request_id) && is_valid_word(event.code),
                 Decode::InvalidEvent);
  }
  DecodeResult<void> operator()(const events::Stopped& event) const {
    return check(is_valid_reason(event.reason), Decode::InvalidEvent);
  }
};

// Writes a validated record as one line. Text held in our strings is not guaranteed to be UTF-8 the way a
// JSON text must be, so a line that would not read back is refused as unwritable rather than sent.
template <class Envelope>
DecodeResult<std::string> write_line(const Envelope& envelope) {
  std::string line = json::write_compact(envelope);
  // Added before the size check, so the newline counts: the JSON text itself may be at most
  // kMaxControlLineBytes - 1 bytes long.
  line.push_back('\n');
  if (line.size() > kMaxControlLineBytes) return Decode::LineTooLarge;
  if (!util::is_valid_utf8(line)) return Decode::InvalidJson;
  return line;
}

}  // namespace

std::string_view to_string(RuntimeEventDecodeError error) {
  switch (error) {
    case Decode::LineTooLarge:
      return "LineTooLarge";
    case Decode::InvalidJson:
      return "InvalidJson";
    case Decode::UnsupportedSchemaVersion:
      return "UnsupportedSchemaVersion";
    case Decode::InvalidRequestId:
      return "InvalidRequestId";
    case Decode::InvalidSequence:
      return "InvalidSequence";
    case Decode::InvalidEvent:
      return "InvalidEvent";
  }
  return "InvalidEvent";
}

// Boost's result type finds this overload through the error's namespace and calls it when value()
// is used on a failed result. Such a call is a mistake in the program, hence logic_error and not a
// runtime error.
void throw_exception_from_error(RuntimeEventDecodeError error, const boost::source_location&) {
  throw std::logic_error("value() called on a failed control-protocol result: " +
                         std::string(to_string(error)));
}

// Reads the tag from the alternative's record definition, so the name is the one written on the
// wire. The view points to static text and outlives the command.
std::string_view command_type(const RuntimeCommand& command) {
  return std::visit([](const auto& c) { return json::RecordDef<std::remove_cvref_t<decltype(c)>>::tag; },
                    command);
}

std::string_view event_type(const RuntimeEvent& event) {
  return std::visit([](const auto& e) { return json::RecordDef<std::remove_cvref_t<decltype(e)>>::tag; },
                    event);
}

bool is_valid_character_id(std::string_view text) {
  return is_short_word(text, kMaxCharacterIdBytes,
                       [](char c) { return is_lower_alnum(c) || c == '_' || c == '-'; });
}

bool is_valid_capability(std::string_view name) {
  return !util::is_blank(name) && name.size() <= kMaxCapabilityBytes && !util::contains_control_char(name);
}

// The order decides which error is reported: a command of another schema version gives
// UnsupportedSchemaVersion even if its request id is also malformed.
DecodeResult<void> validate_command_envelope(const RuntimeCommandEnvelope& envelope) {
  if (envelope.schema_version != kControlSchemaVersion) return Decode::UnsupportedSchemaVersion;
  if (!is_valid_request_id(envelope.request_id)) return Decode::InvalidRequestId;
  return validate_command(envelope.command);
}

DecodeResult<RuntimeCommandEnvelope> decode_command_line(std::string_view line) {
  // Checked before parsing, so an oversized line costs no parsing work. The length is that of the
  // text passed in, including a newline if the caller left it on.
  if (line.size() > kMaxControlLineBytes) return Decode::LineTooLarge;
  auto envelope = json::read<RuntimeCommandEnvelope>(line);
  // Covers more than broken syntax: an unknown command, a missing member or a value of the wrong
  // type also ends as InvalidJson, and the reader's own message is dropped.
  if (!envelope) return Decode::InvalidJson;
  if (auto valid = validate_command_envelope(*envelope); !valid) return valid.error();
  return std::move(*envelope);
}

DecodeResult<std::string> encode_command_line(const RuntimeCommandEnvelope& envelope) {
  if (auto valid = validate_command_envelope(envelope); !valid) return valid.error();
  return write_line(envelope);
}

// Sequence 0, the value of an unset counter, is refused, so numbering has to start at 1 or above.
// Each envelope is judged alone; gaps, repeats and order between events are not checked here.
DecodeResult<void> validate_event_envelope(const RuntimeEventEnvelope& envelope) {
  if (envelope.schema_version != kControlSchemaVersion) return Decode::UnsupportedSchemaVersion;
  if (envelope.sequence == 0) return Decode::InvalidSequence;
  return std::visit(EventValidator{}, envelope.event);
}

DecodeResult<std::string> encode_event_line(const RuntimeEventEnvelope& envelope) {
  if (auto valid = validate_event_envelope(envelope); !valid) return valid.error();
  return write_line(envelope);
}

DecodeResult<RuntimeEventEnvelope> decode_event_line(std::string_view line) {
  if (line.size() > kMaxControlLineBytes) return Decode::LineTooLarge;
  auto envelope = json::read<RuntimeEventEnvelope>(line);
  if (!envelope) return Decode::InvalidJson;
  // A line can be well-formed JSON with the right members and still fail here, for example a ready
  // event whose pid is 0.
  if (auto valid = validate_event_envelope(*envelope); !valid) return valid.error();
  return std::move(*envelope);
}

}  // namespace nuvel::runtime_control
