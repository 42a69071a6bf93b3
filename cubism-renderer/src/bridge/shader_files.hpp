// The renderer's shader sources (GLSL 1.20), carried inside the library and handed to the renderer through
// the file loader of the start-up options, by exact relative path. Nothing is read from disk.
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nuvel::cubism::bridge {

struct ShaderFile {
  std::string_view path;
  std::string_view source;
};

// The 22 files the renderer may ask for.
std::span<const ShaderFile> shader_files();

// The loader handed to the renderer's start-up: a new buffer with the file of exactly this path (same
// bytes, case-sensitive) and its size, or null (unknown path, no place for the size, no memory); never
// throws. The releaser frees what the loader returned.
std::uint8_t* load_shader_file(const char* path, std::size_t path_length, std::uint32_t* size) noexcept;
void release_shader_file(std::uint8_t* bytes) noexcept;

}  // namespace nuvel::cubism::bridge
