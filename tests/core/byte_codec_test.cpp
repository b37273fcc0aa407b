#include "core/byte_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/test_util.h"

namespace quivra::core {
namespace {

using test_util::bytes_of;

TEST(ByteCodec, FixedWidthIsLittleEndian) {
  std::string out;
  put_u8(out, 0xAB);
  put_u16(out, 0x1234);
  put_u32(out, 0x89ABCDEFu);
  put_u64(out, 0x0102030405060708ull);
  put_f32(out, 1.0f);  // 0x3F800000
  EXPECT_EQ(out, bytes_of({0xAB, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                           0x01, 0x00, 0x00, 0x80, 0x3F}));

  EXPECT_EQ(get_u16(out, 1), 0x1234);
  EXPECT_EQ(get_u32(out, 3), 0x89ABCDEFu);
  EXPECT_EQ(get_f32(out, 15), 1.0f);
  // Unaligned reads of the raw pointer forms.
  EXPECT_EQ(load_le32(out.data() + 3), 0x89ABCDEFu);
  EXPECT_EQ(load_le64(out.data() + 7), 0x0102030405060708ull);
}

TEST(ByteCodec, SignedValuesRoundTripThroughTheirBits) {
  std::string out;
  put_le<int32_t>(out, -2);
  put_le<int64_t>(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out.substr(0, 4), bytes_of({0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(load_le<int32_t>(out.data()), -2);
  EXPECT_EQ(load_le<int64_t>(out.data() + 4), std::numeric_limits<int64_t>::min());
}

TEST(ByteCodec, Varints) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, bytes_of({0x00})},
      {127, bytes_of({0x7F})},
      {128, bytes_of({0x80, 0x01})},
      {300, bytes_of({0xAC, 0x02})},
      {UINT64_MAX, bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    std::string out;
    put_varint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // Read back from the middle of a longer buffer: the end bound, not the
    // buffer size, limits the read, and pos lands just past the varint.
    const std::string buffer = "x" + out + "tail";
    size_t pos = 1;
    uint64_t value = 0;
    ASSERT_OK(get_varint(buffer, pos, 1 + out.size(), value));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(pos, 1 + out.size());
  }
}

TEST(ByteCodec, DamagedVarintsAreErrors) {
  struct Case {
    std::string bytes;
    size_t end;
    const char* error;
  };
  const Case cases[] = {
      {"", 0, "varbyte: unexpected end"},
      {bytes_of({0x80}), 1, "varbyte: unexpected end"},
      // The continuation byte exists but lies beyond the given end.
      {bytes_of({0x80, 0x01}), 1, "varbyte: unexpected end"},
      {bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}), 10, "varbyte: overflow"},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    uint64_t value = 0;
    EXPECT_ERROR_TEXT(get_varint(c.bytes, pos, c.end, value), c.error);
  }
  // Of a tenth byte only bit 0 counts (as bit 63).
  const std::string tenth = bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F});
  size_t pos = 0;
  uint64_t value = 0;
  ASSERT_OK(get_varint(tenth, pos, tenth.size(), value));
  EXPECT_EQ(value, uint64_t{1} << 63);
}

}  // namespace
}  // namespace quivra::core
