// The process-wide start-up of our stand-in for the proprietary SDK: an allocator and options (logging, the
// loader of the renderer's shader files) handed over once, then initialize / dispose / clean up. The
// renderer reads its shader sources only through the loader given here; nothing reads files from disk.
//
// Callers serialise these calls (the bridge holds its process-wide lock around them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvel::cubism::puppet {

class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual void* allocate(std::size_t size) = 0;
  virtual void deallocate(void* memory) = 0;
  virtual void* allocate_aligned(std::size_t size, std::size_t alignment) = 0;
  virtual void deallocate_aligned(void* memory) = 0;
};

// Loads a file by its relative path (bytes, not NUL-terminated); sets *size and returns a buffer that the
// releaser frees, or null.
using LoadFileFunction = std::uint8_t* (*)(const char* path, std::size_t path_length, std::uint32_t* size);
using ReleaseBytesFunction = void (*)(std::uint8_t* bytes);
using LogFunction = void (*)(const char* message);

inline constexpr int kLogLevelOff = 5;

struct FrameworkOptions {
  LogFunction log_function = nullptr;
  int logging_level = kLogLevelOff;
  LoadFileFunction load_file = nullptr;
  ReleaseBytesFunction release_bytes = nullptr;
};

namespace framework {

// False when already started or when the allocator, the options or the loader is missing.
bool start_up(Allocator* allocator, const FrameworkOptions* options);
void initialize();
void dispose();
void clean_up();
bool is_started();
bool is_initialized();
// A file through the loader given at start-up; nothing when not started or when the loader has none.
std::optional<std::string> load_file(std::string_view path);

}  // namespace framework
}  // namespace nuvel::cubism::puppet
