// A fixture for tests of the desktop's backend calls: a signed-in user whose folders (local, roaming, and
// the protection key's) live in a temporary folder, against the test backend on 127.0.0.1, with a way to
// run one coroutine to its end. Header-only; the test links nuvel_capabilities.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/signed_in_session.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::testing {

inline constexpr const char* kToken = "tok-123";

// A file that is missing or can't be opened gives an empty string, the same as an empty file, so a
// test that cares about the difference must check existence itself.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  // The parent folders come first because an output stream doesn't create them, and without them
  // the write would silently do nothing.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  // The mask keeps the nine owner, group and other bits and drops set-user-id, set-group-id and
  // sticky, so a private folder compares equal to 0700.
  return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
}

class SignedInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-chat");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::make_unique<TempDir>(std::move(*dir));
    // The backend starts before the environment is set because its origin contains a port that is
    // known only once it listens.
    auto backend = TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    env_.set("LOCALAPPDATA", (*dir_ / "local").string())
        .set("APPDATA", (*dir_ / "roaming").string())
        .set("XDG_CONFIG_HOME", (*dir_ / "config").string())
        .set("NUVEL_BACKEND_BASE_URL", backend_->origin());
    // This goes last: the token is sealed with the key under XDG_CONFIG_HOME, which must already
    // point into the temporary folder, and the session is bound to the running backend's origin.
    ASSERT_TRUE(store_signed_in_session(*dir_ / "roaming", backend_->origin(), kToken));
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto out = runtime::test_support::run_coroutine(std::move(work));
    if (!out) throw std::runtime_error("the coroutine did not finish");
    return std::move(*out);
  }

  void reply(std::string_view method, std::string_view path, unsigned status, std::string body,
             std::string content_type = "application/json") {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = std::move(body);
    // Passing an empty `content_type` sends the reply without that header.
    if (!content_type.empty()) scripted.headers.emplace_back("Content-Type", std::move(content_type));
    backend_->add_reply(method, path, std::move(scripted));
  }

  std::filesystem::path local() const { return *dir_ / "local" / "Nuvel"; }
  std::filesystem::path cache_file() const { return local() / "zo-ruda-history-cache.json"; }
  std::filesystem::path voice_root() const { return local() / "cache"; }
  std::filesystem::path voice_folder() const { return voice_root() / "zo-ruda-tts"; }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestBackend> backend_;
  // Declared last and so destroyed first, before the backend joins its thread and before the
  // folder is removed.
  ScopedEnv env_;
};

}  // namespace nuvel::testing
