// The required-files download in the real desktop start-up (the probe with a root document that presses
// the download button): killed with SIGKILL in the middle of a 50 MB package, and started again, it
// resumes where the file on disk ends and installs the package; what killed installs left in the content
// root is gone after that start, and what a live install or a resumable download uses is not.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "capabilities/download_host.hpp"
#include "desktop_run.hpp"
#include "features/content/package_staging.hpp"
#include "features/content/signature.hpp"
#include "testing/adopted_child.hpp"
#include "testing/child_process.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/content_signing.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using ::nuvel::testing::ChildProcess;
using ::nuvel::testing::ExitStatus;

constexpr std::size_t kLargeFileBytes = 50u * 1024 * 1024;
constexpr std::size_t kStallAfterBytes = 20u * 1024 * 1024;

// True once the file has reached `size`, or false when the program ended or the time-out passed first.
bool wait_for_size(const fs::path& file, std::uintmax_t size, ChildProcess& program) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (fs::file_size(file, error) >= size && !error) return true;
    if (program.wait_exit(std::chrono::milliseconds(50))) return false;
  }
  return false;
}

TEST(ContentDownload, AKilledDesktopResumesTheDownloadWithARangeAndInstallsAndItsLeftoversGo) {
  DesktopRun run;
  auto backend = ::nuvel::testing::TestBackend::start(
      {.tls = true, .certificate_names = {std::string(downloads::kDownloadHost)}});
  ASSERT_TRUE(backend) << backend.error().message;

  // A speech package whose encoder file alone is 50 MB, stored without compression.
  std::vector<::nuvel::testing::ZipEntry> files = ::nuvel::testing::speech_model_files();
  files[0].bytes = ::nuvel::testing::noise_bytes(kLargeFileBytes);
  files[0].deflate = false;
  std::vector<::nuvel::testing::ZipEntry> entries{
      {"package.json", ::nuvel::testing::speech_manifest(files), false, std::nullopt}};
  entries.insert(entries.end(), files.begin(), files.end());
  const fs::path archive = run.home / "speech.zip";
  ASSERT_TRUE(::nuvel::testing::write_zip(archive, entries));
  const auto digest = nuvel::content::sha256_file(archive).value();
  (*backend)->add_download("/packages/speech.zip", {.body = ::nuvel::testing::file_bytes(archive),
                                                    .stall_first_after = kStallAfterBytes});
  const std::string id(::nuvel::testing::kSpeechPackageId);
  const std::string catalog =
      ::nuvel::testing::catalog_text(3, "2099-01-01T00:00:00Z",
                                     {{.package_id = id,
                                       .url = downloads::download_host_url("/packages/speech.zip"),
                                       .size = digest.size,
                                       .sha256 = digest.sha256}});
  for (int run_index = 0; run_index < 2; ++run_index) {
    (*backend)->add_reply("GET", "/packages/catalog-v1.json", ::nuvel::testing::scripted_reply(200, catalog));
    (*backend)->add_reply(
        "GET", "/packages/catalog-v1.json.sig",
        ::nuvel::testing::scripted_reply(200, ::nuvel::testing::sign_with_test_key(catalog)));
  }
  ::nuvel::testing::put_file(run.home / "ca.pem", (*backend)->certificate_pem());

  const fs::path content_root = run.home / "roaming/Nuvel/content";
  auto options = run.options(::nuvel::testing::build_paths::kDesktopStartupProbe,
                             {qml_fixture("downloads_content.qml")});
  options.environment[std::string(downloads::kTestDownloadHostsVariable)] =
      std::string(downloads::kDownloadHost) + "=" + std::to_string((*backend)->port());
  options.environment[std::string(downloads::kTestDownloadCaVariable)] = (run.home / "ca.pem").string();
  options.environment[std::string(nuvel::content::kTestCatalogKeyVariable)] =
      ::nuvel::testing::test_public_key_text();
  options.environment["NUVEL_CONTENT_ROOT"] = std::nullopt;
  options.environment["NUVEL_CONTENT_CATALOG_URL"] = std::nullopt;

  const fs::path part = content_root / "downloads" / (id + "-1.0.0.part");
  {
    auto first = ChildProcess::start(options).value();
    ASSERT_TRUE((*backend)->wait_for_stalled_downloads(1, std::chrono::minutes(3)));
    ASSERT_TRUE(wait_for_size(part, kStallAfterBytes, first));
    first.send_signal(SIGKILL);
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(30)), ExitStatus::killed_by(SIGKILL));
  }
  EXPECT_EQ(fs::file_size(part), kStallAfterBytes);

  // What killed installs leave: staging folders of a process that is gone and of one whose pid a later
  // process took (the folder is older than it), and a partial download no resume record claims. The
  // staging folder of a live install stays, and so does the resumable download.
  const fs::path packages = content_root / "packages";
  const fs::path gone_stage =
      packages / (".stage-character.kessa-1.0.0-" + std::to_string(::nuvel::testing::ended_pid()));
  const fs::path reused_stage = packages / (".stage-character.lorin-1.0.0-" + std::to_string(::getpid()));
  const fs::path live_stage = packages / (".stage-character.tamsel-1.0.0-" + std::to_string(::getpid()));
  for (const fs::path& stage : {gone_stage, reused_stage, live_stage})
    ::nuvel::testing::put_file(stage / "model/kessa.moc3", std::string(1024, 'm'));
  fs::last_write_time(reused_stage, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  const fs::path unclaimed = content_root / "downloads" / "character.kessa-1.0.0.part";
  ::nuvel::testing::put_file(unclaimed, std::string(4096, 'p'));

  auto second = ChildProcess::start(options).value();
  EXPECT_EQ(second.wait_exit(std::chrono::minutes(5)), ExitStatus::exited(0));
  EXPECT_FALSE(fs::exists(gone_stage));
  EXPECT_FALSE(fs::exists(reused_stage));
  EXPECT_TRUE(fs::exists(live_stage / "model/kessa.moc3"));
  EXPECT_FALSE(fs::exists(unclaimed));
  std::vector<std::string> ranges;
  for (const auto& request : (*backend)->requests())
    if (request.target == "/packages/speech.zip")
      ranges.emplace_back(request.header("range").value_or("none"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"none", "bytes=" + std::to_string(kStallAfterBytes) + "-"}));
  const fs::path installed = content_root / "packages" / id / "1.0.0";
  EXPECT_EQ(fs::file_size(installed / "package.nuvelpak"), digest.size);
  EXPECT_EQ(nuvel::content::sha256_file(installed / "package.nuvelpak").value().sha256, digest.sha256);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(content_root / "downloads" / (id + "-1.0.0.json")));
}

}  // namespace
}  // namespace nuvel::desktop
