// The application update's side of the download host for tests: release feed texts signed with the test key,
// and a TLS test server that stands in for the download host (the development build's download route points
// the host's name at it, so every address rule applies unchanged) with the test key in place of the feed's
// own. Header-only; the test links nuvel_features.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "capabilities/download_host.hpp"
#include "features/app_update/app_update.hpp"
#include "features/app_update/release_platform.hpp"
#include "support/digest.hpp"
#include "testing/content_signing.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::testing {

// The address of an installer of `version` in the platform's release folder of the download host.
inline std::string update_installer_url(
    const std::string& version,
    const std::string& name = "Setup" + std::string(app_update::kReleasePlatform.installer_extension)) {
  return "https://" + std::string(downloads::kDownloadHost) + app_update::release_folder() + version + "/" +
         name;
}

// The members of a release feed as the download host publishes it, each as its JSON text.
struct UpdateFeedFields {
  std::string version = "2.1.0";
  std::string url = update_installer_url("2.1.0");
  std::string size = "2048";
  std::string sha256 = std::string(64, 'a');
  std::string channel = "stable";
  std::string published_at = "2026-12-01T10:00:00Z";
  std::string key_id = "release-2026";
  std::string extra;  // appended inside the object
};

inline std::string update_feed_text(const UpdateFeedFields& f) {
  const app_update::ReleasePlatform& platform = app_update::kReleasePlatform;
  return R"({"schema_version":1,"channel":")" + f.channel + R"(","platform":")" +
         std::string(platform.feed_platform) + R"(","architecture":")" +
         std::string(platform.feed_architecture) + R"(","version":")" + f.version + R"(","url":")" + f.url +
         R"(","size":)" + f.size + R"(,"sha256":")" + f.sha256 + R"(","published_at":")" + f.published_at +
         R"(","signature_key_id":")" + f.key_id + "\"" + f.extra + "}";
}

// The feed of `bytes` released as `version`.
inline UpdateFeedFields update_feed_for(const std::string& bytes, const std::string& version = "2.1.0") {
  UpdateFeedFields fields;
  fields.version = version;
  fields.url = update_installer_url(version);
  fields.size = std::to_string(bytes.size());
  fields.sha256 = util::sha256_hex(bytes);
  return fields;
}

class UpdateHost {
 public:
  UpdateHost() {
    auto started =
        TestBackend::start({.tls = true, .certificate_names = {std::string(downloads::kDownloadHost)}});
    auto folder = TempDir::create("nuvel-update-host");
    if (!started || !folder) {
      ADD_FAILURE() << (started ? folder.error().message : started.error().message);
      return;
    }
    server_ = std::move(*started);
    folder_ = std::make_unique<TempDir>(std::move(*folder));
    const std::filesystem::path certificate = *folder_ / "ca.pem";
    std::ofstream(certificate, std::ios::binary) << server_->certificate_pem();
    env_.set(std::string(downloads::kTestDownloadHostsVariable),
             std::string(downloads::kDownloadHost) + "=" + std::to_string(server_->port()));
    env_.set(std::string(downloads::kTestDownloadCaVariable), certificate.string());
    env_.set(std::string(app_update::kTestFeedKeyVariable), test_public_key_text());
    env_.unset(std::string(app_update::kFeedUrlVariable));
  }
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;
  ~UpdateHost() = default;

  TestBackend& server() { return *server_; }
  // The environment the host set, for a test that changes it further.
  ScopedEnv& env() { return env_; }

  // The feed's path on the host.
  static std::string feed_path() { return app_update::release_folder() + "latest.json"; }
  // The path of the installer of `update_feed_for(bytes, version)`.
  static std::string installer_path(const std::string& version = "2.1.0") {
    return app_update::release_folder() + version + "/Setup" +
           std::string(app_update::kReleasePlatform.installer_extension);
  }

  // The next feed request is answered with `feed`, and the next signature request with `signature` (the
  // feed signed with the test key when none is given).
  void serve_feed(const std::string& feed, const std::optional<std::string>& signature = std::nullopt) {
    server_->add_reply("GET", feed_path(), scripted_reply(200, feed));
    server_->add_reply("GET", feed_path() + ".sig",
                       scripted_reply(200, signature ? *signature : sign_with_test_key(feed)));
  }
  // A signed feed offering `bytes` as `version`, and the installer's bytes at its address.
  void offer(const std::string& bytes, const std::string& version = "2.1.0") {
    serve_feed(update_feed_text(update_feed_for(bytes, version)));
    server_->add_reply("GET", installer_path(version), scripted_reply(200, bytes));
  }

 private:
  std::unique_ptr<TestBackend> server_;
  std::unique_ptr<TempDir> folder_;
  ScopedEnv env_;
};

}  // namespace nuvel::testing
