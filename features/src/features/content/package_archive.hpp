// The checks of a downloaded content package (a ZIP archive) before anything of it reaches the disk:
// safety limits on every entry as the archive declares them (count, names, links, repeats, sizes,
// compression ratio, total), the manifest `package.json` and its rules, and the proof that the archive
// holds exactly the files the manifest declares (for a character also the files its Live2D model names),
// with per-file SHA-256 for the speech model and the pixel size of character textures. Reading an entry
// never yields more bytes than it declares and checks its CRC.
//
// Threading: stateless; any thread. Every call opens and closes the archive itself and blocks on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/package_manifest.hpp"
#include "support/result.hpp"

struct zip;

namespace nuvel::content {

inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::uint64_t kMaxEntryBytes = 1'073'741'824;
inline constexpr std::uint64_t kMaxCompressionRatio = 200;
inline constexpr std::uint64_t kMaxExpandedBytes = 2'147'483'648;
inline constexpr std::uint64_t kMaxManifestBytes = 65'536;
inline constexpr std::size_t kMaxPathBytes = 240;
inline constexpr std::uint32_t kCharacterTextureSide = 2048;

// The speech model's files, exactly.
inline constexpr std::string_view kSpeechModelFiles[] = {"decoder_joint-model.int8.onnx",
                                                         "encoder-model.int8.onnx", "nemo128.onnx",
                                                         "silero_vad_v4.onnx", "vocab.txt"};

struct ValidatedPackage {
  std::filesystem::path archive_path;
  content::PackageManifest manifest;
  // Package-relative paths of the declared files, package.json excluded: the speech model's in manifest
  // order, a character's in ascending byte order.
  std::vector<std::string> files;
};

// An open archive, closed when it goes.
class Archive {
 public:
  // Errors: the file system's or the ZIP reader's text.
  static Result<Archive> open(const std::filesystem::path& path);

  zip* handle() const { return handle_.get(); }

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit Archive(zip* handle) : handle_(handle) {}
  std::unique_ptr<zip, Closer> handle_;
};

// 1 to 240 bytes; no NUL, ":" or "\"; not beginning with "/"; no empty, "." or ".." segment. Error:
// "unsafe package path " + quoted path.
Result<void> validate_package_path(std::string_view path);

// The manifest rules, without the archive.
Result<void> validate_manifest(const content::PackageManifest& manifest);
Result<void> check_declared_path(std::string_view path);
Result<void> check_declared_file(const content::PackageFile& file);

// The entry's bytes: at most its declared size ("package entry <name> inflates past its declared size"
// when the inflated stream goes on, "package entry <name> ends before its declared size" when it stops
// short) and its CRC checked ("package entry <name> failed its CRC check"). Read in chunks into a buffer
// that grows with the bytes that came, so a declared size is never reserved before the stream holds it.
// Other errors: the ZIP reader's text.
Result<std::string> read_entry(const Archive& archive, std::string_view name);

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view bytes);

Result<std::vector<std::string>> verify_speech_package(const Archive& archive,
                                                       const content::PackageManifest& manifest,
                                                       const std::set<std::string>& entry_names);
Result<std::vector<std::string>> verify_character_package(const Archive& archive,
                                                          const content::PackageManifest& manifest,
                                                          const std::set<std::string>& entry_names);

// Opens the archive, applies every check and gives what staging extracts.
Result<ValidatedPackage> open_validated_archive(const std::filesystem::path& archive_path);

}  // namespace nuvel::content
