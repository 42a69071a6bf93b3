// What the fuzz targets share: an expectation that aborts (so libFuzzer keeps the input as a crash and the
// sanitizer reports where), the input as text, and the round trip that every record reader must pass.
//
// Threading: libFuzzer calls a target from one thread at a time; nothing here keeps state between inputs.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "desktop_records/file_text.hpp"
#include "support/json.hpp"

namespace nuvel::fuzz {

[[noreturn]] inline void expectation_failed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, expression);
  std::abort();
}

// Checked in every build type: a fuzz target without its checks only finds crashes.
#define NUVEL_FUZZ_EXPECT(expression) \
  ((expression) ? static_cast<void>(0) : ::nuvel::fuzz::expectation_failed(#expression, __FILE__, __LINE__))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A new owner-only folder nuvel-fuzz-<name>-XXXXXX in $TMPDIR (an absolute one; else /tmp) for the targets
// that read and write real files, made once at initialisation. Targets whose writers flush every file wait
// on the disk for each input, which TMPDIR=/dev/shm spares a long run. libFuzzer ends a run with exit(), so
// the folder goes with a run that ends normally; a crash leaves it beside the finding.
inline std::filesystem::path private_run_folder(std::string_view name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/nuvel-fuzz-" +
                        std::string(name) + "-XXXXXX";
  NUVEL_FUZZ_EXPECT(::mkdtemp(pattern.data()) != nullptr);
  static std::filesystem::path made;
  made = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return made;
}

// The file's bytes (none when it cannot be read), and a file replaced by `bytes`: for the targets that put an
// input where a reader looks and check what the program left on the disk.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
concept HasValueForm = requires(const T& record) {
  json::Codec<T>::to_value(record);
};

// Compares two records as the writer sees them, for types without an equality of their own.
struct SameText {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return json::write_compact(a) == json::write_compact(b);
  }
};

// Compares with the type's own equality where it has one, else as text.
struct SameRecord {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    if constexpr (std::equality_comparable<T>) {
      return a == b;
    } else {
      return SameText{}(a, b);
    }
  }
};

namespace detail {

// Declared first so that the generic walker finds the container forms when it recurses.
template <class T>
bool holds_wide_time(const T& value);
template <class T>
bool holds_wide_time(const std::optional<T>& value);
template <class T>
bool holds_wide_time(const std::vector<T>& items);
template <class T>
bool holds_wide_time(const std::map<std::string, T>& items);

template <class T>
bool holds_wide_time(const T& value) {
  if constexpr (std::is_same_v<T, json::u128>) {
    return value > std::numeric_limits<std::uint64_t>::max();
  } else if constexpr (json::JsonRecord<T>) {
    return std::apply([&](const auto&... f) { return (holds_wide_time(value.*(f.member)) || ...); },
                      json::RecordDef<T>::fields);
  } else {
    return false;
  }
}
template <class T>
bool holds_wide_time(const std::optional<T>& value) {
  return value && holds_wide_time(*value);
}
template <class T>
bool holds_wide_time(const std::vector<T>& items) {
  for (const auto& item : items)
    if (holds_wide_time(item)) return true;
  return false;
}
template <class T>
bool holds_wide_time(const std::map<std::string, T>& items) {
  for (const auto& [name, item] : items)
    if (holds_wide_time(item)) return true;
  return false;
}

}  // namespace detail

// A record read from `text` must survive its writers: the compact and the pretty text read back to the same
// record, which writes the same compact text again; its JSON-value form (where the type has one) reads back
// to the same record; and where the whole text also parses as a JSON value, the value reader gives the same
// record as the text reader did. Records holding what the writers cannot carry back (a float that is not
// finite) are skipped: the file writers refuse them by design. A 128-bit time above 64 bits is read and
// written whole as text, while the value form, whose numbers hold 64 bits, refuses it ("number out of
// range"): such a record passes the text checks and must be refused by the value form.
template <class T, class Same = SameRecord>
void expect_round_trip(std::string_view text, const T& record, Same same = {}) {
  if (!records::check_writable(record)) return;

  const std::string compact = json::write_compact(record);
  auto from_compact = json::read<T>(compact);
  NUVEL_FUZZ_EXPECT(from_compact);
  NUVEL_FUZZ_EXPECT(same(*from_compact, record));
  NUVEL_FUZZ_EXPECT(json::write_compact(*from_compact) == compact);

  auto from_pretty = json::read<T>(json::write_pretty(record));
  NUVEL_FUZZ_EXPECT(from_pretty);
  NUVEL_FUZZ_EXPECT(same(*from_pretty, record));

  if (detail::holds_wide_time(record)) {
    if constexpr (HasValueForm<T>) {
      auto value = json::to_value(record);
      NUVEL_FUZZ_EXPECT(!value && value.error().message == "number out of range");
    }
    return;
  }

  if constexpr (HasValueForm<T>) {
    auto value = json::to_value(record);
    NUVEL_FUZZ_EXPECT(value);
    auto from_value_form = json::from_value<T>(*value);
    NUVEL_FUZZ_EXPECT(from_value_form);
    NUVEL_FUZZ_EXPECT(same(*from_value_form, record));
  }

  if (auto tree = json::parse(text)) {
    auto from_tree = json::from_value<T>(*tree);
    NUVEL_FUZZ_EXPECT(from_tree);
    NUVEL_FUZZ_EXPECT(same(*from_tree, record));
  }
}

// Reads `text` with `reader` (text to Result<T>) and checks the round trip of what it gives.
template <class Reader, class Same = SameRecord>
void read_and_round_trip(std::string_view text, Reader reader, Same same = {}) {
  auto record = reader(text);
  if (!record) {
    NUVEL_FUZZ_EXPECT(!record.error().message.empty());
    return;
  }
  expect_round_trip(text, *record, same);
}

}  // namespace nuvel::fuzz
