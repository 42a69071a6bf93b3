#include "demo_backend/demo_backend.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "demo_backend/demo_accounts.hpp"
#include "demo_backend/demo_conversations.hpp"
#include "demo_backend/demo_replies.hpp"
#include "demo_backend/demo_rewards.hpp"
#include "demo_backend/demo_shop.hpp"
#include "demo_backend/demo_speech.hpp"
#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/file_read.hpp"
#include "support/json.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/program_version.hpp"
#include "support/unique_fd.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::demo {

namespace fs = std::filesystem;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestBackend;
using testing::VoiceSession;
using testing::VoiceStep;

namespace {

constexpr std::uint64_t kMaxImageBytes = 1'500'000;
// Sent with each tool request as `deadlineMs`. The session runs no timer of its own: an unanswered
// call stays pending until the next turn.start or a turn.cancel clears it.
constexpr std::uint64_t kToolDeadlineMs = 120'000;
// Half a second of speech a frame, as a streaming backend sends it.
constexpr std::size_t kSamplesPerFrame = kVoiceSampleRate / 2;
// Bounds the memory held by spoken chat replies: when a 65th is stored, the oldest is dropped and
// its URL answers 404 from then on.
constexpr std::size_t kKeptReplies = 64;
// Four GiB, used both as the limit for one model file and as the cap when a finished package is
// read into memory. The product is 2^32, so it needs a 64-bit std::size_t.
constexpr std::size_t kMaxPackageFileBytes = 4ULL * 1024 * 1024 * 1024;
constexpr std::string_view kSpeechPackageId = "speech.parakeet-tdt-0.6b-v3-int8";
// Each name serves three times: as the file looked up in the model folder, as the `path` in the
// manifest and as the member name in the archive. All five must be there or packing fails.
constexpr std::array<std::string_view, 5> kSpeechModelFiles = {
    "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt",
    "silero_vad_v4.onnx"};
ScriptedReply text_reply(unsigned status, std::string body, std::string content_type = "application/json") {
  return testing::scripted_reply(status, std::move(body), {{"Content-Type", std::move(content_type)}});
}

// The body is {"detail": "..."}; refusals such as 400, 404 and 409 use it, and so does the
// acknowledgement of a deleted history.
ScriptedReply detail_reply(unsigned status, std::string_view detail) {
  json::Value body(json::Object{});
  body.set("detail", std::string(detail));
  return json_reply(status, body);
}

// Gives a value only for a JSON integer that fits: {"day": 3} yields 3, while "3", 3.5 or a
// missing key yield nothing, so the caller chooses the default. Unsigned values from 2^62 up are
// refused too, which keeps the cast to a signed 64-bit number in range.
std::optional<std::int64_t> integer_member(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Value::Kind::unsigned_int && value->as_u64() < (1ULL << 62))
    return static_cast<std::int64_t>(value->as_u64());
  if (value->kind() == json::Value::Kind::signed_int) return value->as_i64();
  return std::nullopt;
}

// A UUID's 16 bytes from its text; empty when it is none.
std::string uuid_bytes(std::string_view text) {
  std::string hex;
  // Dashes are skipped wherever they stand; only the count of 32 hexadecimal digits decides
  // whether the text is accepted. Checking each digit here also means std::stoi below cannot
  // throw.
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex.push_back(c);
  }
  if (hex.size() != 32) return {};
  std::string bytes;
  // Two digits make one byte, so "0a1f..." starts with the bytes 0x0a and 0x1f.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string new_uuid() {
  // Of the 32 random digits, those at index 12 and 16 are left out and replaced by "4" and "a",
  // the version and variant marks of a random (version 4) UUID. The groups stay 8-4-4-4-12 digits
  // long, which uuid_bytes turns back into 16 bytes.
  const std::string hex = random_hex(16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-a" + hex.substr(17, 3) +
         "-" + hex.substr(20, 12);
}

// A password stored by an earlier start is reused, so it stays the same across restarts. A missing
// file, or one with nothing but line ends, gets a new password: "demo-" and 12 hexadecimal digits
// from 6 random bytes. The file can be edited by hand, since trailing line ends are trimmed on
// reading.
Result<std::string> load_or_make_password(const fs::path& file) {
  auto stored = util::read_file_if_present(file, 256);
  if (!stored) return stored.error();
  if (*stored) {
    std::string password = **stored;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    if (!password.empty()) return password;
  }
  const std::string password = "demo-" + random_hex(6);
  if (auto written = private_file::write_atomic(file, password + "\n", "demo password"); !written)
    return written.error();
  return password;
}

// One package of the catalog: its entry and the file the download host serves for it.
struct Package {
  json::Value entry;
  fs::path file;
  std::string path;  // on the download host
};

// Reads one whole member of an archive into memory. The archive is opened read-only and closed
// with zip_discard on each path after a successful open, as there is nothing to write back.
Result<std::string> zip_member(const fs::path& archive_path, const char* name, std::size_t cap) {
  int code = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return fail(archive_path.string() + " is not a ZIP archive");
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size comes from the archive's own directory, so it is held against `cap` before a buffer
  // of that size is allocated. A member that is too large is reported in the same words as a
  // missing one.
  if (zip_stat(archive, name, 0, &stat) != 0 || stat.size > cap) {
    zip_discard(archive);
    return fail(archive_path.string() + " holds no " + name);
  }
  zip_file_t* file = zip_fopen(archive, name, 0);
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = file ? zip_fread(file, bytes.data(), bytes.size()) : -1;
  if (file) zip_fclose(file);
  zip_discard(archive);
  // Catches a short read as well as a failed open or read: both failures leave -1, which no buffer
  // size equals, not even that of an empty member.
  if (read != static_cast<zip_int64_t>(bytes.size())) return fail("could not read " + std::string(name));
  return bytes;
}

