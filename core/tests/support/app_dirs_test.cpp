/*
 * Checks that the data and log folders are computed from APPDATA and LOCALAPPDATA, that an unset
 * or empty variable gives an error text, and that resolving a folder does not create it. ScopedEnv
 * objects set the variables and put the old values back at the end of their scope.
 */
#include "support/app_dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nuvel::util {
namespace {

// Sets or unsets one environment variable for a test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before apply(), since setenv may invalidate the pointer. If the variable was unset,
    // previous_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv(name)) previous_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> previous_;
};

TEST(AppDirs, JoinTheVariableWithTheProductFolder) {
  ScopedEnv roaming("APPDATA", "/home/u/roaming");
  ScopedEnv local("LOCALAPPDATA", "/home/u/local");
  EXPECT_EQ(roaming_data_dir().value(), std::filesystem::path("/home/u/roaming/Nuvel"));
  EXPECT_EQ(local_data_dir().value(), std::filesystem::path("/home/u/local/Nuvel"));
  EXPECT_EQ(logs_dir().value(), std::filesystem::path("/home/u/local/Nuvel/logs"));
  EXPECT_EQ(product_data_dir("APPDATA", "application data").value(),
            std::filesystem::path("/home/u/roaming/Nuvel"));
}

TEST(AppDirs, UnsetOrEmptyVariableIsAnError) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv roaming("APPDATA", value);
    ScopedEnv local("LOCALAPPDATA", value);
    EXPECT_EQ(roaming_data_dir().error().message, "Could not resolve application data for Nuvel");
    EXPECT_EQ(local_data_dir().error().message, "Could not resolve local application data for Nuvel");
    // The logs folder lies inside the local one, so it fails with that folder's error.
    EXPECT_EQ(logs_dir().error().message, "Could not resolve local application data for Nuvel");
  }
}

TEST(AppDirs, ResolvingCreatesNothing) {
  // The process id keeps parallel runs from sharing a folder.
  const std::string root = ::testing::TempDir() + "nuvel-app-dirs-" + std::to_string(::getpid());
  ScopedEnv local("LOCALAPPDATA", root);
  ASSERT_TRUE(logs_dir());
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace nuvel::util
