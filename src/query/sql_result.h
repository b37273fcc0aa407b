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
// row, and so does every column. An EXPLAIN answer has no rows and no columns,
// only the plan text in `explain`. (The retrieval counters and the facet
// counts of a retrieval SELECT join this record with the search pipeline's
// records.)
struct SelectRows {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  std::vector<ResultColumn> columns;
  std::optional<std::string> explain;
  friend bool operator==(const SelectRows&, const SelectRows&) = default;
};

// The answer of an analytics SELECT (and of SHOW TABLES): one key text per
// row (several key values joined by "|") and one value per value column.
// Invariants: `rows` has one entry per key, each with one value per entry of
// `value_columns`.
struct AnalyticsTable {
  std::vector<std::string> group_by;       // names of the key columns
  std::vector<std::string> keys;           // one per row
  std::vector<std::string> value_columns;  // names of the value columns
  std::vector<std::vector<double>> rows;   // rows x value_columns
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
