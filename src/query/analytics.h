// Analytics SELECT: GROUP BY, the aggregates COUNT, SUM, AVG, MIN and MAX,
// and HAVING. Rows are folded one at a time into a table of groups
// (accumulate_analytics_row, the row step that the in-memory scan and the
// segment scans share), so memory holds one accumulator list per group, never
// the rows. The groups then become an AnalyticsTable: HAVING, order by key,
// OFFSET and LIMIT.
//
// A group key is a list of parts, one per GROUP BY entry ("_all" alone
// without GROUP BY). The parts are never joined to tell groups apart, so
// values holding "|" cannot merge two groups; the joined text ("a|b") is what
// HAVING compares and what orders the rows, ties broken by the parts.
//
// Thread-safety: a context belongs to one statement on one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/candidate.h"
#include "core/status.h"
#include "query/scalar_value.h"
#include "query/sql_result.h"
#include "sql/select_statement.h"

namespace quivra::query {

// The key of every row when there is no GROUP BY.
inline constexpr std::string_view kAllRowsKey = "_all";
// The key part of a missing value.
inline constexpr std::string_view kNullKeyPart = "_null";

// One aggregate call of the select list.
struct AggregateSpec {
  sql::AggregateFunc func = sql::AggregateFunc::Count;
  std::optional<sql::SqlExpr> arg;  // none for COUNT(*)
  std::optional<std::string> alias;
  friend bool operator==(const AggregateSpec&, const AggregateSpec&) = default;
};

// The aggregates of the select list, in order. Errors: "analytics SELECT
// requires at least one aggregate expression" (none), "analytics SELECT
// without GROUP BY supports only COUNT(*)" (SUM, AVG, MIN or MAX without
// GROUP BY; COUNT of a column passes).
core::Result<std::vector<AggregateSpec>> collect_aggregate_specs(const sql::SelectStatement& select);

// The output column of an aggregate: its alias; else "count" for COUNT (of
// anything); else "sum_", "avg_", "min_" or "max_" followed by the
// argument's SQL text ("value" without one).
std::string aggregate_output_name(const AggregateSpec& spec);

// The running state of one aggregate in one group.
struct Accumulator {
  sql::AggregateFunc func = sql::AggregateFunc::Count;
  uint64_t count = 0;      // Count: rows; Avg: values folded
  double value = 0.0;      // Sum and Avg: the sum; Min and Max: the current value
  bool has_value = false;  // Min and Max

  // Folds one value (not used by Count). Min and Max keep the smaller or
  // larger value, a NaN on either side giving the other side.
  void fold(double v) {
    switch (func) {
      case sql::AggregateFunc::Count:
        ++count;
        return;
      case sql::AggregateFunc::Sum:
        value += v;
        return;
      case sql::AggregateFunc::Avg:
        value += v;
        ++count;
        return;
      case sql::AggregateFunc::Min:
      case sql::AggregateFunc::Max:
        if (!has_value || std::isnan(value)) {
          value = v;  // a NaN stays only while it is the only value
        } else if (!std::isnan(v)) {
          value = func == sql::AggregateFunc::Min ? std::min(value, v) : std::max(value, v);
        }
        has_value = true;
        return;
    }
  }
  // The final value: the count, the sum, the mean (0 without values), the
  // minimum or maximum (0 without values).
  double finish() const;
};

// The groups of one statement: key parts to accumulators (one per aggregate,
// in aggregate order). An open-addressing table of group numbers over the
// groups' parts, probed with views, so a row whose group exists copies no
// text.
class GroupTable {
 public:
  GroupTable() = default;
  explicit GroupTable(std::vector<sql::AggregateFunc> funcs) : funcs_(std::move(funcs)) {}

  // The number of the group `parts` (0, 1, ... in order of creation); a new
  // group starts with fresh accumulators.
  size_t group_index(std::span<const std::string_view> parts);
  // The accumulators of group number `group`. The span stays valid until a
  // group is created.
  std::span<Accumulator> accumulators(size_t group) {
    return std::span<Accumulator>(accumulators_.data() + group * funcs_.size(), funcs_.size());
  }

  // The accumulators of the group `parts`; a new group starts with fresh
  // ones. The span stays valid until the next call.
  std::span<Accumulator> group(const std::vector<std::string>& parts);
  std::span<Accumulator> group(std::span<const std::string_view> parts) { return accumulators(group_index(parts)); }

  size_t size() const { return parts_.size(); }

  // fn(parts, accumulators) for every group, in order of creation.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (size_t g = 0; g < parts_.size(); ++g) {
      fn(parts_[g], std::span<const Accumulator>(accumulators_.data() + g * funcs_.size(), funcs_.size()));
    }
  }

 private:
  void grow();

  std::vector<sql::AggregateFunc> funcs_;
  std::vector<std::vector<std::string>> parts_;  // per group
  std::vector<uint64_t> hashes_;                 // per group, of its parts
  std::vector<uint32_t> slots_;                  // group number + 1, 0 when free; a power of two long
  std::vector<Accumulator> accumulators_;        // groups x aggregates
};