Result<std::string> file_sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("cannot open " + path.string());
  auto digest = util::sha256_of_descriptor(fd.get());
  if (!digest) return digest.error();
  return digest->sha256;
}

// Builds a catalog entry from two sources: the identifying strings come from the archive's
// package.json, while size and SHA-256 are taken from the archive file as it will be served. An
// archive without one of the four strings is an error, and install_downloads passes that on, so
// the demo does not start with it.
Result<Package> catalog_package(const fs::path& archive) {
  auto manifest_text = zip_member(archive, "package.json", 1024 * 1024);
  if (!manifest_text) return manifest_text.error();
  auto manifest = json::parse(*manifest_text);
  if (!manifest || !manifest->is_object())
    return fail(archive.string() + ": package.json is not a JSON object");
  auto digest = file_sha256(archive);
  if (!digest) return digest.error();
  std::error_code error;
  const std::uint64_t size = fs::file_size(archive, error);
  if (error) return fail(archive.string() + ": " + error.message());
  Package package;
  package.file = archive;
  package.path = "/packages/" + archive.filename().string();
  package.entry = json::Value(json::Object{});
  // These are copied under the same names they have in package.json; a value of another type
  // counts as missing.
  for (const char* key : {"package_id", "package_kind", "version", "min_app_version"}) {
    const json::Value* value = manifest->find(key);
    if (value == nullptr || !value->is_string())
      return fail(archive.string() + ": package.json has no " + std::string(key));
    package.entry.set(key, value->as_string());
  }
  package.entry.set("url", "https://" + std::string(downloads::kDownloadHost) + package.path);
  package.entry.set("size", size);
  package.entry.set("sha256", *digest);
  package.entry.set("required", true);
  return package;
}

// The speech-model package made from a folder of the recogniser's five files, in the state folder.
Result<fs::path> pack_speech_model(const fs::path& model_folder, const fs::path& state_folder) {
  // The manifest is finished before the archive is opened, so a missing or unreadable model file
  // fails without touching a package made earlier.
  json::Value files(json::Array{});
  for (std::string_view name : kSpeechModelFiles) {
    const fs::path path = model_folder / name;
    std::error_code error;
    // The size test also catches a file whose size cannot be read: std::filesystem::file_size then
    // returns the largest value of its type, which is above the limit.
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > kMaxPackageFileBytes)
      return fail("the speech model folder " + model_folder.string() + " has no " + std::string(name));
    auto digest = file_sha256(path);
    if (!digest) return digest.error();
    json::Value file(json::Object{});
    file.set("path", std::string(name));
    file.set("sha256", *digest);
    files.push(std::move(file));
  }
  json::Value manifest(json::Object{});
  manifest.set("schema_version", 1);
  manifest.set("package_format", "zip-v1");
  manifest.set("package_id", std::string(kSpeechPackageId));
  manifest.set("package_kind", "speech-model");
  manifest.set("version", "1.0.0");
  manifest.set("min_app_version", "1.0.0");
  manifest.set("runtime_profile", "cpu");
  manifest.set("files", std::move(files));
  const std::string manifest_text = json::to_compact(manifest);

  const fs::path archive_path = state_folder / "packages" / "speech-model.zip";
  if (auto made = private_file::create_private_dir(archive_path.parent_path()); !made) return made.error();
  int code = 0;
  // ZIP_TRUNCATE starts from an empty archive at each start, so nothing of a package from an
  // earlier model folder remains in it.
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail("cannot write " + archive_path.string());
  // The last argument, 0, leaves the buffer with the caller, and libzip reads it only when the
  // archive is closed. `manifest_text` must therefore stay alive and unchanged until zip_close
  // below.
  zip_source_t* source = zip_source_buffer(archive, manifest_text.data(), manifest_text.size(), 0);
  bool ok = source != nullptr && zip_file_add(archive, "package.json", source, ZIP_FL_ENC_UTF_8) >= 0;
  for (std::string_view name : kSpeechModelFiles) {
    if (!ok) break;
    const std::string path = (model_folder / name).string();
    // Only names the file: its contents are read during zip_close, so the model folder must stay
    // in place until then. Start 0 and length -1 mean the whole file.
    zip_source_t* file = zip_source_file(archive, path.c_str(), 0, -1);
    const zip_int64_t index =
        file ? zip_file_add(archive, std::string(name).c_str(), file, ZIP_FL_ENC_UTF_8) : -1;
    // zip_file_add takes over the source only when it succeeds; after a failure it still belongs
    // to this function and has to be freed here.
    if (index < 0 && file) zip_source_free(file);
    // The members are stored rather than deflated, so packing a large model costs copying and
    // checksums but no compression.
    ok = index >= 0 &&
         zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0;
  }
  // zip_close does the real writing and is skipped when an earlier step failed. When it fails
  // itself, the archive stays open, so zip_discard is needed in both cases to release it.
  if (!ok || zip_close(archive) != 0) {
    zip_discard(archive);
    return fail("cannot write " + archive_path.string());
  }
  return archive_path;
}

