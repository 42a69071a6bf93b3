// The model-file compatibility check of the C interface, on the fixture character's model file and
// variations of it: the versions the reader accepts and refuses, and files that are no model file at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "renderer_test_support.hpp"

namespace nuvel::cubism::testing {
namespace {

// Gives each test its own runtime and its own copy of the fixture's bytes, so neither edits nor a
// stored error message carry over.
class ModelFileCompatibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moc_ = load_fixture("standard").model_file;
    ASSERT_FALSE(moc_.empty());
    ASSERT_EQ(nuvel_cubism_runtime_create(&runtime_), BridgeStatusOk);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then there may be no runtime to
    // destroy.
    if (runtime_ != nullptr) {
      EXPECT_EQ(nuvel_cubism_runtime_destroy(&runtime_), BridgeStatusOk);
    }
  }

  // Overwrites the four version bytes at offset 8 in a copy, in the host's byte order; moc_ itself
  // stays intact and must hold at least 12 bytes.
  std::string with_version(std::uint32_t version) const {
    auto bytes = moc_;
    std::memcpy(bytes.data() + 8, &version, 4);
    return bytes;
  }

  std::string moc_;
  BridgeRuntime* runtime_ = nullptr;
};

TEST_F(ModelFileCompatibilityTest, VersionsOneToSixAreAcceptedAndOthersRefused) {
  struct Case {
    std::uint32_t version;
    std::int32_t status;
  };
  // 0 and 7 sit just outside the accepted range on either side: versions 1 to 6 give status 0, the
  // others status 6.
  const Case cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {0, 6}, {7, 6}, {100, 6}};
  for (const auto& c : cases) {
    const auto bytes = with_version(c.version);
    // A starting value that no case uses shows that the call really wrote the version.
    std::uint32_t version = 12345;
    EXPECT_EQ(nuvel_cubism_check_moc_compatibility(runtime_, bytes.data(), bytes.size(), &version), c.status)
        << "version " << c.version;
    EXPECT_EQ(version, c.version) << "the version read is reported either way";
    if (c.status != 0) {
      EXPECT_EQ(last_error(runtime_), "moc version is unknown or newer than the locked Cubism Core");
    }
  }
}

// Unlike an unknown version, which is still reported, damage to the file must set the version to
// 0, whatever the header says.
TEST_F(ModelFileCompatibilityTest, BytesThatAreNoModelFileAreInconsistent) {
  std::string padded_wrongly = moc_ + std::string(64, '\0');  // the total-size field no longer matches
  std::string stray_padding = moc_;
  // Relies on the fixture's last byte being padding; all else, the length included, stays as it
  // was.
  stray_padding.back() = 1;
  std::string wrong_magic = moc_;
  wrong_magic[0] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"100 zero bytes", std::string(100, '\0')},
      {"64 zero bytes", std::string(64, '\0')},
      {"one byte short of a multiple of 64", moc_.substr(0, moc_.size() - 1)},
      {"one byte past a multiple of 64", moc_ + '\0'},
      {"cut to the header", moc_.substr(0, 64)},
      {"a block more than the size field says", padded_wrongly},
      {"a non-zero padding byte", stray_padding},
      {"a foreign magic", wrong_magic},
  };
  for (const auto& c : cases) {
    std::uint32_t version = 12345;
    EXPECT_EQ(nuvel_cubism_check_moc_compatibility(runtime_, c.bytes.data(), c.bytes.size(), &version),
              BridgeStatusMocRejected)
        << c.name;
    EXPECT_EQ(version, 0u) << c.name;
    EXPECT_EQ(last_error(runtime_), "moc consistency validation failed") << c.name;
  }
}

// Each refused call spoils one argument and leaves the others good, so the refusal can come from
// that argument alone.
TEST_F(ModelFileCompatibilityTest, MissingInputIsRefusedBeforeReading) {
  std::uint32_t version = 0;
  EXPECT_EQ(nuvel_cubism_check_moc_compatibility(runtime_, moc_.data(), 0, &version),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(last_error(runtime_), "invalid moc compatibility input");
  EXPECT_EQ(nuvel_cubism_check_moc_compatibility(runtime_, moc_.data(), moc_.size(), nullptr),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_check_moc_compatibility(runtime_, nullptr, moc_.size(), &version),
            BridgeStatusInvalidArgument);
  // 2^32 is one more than a 32-bit size can hold. The buffer is far shorter, so the call has to
  // refuse by the number without reading that far.
  EXPECT_EQ(nuvel_cubism_check_moc_compatibility(runtime_, moc_.data(), 0x100000000ull, &version),
            BridgeStatusInvalidArgument);
  EXPECT_EQ(nuvel_cubism_check_moc_compatibility(nullptr, moc_.data(), moc_.size(), &version),
            BridgeStatusInvalidArgument);
  // The same runtime still accepts good input after the refusals.
  EXPECT_EQ(nuvel_cubism_check_moc_compatibility(runtime_, moc_.data(), moc_.size(), &version),
            BridgeStatusOk);
  EXPECT_EQ(version, 6u);
}

}  // namespace
}  // namespace nuvel::cubism::testing
