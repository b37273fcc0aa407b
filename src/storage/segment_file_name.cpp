/*
 * Builds and parses segment file names; parsing accepts exactly the grammar that building
 * produces, plus an optional "+" and extra leading zeros.
 */
#include "storage/segment_file_name.h"

namespace quivra::storage {

std::string segment_file_name(uint32_t number) {
  std::string digits = std::to_string(number);
  // Pads to five digits, e.g. 42 gives "seg_00042.parquet"; longer numbers keep all their digits.
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return "seg_" + digits + ".parquet";
}

std::optional<uint32_t> parse_segment_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "seg_";
  constexpr std::string_view kSuffix = ".parquet";
  if (name.size() < kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Only one "+" is dropped, so "seg_+.parquet" and "seg_++1.parquet" are rejected.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value never overflows.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace quivra::storage