// What the assistant says and shows in one voice turn, as the steps of the voice socket.
std::vector<VoiceStep> spoken_turn_steps(const std::string& turn_id, const DemoReply& reply,
                                         const std::function<void(const std::string&)>& announce) {
  const auto text_step = [](const json::Value& message) {
    return VoiceStep{VoiceStep::Kind::send_text, json::to_compact(message), {}, std::nullopt};
  };
  // Every message of a turn carries its type and turn id; the caller adds the rest.
  const auto message = [&](std::string_view type) {
    json::Value value(json::Object{});
    value.set("type", std::string(type));
    value.set("turnId", turn_id);
    return value;
  };
  // The order of the steps is the order on the socket: the text first, then audio.start, the
  // binary frames and audio.end, and turn.completed last. Without speech the audio steps are left
  // out together, so the turn still ends with its full text.
  std::vector<VoiceStep> steps;
  json::Value delta = message("assistant.delta");
  delta.set("text", reply.answer);
  steps.push_back(text_step(delta));
  auto speech = synthesize(reply.answer, SpeechFormat::pcm_24k);
  const std::string id_bytes = uuid_bytes(turn_id);
  if (!speech) announce("no spoken reply: " + speech.error().message);
  // Each audio frame carries the turn id as 16 raw bytes, so a turn whose id is not a UUID gets
  // its answer as text alone.
  if (speech && id_bytes.size() == 16) {
    json::Value start = message("audio.start");
    start.set("format", "s16le");
    start.set("sampleRate", static_cast<std::uint64_t>(kVoiceSampleRate));
    start.set("channels", 1);
    steps.push_back(text_step(start));
    // A sample is two bytes. At a rate of 24,000, for example, a frame is 12,000 samples or 24,000
    // bytes, and 50,001 bytes of speech give frames of 24,000, 24,000 and 2,000 bytes: the odd
    // last byte is dropped, as half a sample would be noise. The loop's `at + 1` test keeps a
    // single leftover byte from making an empty frame.
    const std::size_t frame_bytes = kSamplesPerFrame * 2;
    for (std::size_t at = 0; at + 1 < speech->size(); at += frame_bytes) {
      std::size_t length = std::min(frame_bytes, speech->size() - at);
      length -= length % 2;
      // The frame is one byte 0x01, the 16 bytes of the turn id and then the samples, so the audio
      // starts at offset 17.
      steps.push_back(VoiceStep{VoiceStep::Kind::send_binary,
                                std::string(1, '\x01') + id_bytes + speech->substr(at, length),
                                {},
                                std::nullopt});
    }
    json::Value end = message("audio.end");
    end.set("status", "success");
    steps.push_back(text_step(end));
  }
  json::Value completed = message("turn.completed");
  completed.set("text", reply.answer);
  completed.set("completionStatus", "completed");
  if (!reply.emotion.empty()) completed.set("emotion", reply.emotion);
  completed.set("messageId", new_uuid());
  steps.push_back(text_step(completed));
  return steps;
}

}  // namespace

// The development key pair of the catalog and the update feed, made from a seed kept in the state folder.
struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  // The seed alone is stored and the pair is derived from it, which gives the same public key at
  // every start. A file of any other length than a seed is replaced by a fresh one, and with it
  // the key pair changes: a program still holding the old public key would then refuse the
  // catalog. A new seed must be written before its key is used, or the next start could not repeat
  // it.
  static Result<SigningKey> load_or_make(const fs::path& seed_file) {
    auto stored = util::read_file_if_present(seed_file, crypto_sign_SEEDBYTES + 1);
    if (!stored) return stored.error();
    std::string seed;
    if (*stored && (*stored)->size() == crypto_sign_SEEDBYTES) {
      seed = **stored;
    } else {
      seed.assign(crypto_sign_SEEDBYTES, '\0');
      randombytes_buf(seed.data(), seed.size());
      if (auto written = private_file::write_atomic(seed_file, seed, "demo signing key"); !written)
        return written.error();
    }
    SigningKey key;
    crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(),
                             reinterpret_cast<const unsigned char*>(seed.data()));
    // sodium_memzero is not optimised away, as a plain memset of a string that is not read again
    // could be.
    sodium_memzero(seed.data(), seed.size());
    return key;
  }

  // The form in which client_environment hands the key to the program.
  std::string public_text() const {
    return util::base64_encode(
        std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  }

  // The detached signature as the download host publishes it: Base64 and a line feed.
  std::string sign(std::string_view message) const {
    // Ed25519 signs the message as it is, so the signature holds only for these very bytes; a
    // document must be served as the same string that was signed.
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key.data());
    return util::base64_encode(
               std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size())) +
           "\n";
  }
};

// Everything the handlers work on. They capture a pointer or reference to this object, so it lives
// on the heap and keeps its address while the owning pointer moves from start() into the
// DemoBackend.
struct DemoBackend::Parts {
  // Held for the demo's life, and let go after everything below it has stopped.
  UniqueFd state_lock;
  DemoOptions options;
  std::string password;
  // Empty only until start() has loaded it; install_downloads and client_environment dereference
  // it without a check, so they must come later.
  std::optional<SigningKey> key;
  fs::path certificate_file;
  std::unique_ptr<DemoAccounts> accounts;
  std::unique_ptr<TestBackend> api;
  std::unique_ptr<TestBackend> downloads;
  // Used for both the package catalog and the shop catalog, so it has to be set before
  // install_downloads builds their texts.
  std::uint64_t catalog_sequence = 0;

  std::unique_ptr<DemoConversations> conversations;
  // Chat turns and audio downloads may run on different server threads. The accounts are not
  // covered by this mutex; they have a lock of their own.
  std::mutex mutex;                            // guards the reply audio
  std::map<std::string, std::string> replies;  // reply audio by id
  // The ids in `replies`, oldest first. Both containers change together under the mutex, because
  // the map is sorted by name and cannot tell which reply is oldest.
  std::vector<std::string> reply_order;

  void announce(const std::string& line) const { options.announce(line); }

  // The request's account, or nothing (and the reply is 401).
  std::optional<std::string> account_of(const RecordedRequest& request) const {
    return accounts->signed_in_email(request);
  }

  void install_api();
  void install_voice();
  void install_rewards_and_shop();
  Result<void> install_downloads();
  ScriptedReply chat_turn(const RecordedRequest& request);
  ScriptedReply history(const RecordedRequest& request);
  VoiceSession voice_session(const RecordedRequest& upgrade);
  // The clock from the options, which decides reward days and the times of chat messages. The
  // catalog dates in install_downloads use the system clock instead.
  Clock::time_point now() const { return options.clock(); }
};

