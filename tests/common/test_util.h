// GoogleTest helpers for error values, files and directories, and
// environment variables.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/status.h"

#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& quivra_test_st_ = (expr);                                      \
    ASSERT_TRUE(quivra_test_st_.is_ok()) << quivra_test_st_.message();    \
  } while (false)

#define EXPECT_OK(expr)                                                   \
  do {                                                                    \
    auto&& quivra_test_st_ = (expr);                                      \
    EXPECT_TRUE(quivra_test_st_.is_ok()) << quivra_test_st_.message();    \
  } while (false)

// ASSERT_OK_AND_ASSIGN(auto x, f()): fails the test on an error, else binds x.
#define ASSERT_OK_AND_ASSIGN(lhs, rexpr) \
  ASSERT_OK_AND_ASSIGN_IMPL(QUIVRA_CONCAT(quivra_test_res_, __LINE__), lhs, rexpr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, rexpr)          \
  auto tmp = (rexpr);                                       \
  ASSERT_TRUE(tmp.is_ok()) << tmp.message();                \
  lhs = std::move(tmp).value()

// Asserts that `expr` failed with exactly the message `text`.
#define EXPECT_ERROR_TEXT(expr, text)                                     \
  do {                                                                    \
    auto&& quivra_test_st_ = (expr);                                      \
    EXPECT_TRUE(quivra_test_st_.is_error());                              \
    EXPECT_EQ(quivra_test_st_.message(), (text));                         \
  } while (false)

// Asserts that `expr` failed with the kind `want_kind` (a core::StatusKind)
// and exactly the message `text`.
#define EXPECT_ERROR_KIND(expr, want_kind, text)                          \
  do {                                                                    \
    auto&& quivra_test_st_ = (expr);                                      \
    EXPECT_TRUE(quivra_test_st_.is_error());                              \
    EXPECT_EQ(::quivra::core::status_kind_name(quivra_test_st_.kind()),   \
              ::quivra::core::status_kind_name(want_kind));               \
    EXPECT_EQ(quivra_test_st_.message(), (text));                         \
  } while (false)

namespace quivra::test_util {

// Sets or unsets environment variables for the life of the object; the
// previous values come back afterwards, in reverse order of the changes.
// Not thread-safe (setenv is not): use on the test's thread.
class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for none.
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    save(name);
    if (value.has_value()) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Unsets every variable of `cleared`, then sets those of `set`.
  ScopedEnv(const std::vector<std::string>& cleared, const std::map<std::string, std::string>& set) {
    for (const std::string& name : cleared) {
      save(name);
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : set) {
      save(name);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole file as bytes (empty when it cannot be read).
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` as the whole file, creating its directory first.
inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A new, empty directory of its own under the test temporary directory
// ("<prefix>_XXXXXX"), so that concurrent test processes never share files.
// It is removed with its contents when the test process exits.
inline std::string fresh_temp_dir(const std::string& prefix) {
  struct Cleanup {
    std::vector<std::string> dirs;
    ~Cleanup() {
      std::error_code ignored;
      for (const std::string& d : dirs) std::filesystem::remove_all(d, ignored);
    }
  };
  static Cleanup cleanup;
  std::string tmpl = ::testing::TempDir() + prefix + "_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    return tmpl;
  }
  cleanup.dirs.push_back(tmpl);
  return tmpl;
}

// Bytes from a list of values 0..255, for golden files.
inline std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace quivra::test_util