// How a number is read from a metadata text, by the declared type of its
// column (resolved once per statement).
enum class NumberRead : uint8_t {
  Text,   // undeclared, or a type read as text: the trimmed text as a float
  Int,    // the trimmed text as an integer, else as a float
  Float,  // the trimmed text as a float
  Typed,  // bool, date or timestamp: through the typed value
};

NumberRead number_read_for(const ColumnTypeMap& types, std::string_view column);

// The number an aggregate over the column `column` folds for its metadata
// text `raw`: the value eval_scalar_function gives for the column, read as
// a number (none: the row is skipped for the aggregate).
std::optional<double> metadata_number(NumberRead read, const ColumnTypeMap& types, std::string_view column,
                                      std::string_view raw);

// A statement whose GROUP BY entries are plain names and whose aggregates are
// COUNT or over a plain column, resolved once: its rows fold without
// evaluating expressions.
struct PlainFold {
  struct Key {
    bool id = false;   // the row id ("id" in any case), else the metadata text
    std::string name;
  };
  enum class Source : uint8_t { Count, Nothing, Id, Column };
  struct Aggregate {
    Source source = Source::Count;
    std::string column;
    NumberRead read = NumberRead::Text;
  };
  std::vector<Key> keys;  // none without GROUP BY
  std::vector<Aggregate> aggregates;
};

// Folds one row into `accumulators` (one per aggregate of `plan`).
// `column_number(i)` is the number the row holds for aggregate i's column
// (none: the row is skipped for that aggregate); it is called only for
// aggregates over a column.
template <typename ColumnNumber>
void fold_plain_aggregates(const PlainFold& plan, Accumulator* accumulators, uint64_t id,
                           ColumnNumber&& column_number) {
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    switch (plan.aggregates[i].source) {
      case PlainFold::Source::Count:
        ++accumulators[i].count;
        break;
      case PlainFold::Source::Nothing:
        break;
      case PlainFold::Source::Id:
        accumulators[i].fold(static_cast<double>(static_cast<int64_t>(id)));  // modulo 2^64, as an Int
        break;
      case PlainFold::Source::Column:
        if (const std::optional<double> v = column_number(i)) accumulators[i].fold(*v);
        break;
    }
  }
}

// The plain form of a statement's grouping and aggregates, or none when an
// entry needs an expression.
std::optional<PlainFold> plain_fold_of(const std::vector<std::string>& group_by,
                                       const std::vector<std::optional<sql::SqlExpr>>& group_by_exprs,
                                       const std::vector<AggregateSpec>& specs, const ColumnTypeMap& types);

// The decimal text of `id` in `buffer`.
std::string_view id_text(uint64_t id, std::array<char, 24>& buffer);

// The state a statement's segment scans keep from file to file (the texts
// met so far, coded, and what was worked out per distinct text); defined
// with the scans (analytics_scan.cpp).
struct SegmentScanState;

// Everything the row step needs, built once per statement by
// make_analytics_context.
struct AnalyticsRowContext {
  const core::IdSet* excluded = nullptr;  // deleted ids, skipped; null: none (set by the table's scan)
  std::optional<core::IdSet> candidates;  // when present, only these ids are folded
  std::optional<sql::SqlPredicate> where;
  ColumnTypeMap types;        // declared column types, for expressions
  ColumnTypeMap where_types;  // the same with "id" typed int, for the WHERE
  bool where_reads_id = false;
  std::vector<std::string> where_columns;  // the columns the WHERE reads, sorted, each once
  std::vector<std::string> group_by;
  std::vector<std::optional<sql::SqlExpr>> group_by_exprs;  // parallel to group_by
  std::vector<AggregateSpec> specs;
  int64_t now_ms = 0;
  std::optional<PlainFold> plain;  // set when the statement has the plain shape
  GroupTable groups;
  uint64_t visited = 0;  // rows handed to the row step, folded or not

  // Reused between rows.
  std::vector<std::string> key_scratch;
  std::vector<std::string_view> part_views;
  std::vector<std::array<char, 24>> id_texts;  // per GROUP BY entry
  MetadataMap where_row;
  std::shared_ptr<SegmentScanState> segment_state;  // for this context only (a copy starts afresh)
};

// The context of `select`. With `candidates` the WHERE is left out: the
// retrieval that chose the candidates applied it already.
AnalyticsRowContext make_analytics_context(const sql::SelectStatement& select, std::vector<AggregateSpec> specs,
                                           ColumnTypeMap types, int64_t now_ms,
                                           std::optional<core::IdSet> candidates);