// Apart from the character list, the routes set directly here check the sign-in token first and
// answer 401 before they look at the body. The longer ones pass on to chat_turn and history.
void DemoBackend::Parts::install_api() {
  accounts->install(*api);
  api->set_handler("GET", "/api/realtime/config/", [this](const RecordedRequest& request) {
    if (!account_of(request)) return unauthorized();
    json::Value config(json::Object{});
    // What the program learns about this backend before it uses it: the limits, the path of the
    // voice socket and the features it may rely on. The path is the same constant under which
    // start() registers the voice session, so the two cannot drift apart.
    config.set("api_version", "1");
    config.set("default_character", "kessa");
    config.set("default_language", "en");
    config.set("max_image_bytes", kMaxImageBytes);
    config.set("voice_socket_path", std::string(kVoicePath));
    config.set("voice_protocol_version", 1);
    json::Value features(json::Object{});
    features.set("streamed_text", true);
    features.set("streamed_pcm", true);
    features.set("vision_frame", true);
    features.set("desktop_tools", true);
    // The screen observation is a computer-use tool, which the runtime runs only once the native provider
    // is negotiated.
    features.set("native_computer_use", true);
    config.set("features", std::move(features));
    return json_reply(200, config);
  });
  // The names of our five characters, as the character name directory gives them.
  api->set_handler("GET", "/api/characters/", [](const RecordedRequest&) {
    json::Value list(json::Array{});
    for (const auto& [id, name] : kDemoCharacters) {
      json::Value character(json::Object{});
      character.set("id", std::string(id));
      character.set("name", std::string(name));
      list.push(std::move(character));
    }
    json::Value reply(json::Object{});
    reply.set("characters", std::move(list));
    return json_reply(200, reply);
  });
  api->set_handler("POST", "/api/speech/transcriptions/", [this](const RecordedRequest& request) {
    // The token is checked even though the answer is always a refusal, so a program that is signed
    // out sees 401 and not 501.
    if (!account_of(request)) return unauthorized();
    return detail_reply(501, "The demo backend does not transcribe speech: install a speech model.");
  });
  api->set_handler("POST", "/api/zo-ruda/turn/", [this](const RecordedRequest& r) { return chat_turn(r); });
  api->set_handler("POST", "/bot/history/", [this](const RecordedRequest& r) { return history(r); });
  api->set_handler("POST", "/bot/delete_all/", [this](const RecordedRequest& request) {
    const std::optional<std::string> email = account_of(request);
    if (!email) return unauthorized();
    const json::Value body = request_json(request);
    const std::string character(body.string_or_empty("character"));
    // Erases only the conversation with the character named in the body. The reply is 200 whether
    // or not there was one.
    conversations->erase(*email, character);
    return detail_reply(200, "History deleted.");
  });
  api->set_handler("GET", "/media/replies/*", [this](const RecordedRequest& request) {
    if (!account_of(request)) return unauthorized();
    // The rest of the target is used purely as a key into `replies`, never as a path on disk, so
    // anything but the name of a kept reply ends in 404.
    const std::string name = request.target.substr(std::string_view("/media/replies/").size());
    // Held until the audio has been copied into the reply: a chat turn on another thread may drop
    // this very entry to make room.
    std::lock_guard lock(mutex);
    auto found = replies.find(name);
    if (found == replies.end()) return detail_reply(404, "No such reply.");
    return text_reply(200, found->second, "audio/ogg");
  });
}

// Answers one typed message: it forms the reply, adds speech when asked, takes one energy and
// records both sides of the exchange. The request is checked first, so a refused one costs no
// energy and leaves no history.
ScriptedReply DemoBackend::Parts::chat_turn(const RecordedRequest& request) {
  const std::optional<std::string> email = account_of(request);
  if (!email) return unauthorized();
  const json::Value body = request_json(request);
  const std::string message(body.string_or_empty("message"));
  const std::string character(body.string_or_empty("character"));
  if (message.empty() || character.empty())
    return detail_reply(400, "A message and a character are required.");
  const DemoReply reply = reply_to(message, false);
  announce("chat turn of " + *email + " with " + character);

  json::Value answer(json::Object{});
  answer.set("answer", reply.answer);
  if (!reply.emotion.empty()) answer.set("single_emotion", reply.emotion);
  // Speech is an extra here. When synthesis fails, the reason goes to the console and the answer
  // is sent without `tts_url`.
  if (body.bool_or("tts", false)) {
    auto speech = synthesize(reply.answer, SpeechFormat::ogg_vorbis);
    if (speech) {
      const std::string name = random_hex(12) + ".ogg";
      // Taken only after the synthesis, so that a slow one does not hold up other replies and
      // audio downloads.
      std::lock_guard lock(mutex);
      replies[name] = std::move(*speech);
      reply_order.push_back(name);
      if (reply_order.size() > kKeptReplies) {
        replies.erase(reply_order.front());
        reply_order.erase(reply_order.begin());
      }
      answer.set("tts_url", "/media/replies/" + name);
    } else {
      announce("no spoken reply: " + speech.error().message);
    }
  }
  std::uint64_t energy = 0;
  // A new account's first turn takes its 100 energy to 99 and reports 99. At 0 the turn is still
  // answered and the count stays at 0, which also keeps the unsigned number from wrapping. The
  // value is copied out under the accounts' lock, so the reply shows the result of this turn.
  accounts->update(*email, [&](DemoAccount& account) {
    if (account.energy > 0) --account.energy;
    energy = account.energy;
  });
  answer.set("current_energy", energy);
  answer.set("current_xp", 0);
  answer.set("NSFW_locked", false);
  // One time for both messages, taken once so that the question and its answer cannot carry
  // different moments; each gets an id of its own.
  const std::string said_at = utc_text(now());
  conversations->add_turn(*email, character, {message, said_at, new_uuid()},
                          {reply.answer, said_at, new_uuid()});
  return json_reply(200, answer);
}

