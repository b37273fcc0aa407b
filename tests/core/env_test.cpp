/*
 * Tests for reading settings from environment variables: on/off switches, unsigned 32- and 64-bit
 * integers, doubles and raw strings, plus the wall-clock readers. ScopedEnv sets or unsets the
 * variable for a single case, so each case starts clean. The cases show that parsing is exact,
 * with no trimming, and that an unset, empty or malformed value reads as absent or off.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/test_util.h"

namespace quivra::core {
namespace {

using test_util::ScopedEnv;

constexpr const char* kVar = "QUIVRA_TEST_SETTING";

TEST(Env, SwitchesAreOneOrTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only "1" or "true" in any case turns a switch on. Surrounding spaces, "01", "yes", "on" and
  // leading bytes all read as off.
  const Case cases[] = {
      {"1", true},        {"true", true},   {"TRUE", true},   {"tRuE", true},  {std::nullopt, false},
      {"", false},        {"0", false},     {"yes", false},   {"on", false},   {" 1", false},
      {"true ", false},   {"01", false},    {"\xFFtrue", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_flag(kVar), c.on) << c.value.value_or("(unset)");
  }
}

TEST(Env, WholeNumberSettings) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
  };
  // Accepts plain digits with an optional '+' and leading zeros. Values above the type's maximum
  // read as absent, so 4294967296 fits in 64 bits but not 32, and 2^64 fits in neither. Signs,
  // spaces and exponents are refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"7", 7, 7},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"0", 0, 0},
      {"4294967296", 4294967296ull, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_u64(kVar), c.u64) << c.value.value_or("(unset)");
    EXPECT_EQ(env_u32(kVar), c.u32) << c.value.value_or("(unset)");
  }
}

TEST(Env, FloatSettings) {
  struct Case {
    std::optional<std::string> value;
    std::optional<double> want;
  };
  // Signed decimals parse, but a leading space or non-numeric text reads as absent.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"0.01", 0.01}, {"4", 4.0},           {"-1.5", -1.5},
      {"abc", std::nullopt},        {"", std::nullopt}, {" 0.5", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_f64(kVar), c.want) << c.value.value_or("(unset)");
  }
}

TEST(Env, RawValuesAndClocks) {
  {
    // The raw value comes back untrimmed, and once the scope ends the variable reads as unset
    // again.
    ScopedEnv env(kVar, " as typed ");
    EXPECT_EQ(env_var(kVar), " as typed ");
  }
  EXPECT_FALSE(env_var(kVar).has_value());
  ASSERT_OK_AND_ASSIGN(uint64_t ms, unix_time_millis());
  // The millisecond clock must exceed a fixed lower bound. Seconds are read afterwards, so they
  // cannot be less than the earlier milliseconds divided by 1000.
  EXPECT_GT(ms, 1'600'000'000'000ull);
  ASSERT_OK_AND_ASSIGN(uint64_t secs, unix_time_secs());
  EXPECT_GE(secs, ms / 1000);
}

}  // namespace
}  // namespace quivra::core
