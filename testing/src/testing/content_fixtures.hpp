// Content packages, catalogs and hostile archives for tests: ZIP archives written with libzip (the
// program's own reader), the speech-model and character packages in their smallest valid form, catalog
// texts, and byte patches of an archive's headers that no archive writer would make (a repeated name, a
// declared size or CRC that lies). Header-only; link libzip. Any thread.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/digest.hpp"
#include "support/result.hpp"

namespace nuvel::testing {

// Builds ZIP archives, package manifests and catalog texts in memory for tests and moves them to
// and from disk. The package builders return lists of ZipEntry, with package.json first and its
// text computed from the same data as the other entries; write_zip turns such a list into an
// archive. To get an archive that libzip would not write, a test reads the finished file with
// file_bytes, alters the headers with patch_zip_entry and stores it again with put_file. Catalog
// texts are plain strings made apart from the archives, so the caller supplies the size and
// digest. The functions share no mutable state.
struct ZipEntry {
  std::string name;
  std::string bytes;
  bool deflate = false;
  std::optional<std::uint32_t> unix_mode;  // stored as the upper half of the external attributes
};

// Replaces whatever archive is at `path`. A name that occurs twice in `entries` makes zip_file_add
// fail, since overwriting is not requested; a repeated name has to be patched in afterwards.
inline Result<void> write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail("zip_open failed");
  for (const ZipEntry& entry : entries) {
    // The final 0 leaves the bytes owned by the entry. libzip reads them only in zip_close, so
    // `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it is still
      // ours to free.
      zip_source_free(source);
      zip_discard(archive);
      return fail(std::string("zip_file_add: ") + entry.name);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    // The mode fills the upper 16 bits: a symbolic link's 0120777 (0xA1FF) is stored as
    // 0xA1FF0000. Without a mode, libzip's default attributes stay.
    if (entry.unix_mode) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *entry.unix_mode << 16);
    }
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    return fail("zip_close failed");
  }
  return {};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are flushed
  // before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites fields of every header (local and central) of the entry named `name`: its CRC, declared
// compressed and uncompressed sizes, or its name (same length only). Gives false when no header matched.
struct ZipPatch {
  std::optional<std::uint32_t> crc = {};
  std::optional<std::uint32_t> compressed_size = {};
  std::optional<std::uint32_t> uncompressed_size = {};
  std::optional<std::string> new_name = {};
};

// Tries every byte offset for a header signature instead of following the central directory, so it
// also works on an archive whose headers already lie. All entries with the name are patched. To
// get a repeated name, write "a.txt" and "b.txt", then patch "b.txt" with new_name "a.txt".
inline bool patch_zip_entry(std::string& archive, std::string_view name, const ZipPatch& patch) {
  const auto get16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(archive[at]) |
                                      (static_cast<unsigned char>(archive[at + 1]) << 8));
  };
  // ZIP fields are little-endian: 0x01020304 is written as 04 03 02 01.
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      archive[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  bool matched = false;
  // 46 bytes is the fixed part of a central header, the longer of the two kinds, so every fixed
  // field read below is in range. A local header is not missed in a whole archive, because a
  // central header follows it.
  for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
    const std::string_view signature(archive.data() + at, 4);
    std::size_t crc_at = 0;
    std::size_t name_length_at = 0;
    std::size_t name_at = 0;
    if (signature == std::string_view("PK\x03\x04", 4)) {
      crc_at = at + 14;
      name_length_at = at + 26;
      name_at = at + 30;
    } else if (signature == std::string_view("PK\x01\x02", 4)) {
      crc_at = at + 16;
      name_length_at = at + 28;
      name_at = at + 46;
    } else {
      continue;
    }
    const std::size_t length = get16(name_length_at);
    // The signature bytes may also turn up inside file data; requiring the name to fit and match
    // rules out nearly all such hits.
    if (name_at + length > archive.size() || std::string_view(archive.data() + name_at, length) != name)
      continue;
    matched = true;
    if (patch.crc) put32(crc_at, *patch.crc);
    // In both header kinds the CRC, compressed size and uncompressed size are consecutive 4-byte
    // fields, hence the offsets 4 and 8.
    if (patch.compressed_size) put32(crc_at + 4, *patch.compressed_size);
    if (patch.uncompressed_size) put32(crc_at + 8, *patch.uncompressed_size);
    // A name of another length would shift every later offset, so it is not applied, though the
    // entry still counts as matched.
    if (patch.new_name && patch.new_name->size() == length) archive.replace(name_at, length, *patch.new_name);
  }
  return matched;
}

