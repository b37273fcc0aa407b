// GoogleTest helpers for error values.
#pragma once

#include <gtest/gtest.h>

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
