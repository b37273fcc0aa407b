// The digit search under the number formats of number_text.h, for the tests
// of this folder, which check it against the parsers over many values.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

namespace quivra::core::detail {

// The shortest decimal digits that read back as the same value: digits
// "d1d2...dn" (no leading or trailing zeros) and `point`, the decimal exponent
// of d1, so that |value| = d1.d2...dn x 10^point.
// REQUIRES: finite value. Zero gives digits "0" and point 0.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDigits shortest_digits_f64(double v);
ShortestDigits shortest_digits_f32(float v);

}  // namespace quivra::core::detail
