// The records in which SQL execution answers: the outcome of a SELECT
// (`SelectOutcome`: rows with projected columns, an analytics table, or an
// error) and the answer of one `sql` call (`SqlOutput`). Every SELECT executor
// fills them, the statement dispatcher passes them on, and the Python binding
// copies them into its result objects.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "search/search_records.h"

namespace quivra::query {

// The values of one output column, one entry per row in row order.
struct ResultValues {
  struct UInt64 {
    std::vector<uint64_t> values;
    friend bool operator==(const UInt64&, const UInt64&) = default;
  };
  struct Float32 {
    std::vector<float> values;
    friend bool operator==(const Float32&, const Float32&) = default;
  };
  struct Text {
    std::vector<std::string> values;
    friend bool operator==(const Text&, const Text&) = default;
  };
  std::variant<UInt64, Float32, Text> node;
  friend bool operator==(const ResultValues&, const ResultValues&) = default;
};

struct ResultColumn {
  std::string name;  // the output column name
  ResultValues values;
  friend bool operator==(const ResultColumn&, const ResultColumn&) = default;
};

// The rows of a SELECT. Invariants: `ids` and `scores` have one entry per
// row, and so does every column. An EXPLAIN answer has no rows, columns or
// facets, only the plan text in `explain`; `stats` is all zero for EXPLAIN
// and table scans.
struct SelectRows {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  std::vector<ResultColumn> columns;
  std::vector<search::FacetCounts> facets;  // a retrieval SELECT with FACETS only
  std::optional<std::string> explain;
  search::RetrievalStats stats;
  friend bool operator==(const SelectRows&, const SelectRows&) = default;
};

// The answer of an analytics SELECT (and of SHOW TABLES): per row its key
// and one value per value column. A key is a list of parts, one per key
// column; `keys` holds the parts joined by "|" (the text HAVING compares),
// `key_parts` the parts themselves, so that two groups whose joined texts
// collide ("a|b" + "c" and "a" + "b|c") stay apart. Invariants: `keys`,
// `key_parts` and `rows` have one entry per row; each `rows` entry has one
// value per entry of `value_columns`.
struct AnalyticsTable {
  std::vector<std::string> group_by;                 // names of the key columns
  std::vector<std::string> keys;                     // one per row
  std::vector<std::vector<std::string>> key_parts;   // one per row
  std::vector<std::string> value_columns;            // names of the value columns
  std::vector<std::vector<double>> rows;             // rows x value_columns
  friend bool operator==(const AnalyticsTable&, const AnalyticsTable&) = default;
};

// The answer of a SELECT: rows, an analytics table, or an error text.
struct SelectOutcome {
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<SelectRows, AnalyticsTable, Error> node;
  friend bool operator==(const SelectOutcome&, const SelectOutcome&) = default;
};

// The Python exception an error of a `sql` call is raised as.
enum class SqlErrorKind : uint8_t { ValueError = 0, OSError = 1 };

// The answer of one `sql` call: a status or report text, the rows of a
// SELECT, an analytics table, or an error to raise.
struct SqlOutput {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Error {
    SqlErrorKind kind = SqlErrorKind::ValueError;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<Text, SelectRows, AnalyticsTable, Error> node;
  friend bool operator==(const SqlOutput&, const SqlOutput&) = default;
};

}  // namespace quivra::query