ScriptedReply DemoBackend::Parts::history(const RecordedRequest& request) {
  const std::optional<std::string> email = account_of(request);
  if (!email) return unauthorized();
  const json::Value body = request_json(request);
  const std::string character(body.string_or_empty("character"));
  // Without a usable number the last 40 are taken, and any number is brought into 1 to 100: 500
  // becomes 100, and 0 or a negative one becomes 1. Clamping before the cast matters, as a
  // negative value would turn into a huge unsigned one.
  const std::size_t limit = static_cast<std::size_t>(
      std::clamp<std::int64_t>(integer_member(body, "nbr_history").value_or(40), 1, 100));
  const DemoConversations::Conversation conversation = conversations->recent(*email, character, limit);
  json::Value reply(json::Object{});
  // The two sides are separate lists, the companion's under the character's own name from the
  // request, so that key differs from one request to the next.
  reply.set("user", history_entries_json(conversation.user));
  reply.set(character, history_entries_json(conversation.companion));
  return json_reply(200, reply);
}

// Called for each socket upgrade. The token is read here once; the returned session carries
// `respond`, which turns each incoming text message into the steps to send back.
VoiceSession DemoBackend::Parts::voice_session(const RecordedRequest& upgrade) {
  VoiceSession session;
  const std::optional<std::string> email = account_of(upgrade);
  if (!email) {
    session.reject_status = 401;
    session.reject_body = "Invalid token.";
    return session;
  }
  announce("voice session of " + *email + " opened");
  // The state of one socket, shared with `respond` and freed together with it. `calls` is not
  // reset between turns, so ids run on as demo-call-1, demo-call-2 and so forth, and a late result
  // of an earlier turn cannot match a newer call.
  struct Connection {
    std::string turn_id;
    std::map<std::string, ToolCall> pending;  // by call id
    unsigned calls = 0;
  };
  auto connection = std::make_shared<Connection>();
  // Text that is not a JSON object, and types not handled below, get no steps and leave the state
  // alone. No lock guards the connection's state, so the messages of one socket must be passed in
  // one after another.
  session.respond = [this, connection](std::string_view text) -> std::vector<VoiceStep> {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return {};
    const std::string type(parsed->string_or_empty("type"));
    const auto send = [](const json::Value& message) {
      return VoiceStep{VoiceStep::Kind::send_text, json::to_compact(message), {}, std::nullopt};
    };
    const auto turn_message = [&](std::string_view kind) {
      json::Value value(json::Object{});
      value.set("type", std::string(kind));
      value.set("turnId", connection->turn_id);
      return value;
    };
    // The reply's tool request, or its spoken answer.
    const auto act_on = [&](const DemoReply& reply) -> std::vector<VoiceStep> {
      // A reply without a tool ends the turn. One with a tool is noted as pending under its call
      // id and the turn then waits; the matching tool.result comes back through this same
      // function, so a turn can go through several tools before it is spoken.
      if (!reply.tool) return spoken_turn_steps(connection->turn_id, reply, options.announce);
      const std::string call_id = "demo-call-" + std::to_string(++connection->calls);
      connection->pending[call_id] = *reply.tool;
      announce("asking the runtime for " + reply.tool->name);
      json::Value request = turn_message("tool.request");
      request.set("callId", call_id);
      request.set("name", reply.tool->name);
      request.set("arguments", reply.tool->arguments);
      request.set("deadlineMs", kToolDeadlineMs);
      return {send(request)};
    };
    if (type == "session.start") {
      json::Value ready(json::Object{});
      ready.set("type", "session.ready");
      ready.set("protocolVersion", 1);
      ready.set("sessionId", new_uuid());
      return {send(ready)};
    }
    if (type == "turn.start") {
      // The id is stored first because turn_message and the spoken steps read it from the
      // connection. Clearing the pending calls abandons whatever the turn before was still waiting
      // for: its results are ignored when they arrive.
      connection->turn_id = std::string(parsed->string_or_empty("turnId"));
      connection->pending.clear();
      const std::string transcript(parsed->string_or_empty("transcript"));
      // Only the length of the encoded image is announced, not the image itself.
      const json::Value* image = parsed->find("visionImage");
      announce("voice turn: \"" + transcript + "\"" +
               (image && image->is_string()
                    ? " with a screen frame of " + std::to_string(image->as_string().size()) + " characters"
                    : std::string()));
      // The acceptance goes out ahead of the answer or tool request, which are worked out before
      // any of the steps is returned.
      std::vector<VoiceStep> steps = {send(turn_message("turn.accepted"))};
      std::vector<VoiceStep> rest = act_on(reply_to(transcript, true));
      steps.insert(steps.end(), rest.begin(), rest.end());
      return steps;
    }
    if (type == "tool.result") {
      const std::string call_id(parsed->string_or_empty("callId"));
      auto found = connection->pending.find(call_id);
      // A result is taken once. A repeated one, or one whose turn was cancelled or replaced, finds
      // no entry and is ignored.
      if (found == connection->pending.end()) return {};
      // Copied before the erase, which destroys the entry; the call is still needed to choose the
      // next reply.
      const ToolCall call = found->second;
      connection->pending.erase(found);
      // Matters only for the console line, where a missing or non-boolean `ok` reads as failed;
      // reply_after_tool gets the whole message.
      const json::Value* ok = parsed->find("ok");
      announce("tool result of " + call.name + ": " +
               (ok && ok->is_bool() && ok->as_bool() ? "ok" : "failed") + ", " + tool_result_text(*parsed));
      return act_on(reply_after_tool(call, *parsed));
    }
    if (type == "turn.cancel") {
      // After this a late tool.result cannot continue the turn. The turn id is kept, so that the
      // confirmation names the cancelled turn.
      connection->pending.clear();
      return {send(turn_message("turn.cancelled"))};
    }
    return {};
  };
  return session;
}

