// The two resume records beside a partly downloaded file, on any file content: a content package's `.json`
// record (content sync) and the application installer's `download.json` (the updater). Each reader's record
// writes back and reads to the same record. The partial bytes are kept exactly when the record names the
// download in every field, and afterwards the record on the disk names it, whatever was there before. The
// files live in a private folder made once for the run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "content/app_update_download.hpp"
#include "content/package_download.hpp"
#include "features/app_update/app_update.hpp"
#include "features/content/content_sync.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace content = nuvel::content;
namespace records = nuvel::records;

constexpr std::string_view kPartialBytes = "the first bytes of the download";

fs::path& run_folder() {
  static fs::path folder;
  return folder;
}

// The download both records are checked against, as the tests' records describe it.
const content::CatalogPackage& package_entry() {
  static const content::CatalogPackage entry{"speech.parakeet-tdt-0.6b-v3-int8",
                                             content::PackageKind::speech_model,
                                             {1, 0, 0, {}, {}},
                                             "https://downloads.nuvel.app/content/speech-1.0.0.zip",
                                             2048,
                                             std::string(64, 'a'),
                                             {1, 0, 0, {}, {}},
                                             true};
  return entry;
}

const records::AppRelease& release() {
  static const records::AppRelease made{1,
                                        "stable",
                                        "linux",
                                        "x86_64",
                                        {2, 1, 0, {}, {}},
                                        "https://downloads.nuvel.app/app/linux/x64/stable/2.1.0/Setup.run",
                                        2048,
                                        std::string(64, 'a'),
                                        "2026-12-01T10:00:00Z",
                                        "release-2026"};
  return made;
}

// Writes the record and the partial bytes, lets `prepare` decide, and checks what it left.
template <class Prepare>
void expect_kept_only_when_named(std::string_view text, bool names_download, const fs::path& part,
                                 const fs::path& record, Prepare prepare, auto read_record,
                                 const auto& expected) {
  std::error_code ignored;
  fs::remove(part, ignored);
  fs::remove(record, ignored);
  nuvel::fuzz::write_file(record, text);
  nuvel::fuzz::write_file(part, kPartialBytes);
  NUVEL_FUZZ_EXPECT(prepare());
  NUVEL_FUZZ_EXPECT(fs::exists(part) == names_download);
  if (names_download) NUVEL_FUZZ_EXPECT(nuvel::fuzz::read_file(part) == kPartialBytes);
  auto now = read_record(nuvel::fuzz::read_file(record));
  NUVEL_FUZZ_EXPECT(now && *now == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  run_folder() = nuvel::fuzz::private_run_folder("download-records");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  const fs::path& folder = run_folder();

  const content::CatalogPackage& entry = package_entry();
  const content::DownloadMetadata package_record{entry.package_id, entry.version, entry.url, entry.size,
                                                 entry.sha256};
  auto as_package = content::read_download_metadata(text);
  if (as_package) nuvel::fuzz::expect_round_trip(text, *as_package);
  const fs::path package_part = folder / "package.part";
  expect_kept_only_when_named(
      text, as_package && *as_package == package_record, package_part, folder / "package.json",
      [&] { return content::prepare_partial_download(package_part, folder / "package.json", entry); },
      content::read_download_metadata, package_record);

  const records::AppRelease& update = release();
  const content::app_update::DownloadMetadata installer_record{update.version, update.url, update.size,
                                                               update.sha256};
  auto as_installer = content::app_update::read_download_metadata(text);
  if (as_installer) nuvel::fuzz::expect_round_trip(text, *as_installer);
  const fs::path installer_part = folder / "installer.part";
  expect_kept_only_when_named(
      text, as_installer && *as_installer == installer_record, installer_part, folder / "download.json",
      [&] {
        return nuvel::app_update::save_download_metadata(installer_part, folder / "download.json", update);
      },
      content::app_update::read_download_metadata, installer_record);
  return 0;
}