// A PNG head of the given size: the signature and an IHDR chunk, nothing to decode.
inline std::string png_head(std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  // The explicit length keeps the NUL bytes. 0x0d is the chunk's data length, 13: two 4-byte
  // dimensions and the 5 bytes added last.
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  // PNG numbers are big-endian, so 2048 becomes 00 00 08 00.
  for (std::uint32_t value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  bytes += std::string("\x08\x06\0\0\0", 5);
  return bytes;
}

// Bytes that deflate hardly at all, so that an entry made of them keeps far below the compression-ratio
// limit whatever its size.
inline std::string noise_bytes(std::size_t count, std::uint32_t seed = 12345) {
  // The same count and seed always give the same bytes, so digests of them are repeatable.
  std::string bytes(count, '\0');
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    // The top byte is taken because the low bits of this kind of generator repeat after short
    // cycles.
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

inline constexpr std::string_view kSpeechPackageId = "speech.parakeet-tdt-0.6b-v3-int8";

// The five model files with small made-up contents, in the speech model's file order.
inline std::vector<ZipEntry> speech_model_files() {
  std::vector<ZipEntry> files;
  for (const char* name : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx",
                           "vocab.txt", "silero_vad_v4.onnx"}) {
    files.push_back({name, std::string("model bytes of ") + name, true, std::nullopt});
  }
  return files;
}

// Digests are computed from the bytes passed in, so changing a file after this call produces a
// mismatch. Names and versions are inserted without JSON escaping.
inline std::string speech_manifest(const std::vector<ZipEntry>& files, std::string_view version = "1.0.0",
                                   std::string_view min_app_version = "1.0.0") {
  std::string text = R"({"schema_version":1,"package_format":"zip-v1","package_id":")" +
                     std::string(kSpeechPackageId) + R"(","package_kind":"speech-model","version":")" +
                     std::string(version) + R"(","min_app_version":")" + std::string(min_app_version) +
                     R"(","runtime_profile":"cpu","files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += ",";
    text += R"({"path":")" + files[i].name + R"(","sha256":")" + util::sha256_hex(files[i].bytes) + R"("})";
  }
  return text + "]}";
}

// The speech package's entries: package.json first, then the five files.
inline std::vector<ZipEntry> speech_package(std::string_view version = "1.0.0") {
  std::vector<ZipEntry> files = speech_model_files();
  // The manifest does not list itself; it is made from the same vector whose files are appended
  // next.
  std::vector<ZipEntry> entries{{"package.json", speech_manifest(files, version), false, std::nullopt}};
  entries.insert(entries.end(), files.begin(), files.end());
  return entries;
}

// A character package of `character` with one 2048 by 2048 texture.
inline std::vector<ZipEntry> character_package(std::string_view character,
                                               std::string_view version = "1.0.0") {
  const std::string id(character);
  std::string manifest = R"({"schema_version":1,"package_format":"zip-v1","package_id":"character.)" + id +
                         R"(","package_kind":"character","version":")" + std::string(version) +
                         R"(","min_app_version":"2.0.0","character_id":")" + id +
                         R"(","entrypoint":"model/)" + id +
                         R"(.model3.json","idle_motion":"motions/idle.motion3.json","expressions":[)";
  std::vector<ZipEntry> entries;
  for (int emotion = 1; emotion <= 6; ++emotion) {
    if (emotion > 1) manifest += ",";
    const std::string path = "expressions/e" + std::to_string(emotion) + ".exp3.json";
    manifest += R"({"emotion":)" + std::to_string(emotion) + R"(,"path":")" + path + R"("})";
    entries.push_back({path, "{}", false, std::nullopt});
  }
  manifest += "]}";
  // The manifest is complete only after the loop has added the expressions, so it is put in front
  // afterwards.
  entries.insert(entries.begin(), ZipEntry{"package.json", manifest, false, std::nullopt});
  // These references are written from the package root and must agree with the entry names added
  // below.
  entries.push_back({"model/" + id + ".model3.json",
                     R"({"Version":3,"FileReferences":{"Moc":"model/)" + id +
                         R"(.moc3","Textures":["model/texture_00.png"],"Physics":"model/)" + id +
                         R"(.physics3.json"}})",
                     false, std::nullopt});
  entries.push_back({"model/" + id + ".moc3", noise_bytes(4096), true, std::nullopt});
  entries.push_back({"model/" + id + ".physics3.json", "{}", false, std::nullopt});
  entries.push_back({"model/texture_00.png", png_head(2048, 2048), false, std::nullopt});
  entries.push_back({"motions/idle.motion3.json", "{}", false, std::nullopt});
  return entries;
}

// The defaults describe a speech model; package id, URL, size and digest are left for the test to
// fill in.
struct CatalogEntryText {
  std::string package_id;
  std::string kind = "speech-model";
  std::string version = "1.0.0";
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string min_app_version = "1.0.0";
};

// `expires_at` is copied in unchecked, so a test can pass a past or malformed time. The text
// carries no signature: sign_with_test_key makes a detached one over these exact bytes, so any
// later edit invalidates it.
inline std::string catalog_text(std::uint64_t sequence, std::string_view expires_at,
                                const std::vector<CatalogEntryText>& packages) {
  std::string text = R"({"schema_version":1,"catalog_sequence":)" + std::to_string(sequence) +
                     R"(,"generated_at":"2026-01-01T00:00:00Z","expires_at":")" + std::string(expires_at) +
                     R"(","min_app_version":"1.0.0","signature_key_id":"test-key","packages":[)";
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const CatalogEntryText& p = packages[i];
    if (i > 0) text += ",";
    text += R"({"package_id":")" + p.package_id + R"(","package_kind":")" + p.kind + R"(","version":")" +
            p.version + R"(","url":")" + p.url + R"(","size":)" + std::to_string(p.size) + R"(,"sha256":")" +
            p.sha256 + R"(","min_app_version":")" + p.min_app_version + R"(","required":true})";
  }
  return text + "]}";
}

}  // namespace nuvel::testing
