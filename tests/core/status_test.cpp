#include <stdexcept>

#include "common/test_util.h"
#include "core/status.h"

namespace quivra::core {
namespace {

Result<int> half(int v) {
  if (v % 2 != 0) return Error("odd value " + std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Status check_even(int v) {
  RETURN_IF_ERROR(half(v));
  return OkStatus();
}

TEST(Status, PropagatesFirstErrorWithPrefix) {
  EXPECT_EQ(*quarter(12), 3);
  auto r = quarter(6);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.message(), "odd value 3");
  EXPECT_EQ(std::move(r).with_prefix("quarter: ").message(), "quarter: odd value 3");
  EXPECT_OK(check_even(4));
  EXPECT_ERROR_TEXT(check_even(5), "odd value 5");
  EXPECT_TRUE(Status().with_prefix("x: ").is_ok());
  Status copy = Error("a");
  Status other = copy;
  EXPECT_EQ(other, copy);
  EXPECT_EQ(copy.with_prefix("b ").message(), "b a");
  EXPECT_EQ(copy.message(), "a");
}

TEST(Status, ResultFromSuccessStatusIsAnError) {
  Result<int> r{Status()};
  EXPECT_TRUE(r.is_error());
}

TEST(Status, CaptureExceptionsTurnsThemIntoText) {
  auto r = capture_exceptions([]() -> Result<int> { throw std::runtime_error("boom"); });
  EXPECT_ERROR_TEXT(r, "boom");
  auto s = capture_exceptions([]() { throw std::bad_alloc(); });
  EXPECT_ERROR_TEXT(s, "memory allocation failed");
  auto v = capture_exceptions([] { return 7; });
  static_assert(std::is_same_v<decltype(v), Result<int>>);
  EXPECT_EQ(*v, 7);
}

}  // namespace
}  // namespace quivra::core
