/*
 * Checks that current_session() turns auth.json and the environment into a session or an error
 * text, and that wipe() clears a string's buffer. The fixture points the environment variables
 * into a temporary folder; the tests then write the file, call current_session() and compare the
 * result. Tokens are sealed under a key that goes with XDG_CONFIG_HOME, so a token can be opened
 * only while that variable has the value it had at sealing.
 */
#include "features/identity/stored_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::auth {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackend = "http://127.0.0.1:8080";
constexpr const char* kResolvedBackend = "http://127.0.0.1:8080/";

using nuvel::testing::file_mode;

// Points APPDATA, XDG_CONFIG_HOME and NUVEL_BACKEND_BASE_URL at this test's own values and restores them.
class StoredSessionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, so no test reaches
  // an empty dir_.
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-stored-session");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    set("APPDATA", (dir_->path() / "roaming").string());
    set("XDG_CONFIG_HOME", (dir_->path() / "config").string());
    set("NUVEL_BACKEND_BASE_URL", kBackend);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first call for a name records the old value. FolderAndBackendErrorsComeFirst sets
    // NUVEL_BACKEND_BASE_URL again, and recording then would make TearDown restore a test value.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  fs::path auth_file() const { return dir_->path() / "roaming" / "Nuvel" / "auth.json"; }

  void write_auth(const std::string& text) {
    fs::create_directories(auth_file().parent_path());
    std::ofstream(auth_file(), std::ios::binary) << text;
  }

  // Call after SetUp, since the key depends on the environment. ASSERT cannot be used in a
  // function that returns a value, so a failure is recorded with EXPECT and an empty string
  // returned.
  static std::string sealed(std::string_view token) {
    auto bytes = protection::protect(token);
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? util::base64_encode(*bytes) : std::string();
  }

  std::optional<testing::TempDir> dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(StoredSessionTest, AProtectedTokenForThisBackendIsTheSession) {
  // The stored address carries blanks and three trailing slashes but still has to match kBackend,
  // so the comparison cannot be on the raw text.
  write_auth(R"({"backend_base_url":"  http://127.0.0.1:8080///  ","email_status":"valid","token_dpapi":")" +
             sealed(" tok-1 ") + R"("})");
  ::chmod(auth_file().c_str(), 0644);
  ::chmod(auth_file().parent_path().c_str(), 0755);

  auto session = current_session();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->backend_base_url, kResolvedBackend);
  EXPECT_EQ(session->token, " tok-1 ") << "given as it was protected";
  EXPECT_EQ(session->generation, 0u);
  // Both modes were loosened above to 0644 and 0755, so 0600 and 0700 can only come from the read.
  EXPECT_EQ(file_mode(auth_file()), 0600u) << "reading makes the file private again";
  EXPECT_EQ(file_mode(auth_file().parent_path()), 0700u);
}

TEST_F(StoredSessionTest, AFileWithOnlyThePlainTokenStillAuthenticates) {
  write_auth(R"({"backend_base_url":"http://127.0.0.1:8080","token":"plain-1"})");
  auto session = current_session();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->token, "plain-1");
}

TEST_F(StoredSessionTest, ProblemsWithTheFileOrTheTokenGiveTheirTexts) {
  const std::string no_session = "Sign in to send launcher messages.";
  const std::string undecryptable = "Stored session could not be decrypted. Sign in again.";
  // The variable is changed directly rather than through set() and must be back before the table
  // below is built, because its rows seal their own tokens under the test's normal key.
  const std::string other_key_token = [] {
    // Protected under another user's key.
    const char* own = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = own ? own : "";
    ::setenv("XDG_CONFIG_HOME", (fs::path(saved) / "other-user").c_str(), 1);
    std::string token = sealed("tok");
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    return token;
  }();
  // An unusable file asks for a sign-in, while a token that is present but cannot be opened gets
  // the decryption text. The address with localhost does not match the one with 127.0.0.1. In the
  // oversized file the pad alone is kMaxStoredAuthBytes long, so the rest of the JSON takes it
  // over the cap.
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string expected;
  } cases[] = {
      {"no file", std::nullopt, no_session},
      {"not JSON", "{", no_session},
      {"no backend_base_url", R"({"token_dpapi":")" + sealed("tok") + R"("})", no_session},
      {"another backend",
       R"({"backend_base_url":"http://localhost:8080","token_dpapi":")" + sealed("tok") + R"("})",
       no_session},
      {"blank tokens", R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":"  ","token":" "})",
       no_session},
      {"a key given twice", R"({"backend_base_url":"http://127.0.0.1:8080","backend_base_url":"x"})",
       no_session},
      {"larger than the cap",
       R"({"backend_base_url":"http://127.0.0.1:8080","token":"t","pad":")" +
           std::string(kMaxStoredAuthBytes, 'x') + R"("})",
       no_session},
      {"not Base64", R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":"not base64!"})",
       undecryptable},
      {"protected under another key",
       R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":")" + other_key_token + R"("})",
       undecryptable},
      {"a protected blank token",
       R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":")" + sealed("  ") + R"("})",
       undecryptable},
      {"a protected token that is not UTF-8",
       R"({"backend_base_url":"http://127.0.0.1:8080","token_dpapi":")" + sealed("\xFF\xFE") + R"("})",
       undecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(auth_file(), ignored);
    if (c.file) write_auth(*c.file);
    auto session = current_session();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, c.expected);
    if (c.file) {
      EXPECT_TRUE(fs::exists(auth_file())) << "reading never removes the file";
    }
  }
}

TEST_F(StoredSessionTest, FolderAndBackendErrorsComeFirst) {
  // This file would give a session, so the errors below come from the environment alone.
  write_auth(R"({"backend_base_url":"http://127.0.0.1:8080","token":"t"})");
  set("NUVEL_BACKEND_BASE_URL", "   ");
  auto blank = current_session();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "NUVEL_BACKEND_BASE_URL is invalid: value is blank");

  set("NUVEL_BACKEND_BASE_URL", kBackend);
  set("APPDATA", "");
  // The backend is valid again here, so the empty APPDATA is the only thing left to fail.
  auto no_folder = current_session();
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "Could not resolve application data for Nuvel");
}

TEST(StoredSessionWipe, OverwritesTheWholeBuffer) {
  std::string secret(40, 's');
  const char* buffer = secret.data();
  const std::size_t capacity = secret.capacity();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  // If the buffer had been replaced, the loop would read freed memory, so the test stops here.
  ASSERT_EQ(secret.data(), buffer) << "the buffer is kept, so it can be looked at";
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

}  // namespace
}  // namespace nuvel::auth