// The routes that only show a state work on a copy of the account. Those that change it do the
// check and the booking inside a single accounts->update call, so two requests at once cannot both
// claim the same day or spend the same gems.
void DemoBackend::Parts::install_rewards_and_shop() {
  api->set_handler("GET", "/api/token/first-week/", [this](const RecordedRequest& request) {
    const std::optional<std::string> email = account_of(request);
    if (!email) return unauthorized();
    const std::optional<DemoAccount> account = accounts->account(*email);
    if (!account) return unauthorized();
    return json_reply(200, first_week_state(account->rewards, account->gems, now()));
  });
  api->set_handler("POST", "/api/token/first-week/claim/", [this](const RecordedRequest& request) {
    const std::optional<std::string> email = account_of(request);
    if (!email) return unauthorized();
    const std::optional<std::int64_t> day = integer_member(request_json(request), "day");
    // One moment serves both the claim and the state sent back; with two readings, midnight could
    // fall between them and the reply would contradict the claim.
    const Clock::time_point at = now();
    std::string refusal;
    json::Value state;
    const bool found = accounts->update(*email, [&](DemoAccount& account) {
      // A body without a usable day is passed on as day 0 and left to claim_first_week_day to
      // judge. On success it yields the gems to add; on failure its message becomes the 409 reply.
      auto claimed = claim_first_week_day(account.rewards, day.value_or(0), at);
      if (claimed)
        account.gems += *claimed;
      else
        refusal = claimed.error().message;
      // Computed after the gems were added, so that the reply shows the new balance.
      state = first_week_state(account.rewards, account.gems, at);
    });
    if (!found) return unauthorized();
    if (!refusal.empty()) return detail_reply(409, refusal);
    return json_reply(200, state);
  });
  api->set_handler("GET", "/api/token/wishes/", [this](const RecordedRequest& request) {
    const std::optional<std::string> email = account_of(request);
    if (!email) return unauthorized();
    const std::optional<DemoAccount> account = accounts->account(*email);
    if (!account) return unauthorized();
    return json_reply(200, wish_state(account->rewards, account->gems, now()));
  });
  api->set_handler("POST", "/api/token/wishes/spin/", [this](const RecordedRequest& request) {
    const std::optional<std::string> email = account_of(request);
    if (!email) return unauthorized();
    const Clock::time_point at = now();
    std::string refusal;
    json::Value reply(json::Object{});
    const bool found = accounts->update(*email, [&](DemoAccount& account) {
      // The draw is an even one from 0 to kWishWeightTotal - 1, without the bias of a plain
      // modulo. The new UUID is handed in with it for this one wish.
      auto wish = make_wish(account.rewards, at, randombytes_uniform(kWishWeightTotal), new_uuid());
      if (!wish) {
        refusal = wish.error().message;
        return;
      }
      // The gems are credited before the state is written, and the receipt is moved out last, when
      // nothing else of the wish is needed.
      account.gems += wish->gems;
      reply.set("state", wish_state(account.rewards, account.gems, at));
      reply.set("spin", std::move(wish->receipt));
    });
    if (!found) return unauthorized();
    if (!refusal.empty()) return detail_reply(409, refusal);
    return json_reply(200, reply);
  });
  api->set_handler("GET", "/api/item/items/", [this](const RecordedRequest& request) {
    const std::optional<std::string> email = account_of(request);
    if (!email) return unauthorized();
    const std::optional<DemoAccount> account = accounts->account(*email);
    json::Value owned(json::Array{});
    // An account deleted since the token was looked up gives an empty list.
    for (std::int64_t id : account ? account->owned_items : std::vector<std::int64_t>{}) {
      json::Value entry(json::Object{});
      entry.set("amount", 1);
      // An owned item that the shop no longer knows is still listed, only without a character.
      const DemoShopItem* item_of_shop = backend_shop_item(id);
      if (item_of_shop != nullptr && !item_of_shop->character.empty())
        entry.set("character", std::string(item_of_shop->character));
      json::Value item(json::Object{});
      item.set("id", id);
      entry.set("shop_item", std::move(item));
      owned.push(std::move(entry));
    }
    return json_reply(200, owned);
  });
  // An unknown or missing item id is answered with 404 before the account is touched. Otherwise
  // ownership is checked ahead of the price, so someone who owns the item hears that even when
  // short of gems. With 1,200 gems and a price of 500 the balance sent back is 700; a second try
  // is refused and takes nothing.
  api->set_handler("POST", "/api/item/items/buy/item/", [this](const RecordedRequest& request) {
    const std::optional<std::string> email = account_of(request);
    if (!email) return unauthorized();
    const std::optional<std::int64_t> id = integer_member(request_json(request), "item_id");
    const DemoShopItem* item = id ? backend_shop_item(*id) : nullptr;
    if (item == nullptr) return detail_reply(404, "There is no such item.");
    // Converted once so that it compares with the unsigned balance; this relies on shop prices not
    // being negative.
    const auto price = static_cast<std::uint64_t>(item->price);
    std::string refusal;
    std::uint64_t balance = 0;
    accounts->update(*email, [&](DemoAccount& account) {
      if (std::find(account.owned_items.begin(), account.owned_items.end(), *id) !=
          account.owned_items.end()) {
        refusal = "You already own this item.";
      } else if (account.gems < price) {
        refusal = "You do not have enough gems.";
      } else {
        // Reached only when the balance covers the price, so the unsigned subtraction cannot wrap.
        account.gems -= price;
        account.owned_items.push_back(*id);
      }
      balance = account.gems;
    });
    if (!refusal.empty()) return detail_reply(400, refusal);
    json::Value reply(json::Object{});
    reply.set("success", "Enjoy your new item!");
    reply.set("num_tokens", balance);
    return json_reply(200, reply);
  });
  api->set_handler("POST", "/api/item/bundles/buy/bundle/", [](const RecordedRequest&) {
    return detail_reply(404, "The demo shop sells no bundles.");
  });
}

