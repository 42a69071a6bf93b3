// Reassembly of the backend's chunked diagnostics: a message with "chunkId", "chunkIndex", "chunkCount" and
// "dataFragment" carries one fragment of a JSON document; once every fragment of an ID has arrived, the
// fragments joined in index order are parsed and become one "diagnostic.trace" message. A pure unit: it
// keeps the pending assemblies and nothing else; the trace holds one under its lock and records what it
// gives back.
//
// Threading: none of its own; the caller serialises every call on one assembler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::diagnostic_trace {

// The event of a backend diagnostic that names none.
inline constexpr std::string_view kDefaultBackendEvent = "backend.diagnostic";
inline constexpr std::size_t kMaxPendingChunkAssemblies = 8;
inline constexpr std::uint64_t kMinChunkCount = 2;
inline constexpr std::uint64_t kMaxChunkCount = 16;
inline constexpr std::size_t kMaxChunkIdBytes = 128;
inline constexpr std::size_t kMaxChunkFragmentBytes = 262'144;

// Every fragment of one chunk ID, with what the first chunk said about the whole.
struct ChunkAssembly {
  std::string event;
  std::optional<std::string> timestamp;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::vector<std::optional<std::string>> fragments;
  std::vector<std::optional<std::uint64_t>> backend_sequences;
};

// A chunk's own fields checked on their own: empty when they are fine, else "diagnostic chunk ID is
// invalid", "... index is invalid", "... count is invalid" (outside 2 to 16), "... payload is invalid" or
// "diagnostic chunk index is out of range".
std::string_view check_chunk(const json::Value& message);

class ChunkAssembler {
 public:
  // Adds a chunk that passed check_chunk: the whole assembly once its last fragment arrives (its ID is then
  // forgotten), nothing while fragments are missing, or the error "too many diagnostic chunks are awaiting
  // assembly" (a ninth ID) or "diagnostic chunks disagree about their count" (the ID is then forgotten). A
  // fragment that arrives twice replaces the first.
  Result<std::optional<ChunkAssembly>> add(const json::Value& message);

  std::size_t pending() const { return pending_.size(); }

 private:
  std::map<std::string, ChunkAssembly, std::less<>> pending_;
};

// The reassembled "diagnostic.trace" message of a complete assembly, with its backend sequences and
// transport details, or "diagnostic chunks did not contain valid JSON".
Result<json::Value> assembled_message(const ChunkAssembly& complete);

}  // namespace nuvel::runtime::diagnostic_trace
