// Test fixtures that give every test a fresh, empty directory of its own under
// the test temporary directory ("<TempDir>/quivra_XXXXXX"), removed with its
// contents when the test ends. Concurrent test processes never share one.
//
//   class WalTest : public test_util::TempDirTest { ... };       // plain
//   class CrashTest
//       : public test_util::TempDirFixture<::testing::TestWithParam<bool>> {};
//
// A fixture that overrides SetUp or TearDown calls the base's first (SetUp)
// or last (TearDown).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/test_util.h"

namespace quivra::test_util {

template <typename Base = ::testing::Test>
class TempDirFixture : public Base {
 protected:
  void SetUp() override { dir_ = fresh_temp_dir("quivra"); }

  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
    EXPECT_FALSE(error) << "removing " << dir_ << ": " << error.message();
  }

  // `relative` below the directory.
  std::string path(std::string_view relative) const { return dir_ + "/" + std::string(relative); }

  std::string dir_;  // the directory; exists from SetUp until TearDown
};

using TempDirTest = TempDirFixture<>;

}  // namespace quivra::test_util