// Builds every served document once, at start, and the handlers keep their own copies. A package
// added to the folder later appears only after a restart, and one faulty archive fails the whole
// start.
Result<void> DemoBackend::Parts::install_downloads() {
  // The catalog: the packages of the packages folder, and the speech model when one is given.
  std::vector<Package> packages;
  std::error_code error;
  // No folder, or a path that is not a folder, simply means no packages from there. Files without
  // the .zip extension are passed over.
  if (!options.packages_folder.empty() && fs::is_directory(options.packages_folder, error)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(options.packages_folder, error)) {
      if (entry.path().extension() != ".zip") continue;
      auto package = catalog_package(entry.path());
      if (!package) return package.error();
      packages.push_back(std::move(*package));
    }
  }
  if (!options.speech_model_folder.empty()) {
    // The archive just packed goes through catalog_package like any other, so its entry comes from
    // the manifest inside it.
    auto archive = pack_speech_model(options.speech_model_folder, options.state_folder);
    if (!archive) return archive.error();
    auto package = catalog_package(*archive);
    if (!package) return package.error();
    packages.push_back(std::move(*package));
  }
  // The program checks the catalog's and the feed's dates against its own clock.
  const auto now = std::chrono::system_clock::now();
  json::Value catalog(json::Object{});
  catalog.set("schema_version", 1);
  catalog.set("catalog_sequence", catalog_sequence);
  catalog.set("generated_at", utc_text(now));
  // 24 * 30 hours is 30 days from this start; each restart dates the catalog anew.
  catalog.set("expires_at", utc_text(now + std::chrono::hours(24 * 30)));
  catalog.set("min_app_version", "1.0.0");
  catalog.set("signature_key_id", "demo-development");
  json::Value entries(json::Array{});
  for (const Package& package : packages) {
    entries.push(package.entry);
    // The whole archive is held in memory for as long as the demo runs. Its size and digest are
    // already in the entry, so the file must not change between catalog_package and this read.
    auto bytes = util::read_file_capped(package.file, kMaxPackageFileBytes);
    if (!bytes) return bytes.error();
    downloads->add_download(package.path, testing::DownloadRoute{.body = std::move(*bytes)});
    announce("catalog package " + std::string(package.entry.string_or_empty("package_id")));
  }
  catalog.set("packages", std::move(entries));
  const std::string catalog_text = json::to_compact(catalog);
  // Made over the exact text that the handler below returns. Writing the JSON out again, or
  // changing anything in the catalog after this, would break the signature.
  const std::string catalog_signature = key->sign(catalog_text);
  downloads->set_handler("GET", kCatalogPath,
                         [catalog_text](const RecordedRequest&) { return text_reply(200, catalog_text); });
  downloads->set_handler("GET", std::string(kCatalogPath) + ".sig",
                         [catalog_signature](const RecordedRequest&) {
                           return text_reply(200, catalog_signature, "text/plain");
                         });

  // The update feed: this very version, so the program is current.
  const std::string version(support::kProgramVersion);
  const std::string folder = "/app/linux/x64/stable/";
  json::Value feed(json::Object{});
  feed.set("schema_version", 1);
  feed.set("channel", "stable");
  feed.set("platform", "linux");
  feed.set("architecture", "x86_64");
  feed.set("version", version);
  feed.set("url", "https://" + std::string(downloads::kDownloadHost) + folder + version + "/Nuvel-update-" +
                      version + ".run");
  feed.set("size", 1);
  feed.set("sha256", util::sha256_hex("demo"));
  feed.set("published_at", utc_text(now));
  feed.set("signature_key_id", "demo-development");
  const std::string feed_text = json::to_compact(feed);
  // The same key as for the catalog, which is why client_environment gives one public key under
  // two names.
  const std::string feed_signature = key->sign(feed_text);
  downloads->set_handler("GET", folder + "latest.json",
                         [feed_text](const RecordedRequest&) { return text_reply(200, feed_text); });
  downloads->set_handler("GET", folder + "latest.json.sig", [feed_signature](const RecordedRequest&) {
    return text_reply(200, feed_signature, "text/plain");
  });

  // The pictures are registered below under the same /shop/v1/ prefix; the two have to change
  // together.
  const std::string shop_base = "https://" + std::string(downloads::kDownloadHost) + "/shop/v1/";
  const std::string shop = shop_catalog_text(catalog_sequence, utc_text(now), shop_base);
  downloads->set_handler("GET", kShopCatalogPath,
                         [shop](const RecordedRequest&) { return text_reply(200, shop); });
  auto pictures = draw_shop_pictures();
  if (!pictures) return pictures.error();
  for (auto& [path, png] : *pictures) {
    // The PNG is moved into its handler, which then owns the bytes; that is why the loop takes the
    // pairs by non-const reference.
    downloads->set_handler("GET", "/shop/v1/" + path, [png = std::move(png)](const RecordedRequest&) {
      return text_reply(200, png, "image/png");
    });
  }
  return {};
}

