// Staging: a validated package archive (package_archive.hpp) turned into plain files in a fresh folder,
// from which the content store moves the whole folder into place. The manifest is written anew as
// `package.json`, each declared file is extracted to its place, and every file is flushed to the disk
// before the next. Also the streaming SHA-256 of a file, with which downloads are checked against their
// signed digest (the content store's packages and the application update's installer).
//
// Threading: stateless; any thread. Everything blocks on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "features/content/package_archive.hpp"
#include "support/digest.hpp"
#include "support/result.hpp"

namespace nuvel::content {

using util::FileDigest;

// The file's size and SHA-256. Errors: the system's text when it cannot be opened, "read file: " + the
// system's text when it cannot be read.
Result<FileDigest> sha256_file(const std::filesystem::path& path);

// Creates the file anew (an existing one is never overwritten), writes the bytes and flushes them to the
// disk. Errors: the system's text.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The decompressed bytes of one declared entry, the archive opened anew. Errors: the path rule's message,
// "package entry is too large", the ZIP reader's text and read_entry's size and CRC refusals.
Result<std::string> extract_entry(const ValidatedPackage& package, std::string_view name);

// Fills `stage`, which must not exist yet ("package staging directory already exists"): package.json, then
// the declared files in order. A failure leaves the partly filled folder for the caller to remove.
Result<void> stage_package(const ValidatedPackage& package, const std::filesystem::path& stage);

// A regular file itself, not a link to one (nor a folder, nor missing).
bool is_plain_file(const std::filesystem::path& path);

}  // namespace nuvel::content
