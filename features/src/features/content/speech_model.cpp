/*
 * Works out the speech model's state from the disk on each call: the store gives its checked root,
 * the package lookup gives the folder, and the folder is then compared with kModelFiles. That last
 * comparison is shared by the status and by installed_model_dir, so a folder handed to the runtime
 * has passed the same presence test as a `ready` status. Failures on the status path become a
 * status value, while removal returns them as errors. offered_for_download stands apart: it reads
 * only the catalog in the store's shared state, under its mutex.
 */
#include "features/content/speech_model.hpp"

#include <vector>

#include "features/content/package_staging.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;

// Keeps the order of kModelFiles, so messages list the names in a fixed order. A link or a folder
// under one of the names counts as missing, and neither size nor content is looked at.
std::vector<std::string> missing_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (std::string_view name : kModelFiles)
    if (!is_plain_file(folder / name)) missing.emplace_back(name);
  return missing;
}

records::SpeechModelStatus failed_status(std::string message) {
  records::SpeechModelStatus status;
  status.state = records::SpeechModelState::failed;
  status.message = std::move(message);
  return status;
}

}  // namespace

records::SpeechModelStatus not_installed_status(std::string message) {
  records::SpeechModelStatus status;
  status.state = records::SpeechModelState::not_installed;
  status.message = std::move(message);
  return status;
}

records::SpeechModelStatus local_model_status(const content::ContentStore& store) {
  auto root = store.checked_root();
  if (!root) return failed_status(root.error().message);
  // The manifest checks alone first: a package whose files went missing is corrupt, and says which.
  auto folder = content::locate_speech_model(*root);
  // Two levels: the outer result fails when the lookup fails, the inner optional is empty when
  // there is no such package.
  if (!folder) return failed_status(folder.error().message);
  if (!*folder) return not_installed_status("Local English speech model is not installed.");
  const std::vector<std::string> missing = missing_files(**folder);
  // All five names missing means the files were never put there; one to four missing falls through
  // to `corrupt`. This test has to stay ahead of the general one below, which would also match
  // five.
  if (missing.size() == std::size(kModelFiles))
    return not_installed_status("Copy the speech model files into " + (*folder)->string() + ".");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    records::SpeechModelStatus status;
    status.state = records::SpeechModelState::corrupt;
    status.message = "Speech model is missing: " + names + ".";
    return status;
  }
  std::uint64_t size = 0;
  for (std::string_view name : kModelFiles) {
    std::error_code error;
    // The error_code form does not throw: a file that vanishes after the presence check just adds
    // nothing to the sum.
    const auto bytes = fs::file_size(**folder / name, error);
    if (!error) size += bytes;
  }
  records::SpeechModelStatus status;
  status.state = records::SpeechModelState::ready;
  status.model_id = std::string(kModelId);
  status.model_name = std::string(kModelName);
  status.installed_size_bytes = size;
  status.verified = true;
  status.message = "Local English speech model is ready.";
  return status;
}

records::SpeechModelStatus local_model_status() {
  auto root = content::content_root();
  if (!root) return failed_status(root.error().message);
  return local_model_status(content::ContentStore(*root, std::nullopt, content::new_registry()));
}

Result<records::SpeechModelStatus> remove_local_model(const content::ContentStore& store,
                                                      bool voice_running) {
  // Refused before the store is touched, so nothing is removed on this path.
  if (voice_running) return fail(std::string(kVoiceRunningRefusal));
  if (auto removed = content::remove_package(store, content::kSpeechModelPackageId); !removed)
    return removed.error();
  return not_installed_status("Local speech model removed.");
}

// A failed lookup, an absent package and an incomplete folder all give none; local_model_status is
// where the reason can be read.
std::optional<fs::path> installed_model_dir(const content::ContentStore& store) {
  auto root = store.checked_root();
  if (!root) return std::nullopt;
  auto folder = content::installed_speech_model(*root);
  if (!folder || !*folder) return std::nullopt;
  if (!missing_files(**folder).empty()) return std::nullopt;
  return *folder;
}

bool offered_for_download(const content::ContentStore& store) {
  // Held until the return, because `catalog` is a reference into the guarded state and the loop
  // walks it.
  auto lock = store.state().mutex.lock();
  const std::optional<content::Catalog>& catalog = store.state().catalog;
  if (!catalog) return false;
  for (const content::CatalogPackage& entry : catalog->packages)
    if (entry.package_kind == content::PackageKind::speech_model) return true;
  return false;
}

}  // namespace nuvel::content
