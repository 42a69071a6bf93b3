// The backend's chunked diagnostics reassembled as a pure unit: each case feeds chunk messages in order and
// states what every step gives (still pending, an error, or the reassembled message).
#include "agent/state/diagnostic_trace/chunk_assembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvel::runtime::diagnostic_trace {
namespace {

// Builds one chunk message as JSON text. `extra` is pasted in raw before the closing brace, so it
// must begin with a comma, as in `,"backendSequence":4`.
std::string chunk(std::string_view id, int index, int count, std::string_view fragment,
                  std::string_view extra = "") {
  // The fragment is itself a piece of JSON carried inside a JSON string, so its quotes and
  // backslashes need escaping: `{"k":` travels as `{\"k\":`. Control characters are not handled,
  // so fragments here must not contain them.
  std::string escaped;
  for (const char c : fragment) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "{\"chunkId\":\"" + std::string(id) + "\",\"chunkIndex\":" + std::to_string(index) +
         ",\"chunkCount\":" + std::to_string(count) + ",\"dataFragment\":\"" + escaped + "\"" +
         std::string(extra) + "}";
}

// What one step gives: "pending", "error: <text>", or the reassembled message as compact JSON.
std::string step(ChunkAssembler& assembler, const std::string& line) {
  auto message = json::parse(line);
  if (!message) return "bad test line: " + message.error().message;
  // The check runs before the chunk reaches the assembler. A malformed chunk is thus turned away
  // without touching what is already pending.
  if (const std::string_view invalid = check_chunk(*message); !invalid.empty())
    return "error: " + std::string(invalid);
  // Three results are possible: an error, success with nothing yet, or success with the finished
  // set of chunks. Joining the fragments and parsing them happens only in the next call, so
  // invalid JSON shows up at the last chunk and not earlier.
  auto added = assembler.add(*message);
  if (!added) return "error: " + added.error().message;
  if (!*added) return "pending";
  auto assembled = assembled_message(**added);
  if (!assembled) return "error: " + assembled.error().message;
  return json::to_compact(*assembled);
}

// The expected message as exact text, with the members in sorted order as the compact form writes
// them. Arguments are raw JSON: a string needs its own quotes, as in `"s"`, and a missing value is
// the word null.
std::string assembled(std::string_view data, std::string_view sequences, int count,
                      std::string_view event = "backend.diagnostic", std::string_view session = "null",
                      std::string_view timestamp = "null", std::string_view turn = "null") {
  return "{\"backendSequences\":" + std::string(sequences) + ",\"data\":" + std::string(data) +
         ",\"event\":\"" + std::string(event) + "\",\"sessionId\":" + std::string(session) +
         ",\"timestamp\":" + std::string(timestamp) + ",\"transport\":{\"chunk_count\":" +
         std::to_string(count) + ",\"encoding\":\"json_utf8_fragments_v1\"},\"turnId\":" + std::string(turn) +
         ",\"type\":\"diagnostic.trace\"}";
}

TEST(ChunkAssemblyTest, EachSequenceOfChunksGivesItsSteps) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> steps;
    std::size_t pending_after;
  };
  // Each ID sends only the first of its two chunks, so none can complete and free a place. The
  // first eight wait and the ninth is refused.
  std::vector<std::string> nine_ids;
  std::vector<std::string> nine_steps;
  for (int i = 0; i < 9; ++i) {
    nine_ids.push_back(chunk("id" + std::to_string(i), 0, 2, "{"));
    nine_steps.push_back(i < 8 ? "pending" : "error: too many diagnostic chunks are awaiting assembly");
  }
  // Sequences are listed by chunk index, with null for a chunk that had none. In the disagreeing
  // case the second chunk claims 3 where the first said 2, and both are discarded. The next three
  // chunks then build "[1]" from nothing, arriving as index 1, 0 and 2.
  const std::vector<Case> cases = {
      {"in order",
       {chunk("a", 0, 2, R"({"k":)", R"(,"backendSequence":4,"event":"llm.request","sessionId":"s")"),
        chunk("a", 1, 2, "[1,2]}", R"(,"backendSequence":5)")},
       {"pending", assembled(R"({"k":[1,2]})", "[4,5]", 2, "llm.request", R"("s")")},
       0},
      {"out of order, the first arrival names the whole",
       {chunk("a", 2, 3, "]", R"(,"event":"late","timestamp":"t","turnId":"u")"), chunk("a", 0, 3, "["),
        chunk("a", 1, 3, "true")},
       {"pending", "pending", assembled("[true]", "[null,null,null]", 3, "late", "null", R"("t")", R"("u")")},
       0},
      {"a repeated fragment replaces the first",
       {chunk("a", 0, 2, "[1"), chunk("a", 0, 2, "[2"), chunk("a", 1, 2, "]")},
       {"pending", "pending", assembled("[2]", "[null,null]", 2)},
       0},
      {"two IDs interleaved",
       {chunk("a", 0, 2, "["), chunk("b", 0, 2, "{"), chunk("b", 1, 2, "}"), chunk("a", 1, 2, "]")},
       {"pending", "pending", assembled("{}", "[null,null]", 2), assembled("[]", "[null,null]", 2)},
       0},
      {"a disagreeing count drops the ID, which then starts afresh",
       {chunk("a", 0, 2, "["), chunk("a", 1, 3, "]"), chunk("a", 1, 3, "1"), chunk("a", 0, 3, "["),
        chunk("a", 2, 3, "]")},
       {"pending", "error: diagnostic chunks disagree about their count", "pending", "pending",
        assembled("[1]", "[null,null,null]", 3)},
       0},
      {"fragments that do not join into JSON",
       {chunk("a", 0, 2, "[1,"), chunk("a", 1, 2, "}")},
       {"pending", "error: diagnostic chunks did not contain valid JSON"},
       0},
      {"a ninth pending ID is refused and the eight stay", nine_ids, nine_steps, 8},
      {"a bad chunk leaves the pending ones alone",
       {chunk("a", 0, 2, "["), chunk("a", 2, 2, "x"), chunk("a", 1, 2, "]")},
       {"pending", "error: diagnostic chunk index is out of range", assembled("[]", "[null,null]", 2)},
       0},
  };
  for (const Case& c : cases) {
    // A new assembler for each case, since pending chunks would otherwise carry over; most cases
    // reuse the ID "a".
    ChunkAssembler assembler;
    ASSERT_EQ(c.lines.size(), c.steps.size()) << c.name;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(step(assembler, c.lines[i]), c.steps[i]) << c.name << ", step " << i;
    // Finished, failed and disagreeing IDs must all have left the assembler; only the eight
    // refused no place remain.
    EXPECT_EQ(assembler.pending(), c.pending_after) << c.name;
  }
}

}  // namespace
}  // namespace nuvel::runtime::diagnostic_trace
