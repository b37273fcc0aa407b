/*
 * Tests the Status and Result<T> error types: propagation through the ASSIGN_OR_RETURN and
 * RETURN_IF_ERROR macros, message prefixing, conversion of thrown exceptions by
 * capture_exceptions, and the error kind each constructor assigns. The helpers half and quarter
 * form a small chain that stops at the first odd intermediate value, so quarter(6) fails on 3, not
 * on 6. The kind must survive prefixing, copying, moving, assignment and passage through Result
 * and both macros. Equality compares both kind and message.
 */
#include <stdexcept>

#include "common/test_util.h"
#include "core/status.h"

namespace quivra::core {
namespace {

// Returns an error for odd input and otherwise the halved value, which converts implicitly to
// Result<int>.
Result<int> half(int v) {
  if (v % 2 != 0) return Error("odd value " + std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  // For quarter(12), half gives 6 and then 3, so the result is 3. For quarter(6), the first step
  // succeeds, but the second sees 3 and its error is returned unchanged.
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Status check_even(int v) {
  // The halved value is discarded; only an error, if there is one, is forwarded.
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
  // Prefixing a success leaves it a success instead of producing an error with the prefix as its
  // message.
  EXPECT_TRUE(Status().with_prefix("x: ").is_ok());
  Status copy = Error("a");
  Status other = copy;
  EXPECT_EQ(other, copy);
  // with_prefix on a named status returns a new one; the next check shows copy still holds "a".
  EXPECT_EQ(copy.with_prefix("b ").message(), "b a");
  EXPECT_EQ(copy.message(), "a");
}

TEST(Status, ResultFromSuccessStatusIsAnError) {
  // A Result needs either a value or an error, so one built from a success status counts as an
  // error; a later test shows its kind is Internal.
  Result<int> r{Status()};
  EXPECT_TRUE(r.is_error());
}

TEST(Status, CaptureExceptionsTurnsThemIntoText) {
  auto r = capture_exceptions([]() -> Result<int> { throw std::runtime_error("boom"); });
  EXPECT_ERROR_TEXT(r, "boom");
  auto s = capture_exceptions([]() { throw std::bad_alloc(); });
  EXPECT_ERROR_TEXT(s, "memory allocation failed");
  auto v = capture_exceptions([] { return 7; });
  // A lambda returning a plain int is wrapped into Result<int>, which the static_assert checks at
  // compile time.
  static_assert(std::is_same_v<decltype(v), Result<int>>);
  EXPECT_EQ(*v, 7);
}

// Every way an error is made, with the kind it must carry.
TEST(Status, KindsAreSetWhereTheErrorIsMade) {
  struct Case {
    const char* name;
    Status status;
    StatusKind kind;
  };
  const Case cases[] = {
      {"success", Status(), StatusKind::Ok},
      {"ok()", Status::ok(), StatusKind::Ok},
      {"not_found", Status::not_found("m"), StatusKind::NotFound},
      {"corruption", Status::corruption("m"), StatusKind::Corruption},
      {"io_error", Status::io_error("m"), StatusKind::IoError},
      {"invalid_argument", Status::invalid_argument("m"), StatusKind::InvalidArgument},
      {"internal", Status::internal("m"), StatusKind::Internal},
      {"error(kind)", Status::error(StatusKind::Corruption, "m"), StatusKind::Corruption},
      {"error without a kind", Status::error("m"), StatusKind::Internal},
      {"Error()", Error("m"), StatusKind::Internal},
      {"Error(kind)", Error(StatusKind::NotFound, "m"), StatusKind::NotFound},
  };
  for (const Case& c : cases) {
    // Every case shares the message "m", so the case name labels any failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.kind(), c.kind);
    EXPECT_EQ(c.status.is_ok(), c.kind == StatusKind::Ok);
    EXPECT_EQ(c.status.is_not_found(), c.kind == StatusKind::NotFound);
    EXPECT_EQ(c.status.is_corruption(), c.kind == StatusKind::Corruption);
    EXPECT_EQ(c.status.is_io_error(), c.kind == StatusKind::IoError);
    EXPECT_EQ(c.status.is_invalid_argument(), c.kind == StatusKind::InvalidArgument);
    EXPECT_EQ(c.status.is_internal(), c.kind == StatusKind::Internal);
    // A success carries an empty message, while every error keeps its text "m".
    EXPECT_EQ(c.status.message(), c.kind == StatusKind::Ok ? "" : "m");
  }
}

TEST(Status, KindSurvivesPrefixesCopiesMovesAndResults) {
  for (const StatusKind kind : {StatusKind::NotFound, StatusKind::Corruption, StatusKind::IoError,
                                StatusKind::InvalidArgument, StatusKind::Internal}) {
    SCOPED_TRACE(std::string(status_kind_name(kind)));
    const Status original = Status::error(kind, "gone");

    const Status prefixed = original.with_prefix("reading x: ");
    EXPECT_EQ(prefixed.kind(), kind);
    EXPECT_EQ(prefixed.message(), "reading x: gone");
    Status moved_from = original;
    // Each prefix goes in front of the text so far, so "a: " ends up inside "b: ".
    const Status moved_prefix = std::move(moved_from).with_prefix("a: ").with_prefix("b: ");
    EXPECT_EQ(moved_prefix.kind(), kind);
    EXPECT_EQ(moved_prefix.message(), "b: a: gone");

    Status assigned = Status::error("other");
    assigned = original;
    EXPECT_EQ(assigned.kind(), kind);
    Status taken = std::move(assigned);
    EXPECT_EQ(taken.kind(), kind);

    // Through Result, RETURN_IF_ERROR and ASSIGN_OR_RETURN.
    const auto fail = [&]() -> Result<int> { return original; };
    Result<int> r = fail();
    EXPECT_EQ(r.kind(), kind);
    EXPECT_EQ(r.status().kind(), kind);
    EXPECT_EQ(r.is_not_found(), kind == StatusKind::NotFound);
    EXPECT_EQ(r.is_corruption(), kind == StatusKind::Corruption);
    EXPECT_EQ(r.is_io_error(), kind == StatusKind::IoError);
    EXPECT_EQ(r.is_invalid_argument(), kind == StatusKind::InvalidArgument);
    EXPECT_EQ(r.is_internal(), kind == StatusKind::Internal);
    const Result<int> prefixed_result = fail().with_prefix("p: ");
    EXPECT_EQ(prefixed_result.kind(), kind);
    EXPECT_EQ(prefixed_result.message(), "p: gone");
    const auto forward = [&]() -> Result<std::string> {
      ASSIGN_OR_RETURN(int v, fail());
      return std::to_string(v);
    };
    EXPECT_EQ(forward().kind(), kind);
    const auto check = [&]() -> Status {
      RETURN_IF_ERROR(fail());
      return OkStatus();
    };
    EXPECT_EQ(check().kind(), kind);
    // Moving the status out of the Result keeps the kind as well.
    EXPECT_EQ(std::move(r).status().kind(), kind);
  }
  const Result<int> value = 3;
  EXPECT_EQ(value.kind(), StatusKind::Ok);
  EXPECT_FALSE(value.is_not_found());
  EXPECT_EQ(Result<int>{Status()}.kind(), StatusKind::Internal);  // a success status is no value
}

TEST(Status, EqualityComparesKindAndText) {
  EXPECT_EQ(Status(), Status::ok());
  EXPECT_EQ(Status::not_found("x"), Status::not_found("x"));
  EXPECT_NE(Status::not_found("x"), Status::io_error("x"));
  EXPECT_NE(Status::not_found("x"), Status::not_found("y"));
  // An Internal error with empty text still differs from success, so equality also depends on the
  // kind, not only the message.
  EXPECT_NE(Status::internal(""), Status());
  // Prefixing yields the same status as building the prefixed text directly with the same kind.
  EXPECT_EQ(Status::corruption("x").with_prefix("p: "), Status::corruption("p: x"));
}

TEST(Status, KindNames) {
  EXPECT_EQ(status_kind_name(StatusKind::Ok), "ok");
  EXPECT_EQ(status_kind_name(StatusKind::NotFound), "not found");
  EXPECT_EQ(status_kind_name(StatusKind::Corruption), "corruption");
  EXPECT_EQ(status_kind_name(StatusKind::IoError), "I/O error");
  EXPECT_EQ(status_kind_name(StatusKind::InvalidArgument), "invalid argument");
  EXPECT_EQ(status_kind_name(StatusKind::Internal), "internal");
}

TEST(Status, CapturedExceptionsAreInternal) {
  EXPECT_TRUE(capture_exceptions([]() -> Result<int> { throw std::runtime_error("boom"); }).is_internal());
  EXPECT_TRUE(capture_exceptions([] { throw std::bad_alloc(); }).is_internal());
  // Even a thrown value that is not an exception, such as the int 7, becomes an Internal status.
  EXPECT_TRUE(capture_exceptions([]() -> Status { throw 7; }).is_internal());
  // An error returned (not thrown) keeps its own kind.
  EXPECT_TRUE(capture_exceptions([] { return Status::not_found("n"); }).is_not_found());
}

}  // namespace
}  // namespace quivra::core
