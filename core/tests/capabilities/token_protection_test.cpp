#include "capabilities/token_protection.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::protection {
namespace {

namespace fs = std::filesystem;

using nuvel::testing::file_mode;

using nuvel::testing::read_file;

// Points XDG_CONFIG_HOME (and HOME) at a fresh folder for one test and restores both afterwards.
class TokenProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-protection-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    save("XDG_CONFIG_HOME", saved_config_);
    save("HOME", saved_home_);
    ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
    ::setenv("HOME", (dir_->path() / "home").c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_CONFIG_HOME", saved_config_);
    restore("HOME", saved_home_);
  }

  fs::path key_path() const { return dir_->path() / "config" / "nuvel-protection" / "user.key"; }

  std::optional<testing::TempDir> dir_;

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saved_config_;
  std::optional<std::string> saved_home_;
};

TEST_F(TokenProtectionTest, RoundTripCreatesAnOwnerOnlyKeyOnFirstUse) {
  ASSERT_FALSE(fs::exists(key_path()));
  auto sealed = protect("session-token-123");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->size(), kNonceBytes + kTagBytes + 17);
  EXPECT_EQ(sealed->find("session-token-123"), std::string::npos);

  EXPECT_EQ(file_mode(key_path().parent_path()), 0700u);
  EXPECT_EQ(file_mode(key_path()), 0600u);
  EXPECT_EQ(read_file(key_path()).size(), kKeyBytes);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);

  auto opened = unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "session-token-123");

  // The key stays the same for later calls, and each protection draws a fresh nonce.
  const std::string key = read_file(key_path());
  auto again = protect("session-token-123");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(read_file(key_path()), key);
}

TEST_F(TokenProtectionTest, FormatIsNonceThenSecretBoxUnderTheKeyFile) {
  auto sealed = protect("abc");
  ASSERT_TRUE(sealed);
  const std::string key = read_file(key_path());
  ASSERT_EQ(key.size(), crypto_secretbox_KEYBYTES);
  std::string plain(sealed->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
  ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                       bytes + crypto_secretbox_NONCEBYTES,
                                       sealed->size() - crypto_secretbox_NONCEBYTES, bytes,
                                       reinterpret_cast<const unsigned char*>(key.data())),
            0);
  EXPECT_EQ(plain, "abc");
}

TEST_F(TokenProtectionTest, DamagedDataAndAnotherKeyAreRefused) {
  auto sealed = protect("session-token");
  ASSERT_TRUE(sealed);
  const std::string kAuthFailure = "protected data failed authentication (another key, or damaged data)";

  for (std::size_t position : {std::size_t{0}, kNonceBytes, sealed->size() - 1}) {
    std::string tampered = *sealed;
    tampered[position] = static_cast<char>(tampered[position] ^ 0x01);
    auto opened = unprotect(tampered);
    ASSERT_FALSE(opened) << "byte " << position;
    EXPECT_EQ(opened.error().message, kAuthFailure);
  }
  auto truncated = unprotect(sealed->substr(0, kNonceBytes + kTagBytes - 1));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "protected data is too short");

  // Another user's configuration folder holds another key.
  ::setenv("XDG_CONFIG_HOME", (dir_->path() / "other-user").c_str(), 1);
  auto foreign = unprotect(*sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, kAuthFailure);
}

TEST_F(TokenProtectionTest, KeyFileOfTheWrongSizeIsDamagedAndLeftAlone) {
  fs::create_directories(key_path().parent_path());
  std::ofstream(key_path(), std::ios::binary) << std::string(kKeyBytes + 1, 'k');
  auto sealed = protect("x");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "protection key " + key_path().string() + " is damaged");
  EXPECT_EQ(read_file(key_path()).size(), kKeyBytes + 1);
}

TEST_F(TokenProtectionTest, KeyFolderFollowsHomeWhenXdgConfigHomeIsUnsetOrRelative) {
  for (const char* config_home : {static_cast<const char*>(nullptr), "relative/config"}) {
    if (config_home == nullptr) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", config_home, 1);
    }
    auto path = key_file_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir_->path() / "home" / ".config" / "nuvel-protection" / "user.key");
  }
  ASSERT_TRUE(protect("x"));
  EXPECT_EQ(file_mode(dir_->path() / "home" / ".config" / "nuvel-protection"), 0700u);

  ::unsetenv("HOME");
  auto missing = key_file_path();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not locate the protection key: HOME is not set");
}

}  // namespace
}  // namespace nuvel::protection
