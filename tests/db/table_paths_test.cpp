/*
 * Checks validate_table_name against a list of names it must accept and a list it must refuse,
 * comparing each refusal's whole message, which quotes the offending name between backticks and
 * then gives one reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

// One table of names: what is accepted, and the reason given for each name
// that is refused (every refusal names the name).
TEST(TableNames, AcceptedAndRefused) {
  // Exactly 255 bytes is still accepted, as are spaces, multibyte UTF-8 and dots inside a name.
  // Names that only resemble reserved ones ("catalog.json2", "a..b") pass, so reserved names match
  // whole names only.
  for (const std::string& ok :
       {std::string("docs"), std::string("a"), std::string("Docs.v2"), std::string("my table"),
        std::string("caf\xc3\xa9"), std::string("x_"), std::string(255, 'n'), std::string("catalog.json2"),
        std::string("a..b")}) {
    EXPECT_OK(validate_table_name(ok));
  }
  struct Case {
    std::string name, error;
  };
  const Case refused[] = {
      {"", "invalid table name ``: empty"},
      {std::string(256, 'n'), "invalid table name `" + std::string(256, 'n') + "`: longer than 255 bytes"},
      {"bad\xff", "invalid table name `bad\xef\xbf\xbd`: not valid UTF-8"},
      {"a/b", "invalid table name `a/b`: holds a path separator"},
      {"a\\b", "invalid table name `a\\b`: holds a path separator"},
      {std::string("nul\0x", 5), "invalid table name `nul\\x00x`: holds a control character"},
      {"tab\there", "invalid table name `tab\\x09here`: holds a control character"},
      {"del\x7f", "invalid table name `del\\x7f`: holds a control character"},
      {"c1\xc2\x85", "invalid table name `c1\xc2\x85`: holds a control character"},
      {".", "invalid table name `.`: reserved"},
      {"..", "invalid table name `..`: reserved"},
      {"catalog.json", "invalid table name `catalog.json`: reserved"},
      {"catalog.json.tmp", "invalid table name `catalog.json.tmp`: reserved"},
      {"_views", "invalid table name `_views`: starts with `_` or `.`"},
      {".hidden", "invalid table name `.hidden`: starts with `_` or `.`"},
  };
  // In the messages, single-byte control characters are echoed as \xNN escapes, while a multibyte
  // control sequence and the replacement for invalid UTF-8 appear as raw bytes.
  for (const Case& c : refused) EXPECT_ERROR_TEXT(validate_table_name(c.name), c.error);
}

}  // namespace
}  // namespace quivra::db