namespace {

// One demo per state folder: a second would write its download host's certificate over the one the first
// serves with, and the program that talks to the first could fetch nothing from it any more. The lock is
// the kernel's, so a demo that was killed leaves nothing that blocks the next.
Result<UniqueFd> lock_state_folder(const fs::path& folder) {
  const fs::path path = folder / "demo-backend.lock";
  // The lock lasts as long as this descriptor, or any copy of it, stays open. O_CLOEXEC keeps it
  // from passing to a program started from here, which could otherwise hold the lock after the
  // demo has ended. The file itself stays behind and means nothing by its presence. O_NOFOLLOW
  // refuses a symbolic link in its place.
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail("the demo backend cannot lock its state folder: " + util::system_error_text(errno));
  // LOCK_NB returns at once instead of waiting for the other demo, and EWOULDBLOCK then tells a
  // taken lock from a real failure.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno == EWOULDBLOCK)
    return fail("another demo backend runs with the state folder " + folder.string() +
                "; stop it, or give this one another folder (NUVEL_DEMO_STATE_DIR)");
  return fail("the demo backend cannot lock its state folder: " + util::system_error_text(errno));
}

}  // namespace

Result<std::unique_ptr<DemoBackend>> DemoBackend::start(DemoOptions options) {
  // A negative result alone is a failure: sodium_init returns 1 when the library was already
  // started in this process. It has to come before the key and random functions used below.
  if (sodium_init() < 0) return fail("libsodium could not start");
  auto parts = std::make_unique<Parts>();
  parts->options = std::move(options);
  Parts& p = *parts;
  if (auto made = private_file::create_private_dir(p.options.state_folder); !made) return made.error();
  // Taken as soon as the folder exists and before any of its files is read or written, so that a
  // second demo gives up without changing the first one's key, password, accounts or certificate.
  auto lock = lock_state_folder(p.options.state_folder);
  if (!lock) return lock.error();
  p.state_lock = std::move(*lock);
  auto key = SigningKey::load_or_make(p.options.state_folder / "signing-key.seed");
  if (!key) return key.error();
  p.key = *key;
  auto password = load_or_make_password(p.options.state_folder / "demo-password.txt");
  if (!password) return password.error();
  p.password = *password;
  // Needs the password settled above, as opening makes sure that the demo account exists with it.
  auto accounts = DemoAccounts::open(p.options.state_folder, p.password, p.options.announce);
  if (!accounts) return accounts.error();
  p.accounts = std::move(*accounts);
  auto conversations = DemoConversations::open(p.options.state_folder, p.options.announce);
  if (!conversations) return conversations.error();
  p.conversations = std::move(*conversations);
  // A deleted account's history goes with it.
  p.accounts->on_deleted([&p](const std::string& email) { p.conversations->erase_account(email); });
  // A catalog newer than any an earlier start served, as the program refuses an older one.
  p.catalog_sequence = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());

  auto api = TestBackend::start({.tls = false, .port = p.options.port});
  if (!api) return fail("the demo backend cannot listen on 127.0.0.1: " + api.error().message);
  p.api = std::move(*api);
  // The certificate is made out for the real download host name although the server listens on
  // this machine; client_environment tells the program which port to use for that name.
  auto downloads = TestBackend::start({.tls = true,
                                       .certificate_names = {std::string(downloads::kDownloadHost)},
                                       .port = p.options.download_port});
  if (!downloads)
    return fail("the demo download host cannot listen on 127.0.0.1: " + downloads.error().message);
  p.downloads = std::move(*downloads);
  // Written only now, since the certificate comes from the running server. Its path goes to the
  // program, which needs it to accept the connection.
  p.certificate_file = p.options.state_folder / "download-host.pem";
  if (auto written = private_file::write_atomic(p.certificate_file, p.downloads->certificate_pem(),
                                                "download host certificate");
      !written)
    return written.error();

  // Each request is shown by its method and path (never its body or headers, which carry passwords and
  // tokens), so that whoever runs the demo sees the program talk to it.
  p.api->set_request_observer([&p](const RecordedRequest& request) {
    // The query is cut off as well: "/a?b=1" is shown as "/a". Without a question mark find()
    // returns npos and the whole target is kept.
    p.announce(request.method + " " + request.target.substr(0, request.target.find('?')));
  });
  p.downloads->set_request_observer([&p](const RecordedRequest& request) {
    p.announce("download host: " + request.method + " " + request.target.substr(0, request.target.find('?')));
  });
  // Comes after on_deleted, which must be set before the accounts install their routes.
  p.install_api();
  p.install_rewards_and_shop();
  p.api->set_voice_session_factory(kVoicePath,
                                   [&p](const RecordedRequest& upgrade) { return p.voice_session(upgrade); });
  if (auto installed = p.install_downloads(); !installed) return installed.error();
  return std::unique_ptr<DemoBackend>(new DemoBackend(std::move(parts)));
}

DemoBackend::DemoBackend(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// The resets are needed because members are destroyed in reverse order of declaration: the
// conversations and the kept replies come after the servers in Parts and would otherwise be gone
// while server threads could still use them.
DemoBackend::~DemoBackend() {
  // The servers first: their threads call into the rest.
  parts_->api.reset();
  parts_->downloads.reset();
}

std::string DemoBackend::base_url() const { return parts_->api->origin() + "/"; }
std::uint16_t DemoBackend::download_port() const { return parts_->downloads->port(); }
std::string DemoBackend::demo_password() const { return parts_->password; }

// The environment for a program that is to talk to this demo: where the API is, which local port
// stands for the download host, the certificate to accept there and the keys to check signatures
// with. The ports are read from the running servers, so the values belong to this start.
std::vector<std::pair<std::string, std::string>> DemoBackend::client_environment() const {
  return {{"NUVEL_BACKEND_BASE_URL", base_url()},
          {std::string(downloads::kTestDownloadHostsVariable),
           std::string(downloads::kDownloadHost) + "=" + std::to_string(download_port())},
          {std::string(downloads::kTestDownloadCaVariable), parts_->certificate_file.string()},
          {"NUVEL_TEST_CATALOG_PUBLIC_KEY", parts_->key->public_text()},
          {"NUVEL_TEST_UPDATE_FEED_PUBLIC_KEY", parts_->key->public_text()}};
}

}  // namespace nuvel::demo
