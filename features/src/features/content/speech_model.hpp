// The local speech model: the content package "speech.parakeet-tdt-0.6b-v3-int8" installed like any other
// package. Its state for the settings page (not installed, ready, corrupt when some of its five files are
// gone, failed when the lookup itself fails), its removal on the user's request (refused while PC voice
// runs), and the folder the runtime loads it from (the handoff's speechModelDir and the runtime's
// NUVEL_SPEECH_MODEL_DIR). Nothing is kept in memory: every call reads the registry and looks at the files.
//
// Threading: any worker thread; blocks on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_records/model_forms.hpp"
#include "features/content/content_store.hpp"
#include "support/result.hpp"

namespace nuvel::content {

inline constexpr std::string_view kModelId = "parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kModelName = "Parakeet TDT 0.6B v3 INT8 + Silero VAD";
inline constexpr std::string_view kModelFiles[] = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                                   "nemo128.onnx", "vocab.txt", "silero_vad_v4.onnx"};
inline constexpr std::string_view kVoiceRunningRefusal =
    "Stop PC voice before removing the local speech model.";

records::SpeechModelStatus not_installed_status(std::string message);

// Never fails: a failed lookup is the `failed` state with the lookup's text.
records::SpeechModelStatus local_model_status(const content::ContentStore& store);
// The same on the content root of content::content_root(), for callers without the controller's store (the
// status reads the registry file and the model files, nothing the store holds in memory).
records::SpeechModelStatus local_model_status();

Result<records::SpeechModelStatus> remove_local_model(const content::ContentStore& store, bool voice_running);

// The folder of a complete installed model, or none.
std::optional<std::filesystem::path> installed_model_dir(const content::ContentStore& store);

// Whether the last catalog the store verified lists the speech-model package, so that it can be downloaded
// (false before any catalog was verified). Reads the store's memory only.
bool offered_for_download(const content::ContentStore& store);

}  // namespace nuvel::content