// The row step, for one row (id and metadata):
//  1. counts the row as visited; skips it when its id is excluded, or not a
//     candidate when there are candidates;
//  2. skips it when the WHERE does not hold on the row that the metadata
//     filter of a SELECT sees: the metadata with "id" set to the id in
//     decimal, and "id" typed int;
//  3. builds the key: per GROUP BY entry the text of its expression's value
//     ("_null" for Null), or for a plain name the id in decimal ("id" in any
//     case) or the raw metadata text ("_null" when missing); expressions see
//     the id and the metadata, no text and no score;
//  4. folds the aggregates: COUNT counts the row whatever its argument; the
//     others evaluate theirs and fold its number (Int, Float, Bool as 1 or
//     0, Text trimmed and parsed as a float), skipping Null and text that is
//     no number.
// A statement of the plain shape (context.plain) takes steps 3 and 4 without
// evaluating expressions, folding the same numbers in the same order.
void accumulate_analytics_row(AnalyticsRowContext& context, uint64_t id, const MetadataMap& metadata);

namespace detail {
// The row step with every key part and argument evaluated as an expression,
// whatever the statement's shape: the reference the plain folds are checked
// against.
void accumulate_analytics_row_by_expressions(AnalyticsRowContext& context, uint64_t id, const MetadataMap& metadata);
}  // namespace detail

// The metadata keys the row step reads (WHERE columns, GROUP BY names and
// the columns of every expression), sorted, each once, without "id" (which
// the step takes from the row id). A scan need decode no other key.
std::vector<std::string> analytics_metadata_keys(const AnalyticsRowContext& context);

// The result table of the folded groups: one row per group with its final
// values; HAVING keeps the rows it holds for; rows sorted by joined key bytes
// (a prefix first), ties by the parts; then OFFSET rows dropped and at most
// LIMIT kept (LIMIT 0 keeps all). `group_by` holds the GROUP BY names, or
// "_all" without them.
AnalyticsTable finish_analytics(const AnalyticsRowContext& context, const sql::SelectStatement& select);

// Whether HAVING holds on a result row (key text and final values):
//  - Compare on an output column: its value against the literal read as a
//    float (0 when it does not read); = within the double epsilon, !=
//    outside it, the others as usual. On the first GROUP BY name: the key
//    text against the literal's bytes, = and != only. Otherwise false.
//  - In: the first GROUP BY name and a value equal to the key text.
//  - Like: the first GROUP BY name and like_match of the key text.
//  - Between: an output column within [low, high] (a bound that does not
//    read is open), inverted by NOT; otherwise false.
//  - FuncCompare: false. And, Or: as usual.
// Output column names are looked up first; of two aggregates with one name
// the later counts.
bool having_holds(const sql::SqlPredicate& having, const sql::SelectStatement& select,
                  const std::vector<std::string>& value_columns, std::string_view key,
                  std::span<const double> values);

// The statement whose retrieval picks the rows of an analytics SELECT with a
// retrieval clause: the select list is the column "id", with no GROUP BY and
// no HAVING, and with a non-empty sparse query its vector parts are dropped so
// that only the sparse retrieval runs; WHERE, JOIN, ORDER BY, LIMIT and OFFSET
// stay.
sql::SelectStatement analytics_retrieval_statement(const sql::SelectStatement& select);

// The table an analytics SELECT reads. Implemented over the table store by
// the caller.
class AnalyticsSource {
 public:
  virtual ~AnalyticsSource() = default;
  // The ids of the rows that a retrieval SELECT answers.
  virtual core::Result<std::vector<uint64_t>> retrieve_ids(const sql::SelectStatement& retrieval) = 0;
  // The table's declared column types (the table's in-memory corpus exists
  // afterwards).
  virtual ColumnTypeMap column_types() = 0;
  // The live row count.
  virtual core::Result<uint64_t> row_count() = 0;
  // Every live row through accumulate_analytics_row: the in-memory
  // documents, or the segment files when memory holds none; sets the
  // context's exclusion set to the deleted ids.
  virtual core::Status scan_rows(AnalyticsRowContext& context) = 0;
  // The rows of `ids` (each once, deleted ones left out) through
  // accumulate_analytics_row.
  virtual core::Status scan_candidate_rows(std::span<const uint64_t> ids, AnalyticsRowContext& context) = 0;
  // The statement's current time (the wall clock by default).
  virtual int64_t now_ms();
};

// The analytics SELECT over `source`: aggregates checked, the current time
// read once; with a retrieval clause the candidate rows are retrieved and
// only they are folded (fetched by id, not scanned); without GROUP BY, WHERE
// and candidates no row is read and every COUNT is the row count (one row
// "_all", also for an empty table); otherwise every live row is scanned.
// Errors of the source come back unchanged.
core::Result<AnalyticsTable> run_analytics_select(const sql::SelectStatement& select, AnalyticsSource& source);

}  // namespace quivra::query
