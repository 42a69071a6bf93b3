/*
 * Checks diagnostic chunks, collects their fragments by chunk ID and turns a finished set into one
 * message. check_chunk vets a message, ChunkAssembler::add stores it and hands out an assembly
 * that became whole, and assembled_message joins and parses that. The later steps dereference
 * without checks of their own, so each relies on the one before. The pending map is the only state
 * kept between calls; an ID leaves it on completion or when its chunks disagree about their count.
 */
#include "agent/state/diagnostic_trace/chunk_assembly.hpp"

#include <utility>

namespace nuvel::runtime::diagnostic_trace {
namespace {

constexpr std::string_view kChunkEncoding = "json_utf8_fragments_v1";

std::optional<std::string> optional_text_member(const json::Value& message, std::string_view key) {
  const json::Value* member = message.find(key);
  if (member != nullptr && member->is_string()) return member->as_string();
  return std::nullopt;
}

json::Value optional_text_value(const std::optional<std::string>& text) {
  if (!text) return json::Value();
  return json::Value(*text);
}

bool is_unsigned_integer(const json::Value* value) {
  return value != nullptr && value->kind() == json::Value::Kind::unsigned_int;
}

}  // namespace

// Type tests come before the as_string and as_u64 calls they guard. An empty fragment passes, an
// empty ID does not.
std::string_view check_chunk(const json::Value& message) {
  const json::Value* chunk_id = message.find("chunkId");
  const json::Value* chunk_index = message.find("chunkIndex");
  const json::Value* chunk_count = message.find("chunkCount");
  const json::Value* fragment = message.find("dataFragment");
  if (chunk_id == nullptr || !chunk_id->is_string() || chunk_id->as_string().empty() ||
      chunk_id->as_string().size() > kMaxChunkIdBytes) {
    return "diagnostic chunk ID is invalid";
  }
  if (!is_unsigned_integer(chunk_index)) return "diagnostic chunk index is invalid";
  if (!is_unsigned_integer(chunk_count) || chunk_count->as_u64() < kMinChunkCount ||
      chunk_count->as_u64() > kMaxChunkCount) {
    return "diagnostic chunk count is invalid";
  }
  if (fragment == nullptr || !fragment->is_string() || fragment->as_string().size() > kMaxChunkFragmentBytes) {
    return "diagnostic chunk payload is invalid";
  }
  // Indexes start at 0: with a count of 4, index 3 passes and 4 is refused. add uses the index on
  // its vectors unchecked.
  if (chunk_index->as_u64() >= chunk_count->as_u64()) return "diagnostic chunk index is out of range";
  return {};
}

Result<std::optional<ChunkAssembly>> ChunkAssembler::add(const json::Value& message) {
  const std::string& id = message.find("chunkId")->as_string();
  const std::uint64_t index = message.find("chunkIndex")->as_u64();
  const std::uint64_t count = message.find("chunkCount")->as_u64();
  auto entry = pending_.find(id);
  if (entry == pending_.end()) {
    // The limit applies to new IDs alone, so assemblies already pending can still be completed
    // when the map is full.
    if (pending_.size() >= kMaxPendingChunkAssemblies)
      return fail("too many diagnostic chunks are awaiting assembly");
    ChunkAssembly assembly;
    const json::Value* event = message.find("event");
    assembly.event =
        event != nullptr && event->is_string() ? event->as_string() : std::string(kDefaultBackendEvent);
    assembly.timestamp = optional_text_member(message, "timestamp");
    assembly.session_id = optional_text_member(message, "sessionId");
    assembly.turn_id = optional_text_member(message, "turnId");
    assembly.fragments.resize(count);
    assembly.backend_sequences.resize(count);
    entry = pending_.emplace(id, std::move(assembly)).first;
  }
  // The vector's size is the first chunk's count. Comparing before the write below keeps the index
  // in range: after a first count of 3, a chunk with index 3 of 4 passes check_chunk but would lie
  // past the end.
  if (entry->second.fragments.size() != count) {
    pending_.erase(entry);
    return fail("diagnostic chunks disagree about their count");
  }
  ChunkAssembly& assembly = entry->second;
  assembly.fragments[index] = message.find("dataFragment")->as_string();
  const json::Value* sequence = message.find("backendSequence");
  assembly.backend_sequences[index] =
      is_unsigned_integer(sequence) ? std::optional<std::uint64_t>(sequence->as_u64()) : std::nullopt;
  // An optional tells a missing fragment from an empty one, so an empty string counts as arrived.
  for (const auto& piece : assembly.fragments) {
    if (!piece) return std::optional<ChunkAssembly>();
  }
  // Moved out before the erase, since assembly refers into the map entry that the erase destroys.
  std::optional<ChunkAssembly> complete(std::move(assembly));
  pending_.erase(entry);
  return complete;
}

Result<json::Value> assembled_message(const ChunkAssembly& complete) {
  std::string joined;
  // A fragment may end anywhere, even inside a number: {"a":1 and 2} join to {"a":12}. So only the
  // joined text is parsed, at most 16 times 262144 bytes, or 4 MiB. Every piece must be set, as
  // add ensures.
  for (const auto& piece : complete.fragments) joined.append(*piece);
  auto data = json::parse(joined);
  if (!data) return fail("diagnostic chunks did not contain valid JSON");
  json::Array sequences;
  for (const auto& sequence : complete.backend_sequences) {
    if (sequence) {
      sequences.emplace_back(*sequence);
    } else {
      sequences.emplace_back();
    }
  }
  json::Value transport;
  transport.set("chunk_count", static_cast<std::uint64_t>(complete.fragments.size()));
  transport.set("encoding", kChunkEncoding);
  json::Value assembled;
  assembled.set("type", "diagnostic.trace");
  assembled.set("event", complete.event);
  assembled.set("timestamp", optional_text_value(complete.timestamp));
  assembled.set("sessionId", optional_text_value(complete.session_id));
  assembled.set("turnId", optional_text_value(complete.turn_id));
  assembled.set("backendSequences", json::Value(std::move(sequences)));
  assembled.set("transport", std::move(transport));
  assembled.set("data", std::move(*data));
  return assembled;
}

}  // namespace nuvel::runtime::diagnostic_trace
