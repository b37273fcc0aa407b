// Evaluation of SQL expressions on one row: column references, literals and
// the eighteen scalar functions (lower, upper, length, trim, substr, concat,
// coalesce, ifnull, nullif, abs, floor, ceil, round, mod, now, age, extract,
// date_trunc).
//
// Evaluation never fails: unknown functions, unknown date parts and units,
// numbers and timestamps that do not parse all give Null, which callers treat
// as a missing value. Arithmetic is defined for every input: conversions to
// integers saturate at the 64-bit bounds (NaN gives 0), the remainder of the
// smallest integer by -1 is 0, and `age` saturates.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/column_type.h"
#include "query/scalar_value.h"
#include "sql/select_statement.h"

namespace quivra::query {

// The value of `expr` on `row`. `types` types the row's metadata values;
// `now_ms` is the statement's current time, the same for every row.
//
// A column reference reads "text" and "score" from the row when it has them
// and "id" as the id's 64 bits taken as a signed Int; any other name, and
// "text" or "score" that the row lacks, is the metadata value under exactly
// that name (Null when absent), converted by its declared type: int to Int,
// float to Float, bool to Bool when the trimmed value parses; date and
// timestamp values that are plain integers (day and millisecond counts) to
// the texts "Y-MM-DD" and "Y-MM-DDThh:mm:ss[.mmm]"; everything else stays the
// raw Text.
//
// A call is evaluated with the argument counts of the parser's function table
// (sql::check_scalar_function_arity); a call with fewer arguments than its
// function needs gives Null.
ScalarValue eval_scalar_function(const sql::SqlExpr& expr, const ScalarRow& row,
                                 const ColumnTypeMap& types, int64_t now_ms);

// A metadata value as a column reference reads it: converted by the type
// `types` declares for `name` (int to Int, float to Float, bool to Bool when
// the value parses; date and timestamp day and millisecond counts to their
// texts), else the raw Text.
ScalarValue typed_metadata_value(const ColumnTypeMap& types, std::string_view name, std::string_view raw);

// The type by which a function's result is compared with a literal: Int for
// now, age, ceil, floor, length and extract; Float for abs, mod and round;
// none for every other name.
std::optional<core::ColumnType> scalar_function_result_type(std::string_view name);

}  // namespace quivra::query
