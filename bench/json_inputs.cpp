/*
 * Builds five JSON texts whose bytes depend only on constants and requested sizes. json_inputs()
 * calls the other builders on first use and keeps what they return. The two event builders give
 * envelopes, which encode_event_line turns into text; the three message builders fill a string
 * towards a byte count, by repeating phrases, by adding list elements or by repeating a
 * ready-escaped piece. What looks random comes from Lcg, which starts from a fixed seed wherever
 * it is used.
 */
#include "json_inputs.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "support/json.hpp"

namespace nuvel::bench {
namespace {

constexpr std::string_view kTurnId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Prose of the kind the assistant streams: plain sentences, quoted words, line breaks, accented and
// Japanese letters (written as they are, the way the backend sends them).
constexpr std::array<std::string_view, 6> kCaptionPhrases = {
    "Sure, I can help with that. ",
    "The file is called \"quarterly report.xlsx\" and sits in your Documents folder.\n",
    "Voil\xC3\xA0, the caf\xC3\xA9 opens at nine; ",
    "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81\xE5\x85\x83\xE6\xB0\x97\xE3\x81"
    "\xA7"
    "\xE3\x81\x99\xE3\x81\x8B\xEF\xBC\x9F ",
    "Let me open the settings page and look for the \\display\\ section.\n",
    "That took 3.5 seconds, which is about 12% faster than yesterday. ",
};

constexpr std::array<std::string_view, 8> kRoles = {"button",    "edit",     "text", "list_item",
                                                    "menu_item", "checkbox", "link", "tab"};
// The German name is split because a \x escape takes in every hex digit after it, and the f of
// "ffnen" is one.
constexpr std::array<std::string_view, 8> kNames = {"Save as\xE2\x80\xA6",
                                                    "File name:",
                                                    "Cancel",
                                                    "Documents",
                                                    "Show hidden files",
                                                    "Open \"Recent\"",
                                                    "Einstellungen \xC3\xB6"
                                                    "ffnen",
                                                    "Next page"};

// A small linear congruential generator: the same numbers on every machine and run.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::uint32_t next() {
    // Unsigned overflow wraps, so this is arithmetic modulo 2^64.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 31 bits. The low bits of such a generator repeat in short cycles, and the
    // callers' small remainders would expose them.
    return static_cast<std::uint32_t>(state >> 33);
  }
};

// The generator is new on each call, so equal lengths give equal strings and a shorter result is a
// prefix of a longer one. No '=' padding is written; the caller passes a multiple of four to keep
// the Base64 well formed.
std::string base64_noise(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Lcg lcg;
  std::string out(length, 'A');
  // The remainder stays within 0 to 63, which leaves out the array's terminating null at index 64.
  for (char& c : out) c = kAlphabet[lcg.next() % 64];
  return out;
}

}  // namespace

runtime_control::RuntimeEventEnvelope status_event() {
  using namespace runtime_control;
  return RuntimeEventEnvelope{
      kControlSchemaVersion, 1042,
      events::Status{RuntimePhase::listening, true, true, false, VisionSource::screen}};
}

runtime_control::RuntimeEventEnvelope character_state_event() {
  using namespace runtime_control;
  CharacterState state;
  state.sequence = 5817;
  state.observed_at_ms = 1'767'225'600'123;
  state.character_id = "hiyori";
  state.asset_revision = "legacy_runtime_v1";
  state.emotion = Emotion::joy;
  state.expression = "smile_soft";
  state.mouth = MouthState{0.4375F, -0.25F, 1'767'225'600'123};
  // -0.6F has no exact binary value, unlike the other fractions here, so its digits depend on how
  // the encoder rounds.
  state.gaze = GazeTarget{0.125F, -0.6F, 1'767'225'600'101};
  state.physics_quality = CharacterPhysicsQuality::balanced;
  state.motion = "idle_breathe";
  state.visible = true;
  state.scale = 1.25F;
  state.position = CharacterPosition{-320.5F, 148.0F};
  state.interaction_mode = InteractionMode::click_through;
  return RuntimeEventEnvelope{kControlSchemaVersion, 1043, events::CharacterState{state}};
}

// The result is exactly total_bytes long, counted after escaping. total_bytes must be at least the
// prefix plus three bytes (two quotes and the brace), since the padding is an unsigned difference.
std::string assistant_delta_message(std::size_t total_bytes) {
  json::Writer head;
  head.begin_object();
  head.key("type");
  head.string("assistant.delta");
  head.key("turnId");
  head.string(kTurnId);
  head.key("text");
  // Taken while the object is still open, right after the "text" key; the value and the closing
  // brace are appended by hand below.
  std::string prefix = head.take();
  // prefix + the escaped text + "}" must come to total_bytes; phrases are added whole while they fit, then
  // the rest is padded with plain letters.
  std::string text;
  std::size_t escaped_size = 2;  // the quotes
  for (std::size_t i = 0;; ++i) {
    const std::string_view phrase = kCaptionPhrases[i % kCaptionPhrases.size()];
    std::string written;
    json::append_string(written, phrase);
    // Each trial string carries its own quotes, but the message has one pair, already counted in
    // escaped_size. The first phrase is written as 30 bytes and counts as 28.
    const std::size_t phrase_size = written.size() - 2;
    if (prefix.size() + escaped_size + phrase_size + 1 > total_bytes) break;
    text += phrase;
    escaped_size += phrase_size;
  }
  const std::size_t missing = total_bytes - (prefix.size() + escaped_size + 1);
  // A plain 'a' needs no escape, so each one adds exactly one byte.
  text.append(missing, 'a');
  std::string message = prefix;
  json::append_string(message, text);
  message.push_back('}');
  return message;
}

