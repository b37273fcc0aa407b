// The Arrow/Parquet error adapter: texts as Arrow words them, kinds by the
// status code or the exception, whatever form the call returns in.
#include "storage/arrow_status.h"

#include <gtest/gtest.h>

#include <arrow/result.h>
#include <arrow/status.h>
#include <parquet/exception.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/test_util.h"

namespace quivra::storage {
namespace {

TEST(ArrowStatus, KindFollowsTheStatusCode) {
  struct Case {
    arrow::Status status;
    core::StatusKind kind;
  };
  const Case cases[] = {
      {arrow::Status::KeyError("k"), core::StatusKind::NotFound},
      {arrow::Status::IOError("disk"), core::StatusKind::IoError},
      {arrow::Status::Invalid("bad"), core::StatusKind::Corruption},
      {arrow::Status::IndexError("i"), core::StatusKind::Corruption},
      {arrow::Status::SerializationError("s"), core::StatusKind::Corruption},
      {arrow::Status::TypeError("t"), core::StatusKind::InvalidArgument},
      {arrow::Status::NotImplemented("n"), core::StatusKind::InvalidArgument},
      {arrow::Status::CapacityError("c"), core::StatusKind::InvalidArgument},
      {arrow::Status::OutOfMemory("m"), core::StatusKind::Internal},
      {arrow::Status::UnknownError("u"), core::StatusKind::Internal},
      {arrow::Status::Cancelled("x"), core::StatusKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    const core::Status st = from_arrow(c.status);
    EXPECT_EQ(st.kind(), c.kind);
    EXPECT_EQ(st.message(), c.status.ToString());
    const core::Result<int> r = from_arrow(arrow::Result<int>(c.status));
    EXPECT_EQ(r.kind(), c.kind);
    EXPECT_EQ(r.message(), c.status.ToString());
  }
  EXPECT_OK(from_arrow(arrow::Status::OK()));
  EXPECT_EQ(kind_of_arrow(arrow::Status::OK()), core::StatusKind::Ok);
}

TEST(ArrowStatus, GuardKeepsTextsAndGivesKinds) {
  // Returned statuses and results.
  const core::Status returned = guard_arrow([] { return arrow::Status::IOError("short read"); });
  EXPECT_EQ(returned.message(), "IOError: short read");
  EXPECT_TRUE(returned.is_io_error());
  const core::Result<int> value = guard_arrow([] { return arrow::Result<int>(4); });
  EXPECT_EQ(*value, 4);
  EXPECT_TRUE(guard_arrow([]() -> core::Status { return core::Status::not_found("n"); }).is_not_found());

  // A Parquet exception that carries a status: that status's text and kind.
  const core::Status with_status = guard_arrow([]() -> arrow::Status {
    throw parquet::ParquetStatusException(arrow::Status::IOError("sink closed"));
  });
  EXPECT_EQ(with_status.message(), "IOError: sink closed");
  EXPECT_TRUE(with_status.is_io_error());
  // The decoder's complaint about a file.
  const core::Result<int> decoder = guard_arrow([]() -> arrow::Result<int> {
    parquet::ParquetException::EofException("column chunk");
  });
  EXPECT_EQ(decoder.message(), "Unexpected end of stream: column chunk");
  EXPECT_TRUE(decoder.is_corruption());
  const core::Status invalid_file = guard_arrow([] {
    throw parquet::ParquetInvalidOrCorruptedFileException("Parquet magic bytes not found in footer");
  });
  EXPECT_EQ(invalid_file.message(), "Invalid: Parquet magic bytes not found in footer");
  EXPECT_TRUE(invalid_file.is_corruption());

  // Anything else escaping the library.
  const core::Status other = guard_arrow([]() -> core::Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(other.message(), "boom");
  EXPECT_TRUE(other.is_internal());
  const core::Status memory = guard_arrow([] { throw std::bad_alloc(); });
  EXPECT_EQ(memory.message(), "memory allocation failed");
  EXPECT_TRUE(memory.is_internal());
}

// An error of ours that passes through Arrow (a write of the file system
// under the Parquet writer) comes back as it was, whether Arrow returns it
// or the writer throws it.
TEST(ArrowStatus, ACarriedErrorComesBackUnchanged) {
  const core::Status full = core::Status::not_found("/db/t/seg.tmp: gone");
  const arrow::Status carried = carry_through_arrow(full);
  EXPECT_EQ(carried.code(), arrow::StatusCode::IOError);
  EXPECT_EQ(from_arrow(carried), full);
  EXPECT_EQ(guard_arrow([&] { return carried; }), full);
  EXPECT_EQ(guard_arrow([&]() -> arrow::Status { throw parquet::ParquetStatusException(carried); }), full);
  EXPECT_TRUE(carry_through_arrow(core::OkStatus()).ok());
}

}  // namespace
}  // namespace quivra::storage
