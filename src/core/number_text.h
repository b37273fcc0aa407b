// Numbers to text and text to numbers, in the exact forms the engine writes
// and accepts. Independent of the C locale; no white space is skipped by any
// parser (callers trim first where their grammar allows it).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quivra::core {

// Plain positional form, never an exponent: shortest round-trip digits filled
// with zeros as needed; a whole number has no decimal point ("1", "-0",
// 1e21 as "1" and 21 zeros, 1e-7 as "0.0000001"); "NaN", "inf", "-inf".
std::string format_f64_plain(double v);
std::string format_f32_plain(float v);

// JSON number form of the trace records: shortest digits; plain notation when
// the decimal exponent of the first significant digit lies in [-5, 15] (f64)
// or [-6, 12] (f32), with ".0" on an integral value ("1.0", "0.5",
// "0.000001"); outside it the first digit, "." and the other digits when there
// are any, then "e+" or "e-" and the exponent ("1e-7", "1.5e+13"). Zero is
// "0.0", negative zero "-0.0". Non-finite values give "null".
std::string format_f64_json(double v);
std::string format_f32_json(float v);

// Decimal floating-point text, the whole of `text`: an optional "+" or "-",
// then either "inf", "infinity" or "nan" in any letter case, or digits with an
// optional "." and fraction ("1.", ".5" and "1.5" are accepted, "." is not)
// followed by an optional exponent "e"/"E" with optional sign and at least one
// digit. Correctly rounded to the target type (f32 directly, not through f64);
// magnitudes beyond the largest finite value round to infinity, tiny ones to a
// denormal or a zero of the text's sign. Hex forms, "nan(...)", white space
// and anything else give none. "-nan" gives a NaN (its sign is not meaningful).
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// Decimal integers, the whole of `text`: an optional leading "+" (and "-" for
// the signed form, so "-0" is accepted there only) then one or more ASCII
// digits, leading zeros allowed, within range. Nothing else (white space, a
// lone or doubled sign, overflow) is accepted.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace quivra::core