std::string tool_result_message(std::size_t total_bytes) {
  // About two thirds of the bytes are the image, as in a screen observation with its element list.
  const std::size_t image_bytes = (total_bytes * 2 / 3) & ~std::size_t{3};
  json::Writer out;
  out.begin_object();
  out.key("type");
  out.string("tool.result");
  out.key("turnId");
  out.string(kTurnId);
  out.key("callId");
  out.string("call_7f3a9c2e51d04b8e");
  out.key("ok");
  out.boolean(true);
  out.key("summary");
  out.string(
      "Observed the screen: 2560\xC3\x97"
      "1440, focused window \"Save As\".");
  out.key("data");
  out.begin_object();
  out.key("status");
  out.string("observed");
  out.key("observation_id");
  out.string("obs-000193");
  out.key("screen_width");
  out.u64(2560);
  out.key("screen_height");
  out.u64(1440);
  out.key("_nuvel_image");
  out.begin_object();
  out.key("mime_type");
  out.string("image/jpeg");
  out.key("width");
  out.u64(1280);
  out.key("height");
  out.u64(720);
  out.key("data");
  out.string(base64_noise(image_bytes));
  out.end_object();
  out.key("elements");
  out.begin_array();
  Lcg lcg;
  // The element list fills what is left; each element is a little over 200 bytes.
  for (std::size_t i = 0; out.text().size() + 256 < total_bytes; ++i) {
    out.begin_object();
    out.key("id");
    std::string id = "e";
    id += std::to_string(i);
    out.string(id);
    out.key("role");
    // Each element takes eight draws in a fixed order, so adding, removing or moving one changes
    // the values of everything after it.
    out.string(kRoles[lcg.next() % kRoles.size()]);
    out.key("name");
    out.string(kNames[lcg.next() % kNames.size()]);
    out.key("bounds");
    out.begin_object();
    out.key("x");
    out.u64(lcg.next() % 2560);
    out.key("y");
    out.u64(lcg.next() % 1440);
    out.key("width");
    // Widths run from 16 to 415 and heights from 16 to 79, so no element is empty.
    out.u64(16 + lcg.next() % 400);
    out.key("height");
    out.u64(16 + lcg.next() % 64);
    out.end_object();
    out.key("enabled");
    out.boolean(lcg.next() % 8 != 0);
    out.key("focused");
    // At most one element has the focus, and none in a list of 17 or fewer.
    out.boolean(i == 17);
    out.key("confidence");
    out.f64(static_cast<double>(lcg.next() % 1000) / 1000.0);
    out.key("value");
    out.null();
    out.end_object();
  }
  out.end_array();
  out.end_object();
  out.end_object();
  return out.take();
}

std::string escaped_string_message(std::size_t total_bytes) {
  // Mostly escapes: quotes, backslashes, line feeds, tabs and \u escapes, with short runs of letters.
  static constexpr std::string_view kPiece = R"(\"a\\b\nc\td\u00e9\u4e2d\r)";
  // Joined by hand because kPiece is already escaped; a JSON writer would escape its backslashes
  // again. Each 26-byte piece decodes to 14 bytes of UTF-8. Only whole pieces are added, so the
  // message ends up to 25 bytes short of total_bytes.
  std::string text = R"({"type":"assistant.delta","turnId":"0b7e2f4c-5d6a-4e8f-9a1b-2c3d4e5f6a7b","text":")";
  const std::size_t end_bytes = 2;
  while (text.size() + kPiece.size() + end_bytes <= total_bytes) text += kPiece;
  return text + "\"}";
}

const std::vector<JsonInput>& json_inputs() {
  // Built once, on the first call, even if several threads make it together. That call pays for
  // over 4.5 MB of text, so make it before timing starts. The reference stays valid until the
  // program exits.
  static const std::vector<JsonInput> inputs = [] {
    auto line_of = [](const runtime_control::RuntimeEventEnvelope& envelope) {
      std::string line = runtime_control::encode_event_line(envelope).value();
      line.pop_back();  // the line feed belongs to the channel, not to the document
      return line;
    };
    return std::vector<JsonInput>{
        {"event_line", line_of(status_event())},
        {"character_state", line_of(character_state_event())},
        {"assistant_delta_64k", assistant_delta_message(64 * 1024)},
        {"tool_result_2m", tool_result_message(2'000'000)},
        {"escaped_string_2500k", escaped_string_message(2'500'000)},
    };
  }();
  return inputs;
}

}  // namespace nuvel::bench
