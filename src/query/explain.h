// EXPLAIN: the one-line plan of a SELECT, rendered without running it. The
// plan kinds, chosen in this order: MaterializedViewScan (the FROM name is a
// materialized view), TrivialCountScan or AggregateScan (an analytics
// SELECT), RetrievalScan (SPARSE or VECTOR SEARCH), TableScan.
//
// The database is reached only through ExplainProbes, so the plan text is a
// pure function of the statement and the probes' answers.
//
// Thread-safety: pure functions (the probes are called on the caller's
// thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "runtime/dense_route.h"
#include "sql/select_statement.h"

namespace quivra::query {

// What a plan line reads from the database. Only the view read and the row
// count can fail the plan; the other probes fall back to fixed values when
// they fail, and none but has_directory, materialized_view_exists,
// table_row_count and dense_route is asked for a database without a
// directory.
class ExplainProbes {
 public:
  virtual ~ExplainProbes() = default;
  // Whether the database lives in a directory (not only in memory).
  virtual bool has_directory() = 0;
  // Whether a materialized view of this name exists (with a directory).
  virtual bool materialized_view_exists(const std::string& name) = 0;
  // The number of ids stored in the view's file.
  virtual core::Result<uint64_t> materialized_view_row_count(const std::string& name) = 0;
  // The table's live row count.
  virtual core::Result<uint64_t> table_row_count(const std::string& table) = 0;
  virtual bool table_has_diskann_index(const std::string& table) = 0;
  virtual core::Result<bool> table_has_segment_bm25(const std::string& table) = 0;
  virtual core::Result<bool> table_has_sharded_hnsw(const std::string& table) = 0;
  // The search partitions listed by the table's manifest (at least 4).
  virtual core::Result<uint32_t> manifest_partition_count(const std::string& table) = 0;
  virtual core::Result<uint32_t> manifest_segment_workers(const std::string& table) = 0;
  // The index kinds whose files exist, sorted.
  virtual core::Result<std::vector<std::string>> list_index_kinds_on_disk(const std::string& table) = 0;
  // The dense route a search of the table would take for a dense query of
  // `query_dim` floats (0: the table's vector dimension), the "diskann"
  // graph first when `diskann` (search::plan_dense_route). None by default.
  virtual runtime::DenseRoute dense_route(const std::string& table, bool diskann, size_t query_dim) {
    (void)table;
    (void)diskann;
    (void)query_dim;
    return {};
  }
};

// The plan line of `select` (WITH already expanded). A RetrievalScan with a
// dense part (VECTOR SEARCH or a vector) ends, after its other fields, with
// " dense_route={} graph_walks={} scanned_rows={}": the route the probes'
// dense_route names (runtime::dense_route_name), its graph walks and the
// rows it scans exactly. Errors: the view read of a MaterializedViewScan and
// the row count of a TrivialCountScan.
core::Result<std::string> explain_select(ExplainProbes& probes, const sql::SelectStatement& select);

// A text in the structure rendering of plan lines: between double quotes; a
// double quote or backslash gets a backslash in front; tab, carriage return,
// line feed and NUL become \t, \r, \n and \0; any other character of the
// categories Cc, Cf, Zl, Zp, Co and Cn becomes \u{hex} (lower-case hex
// digits, no padding). Ill-formed UTF-8 shows as U+FFFD.
std::string quote_structure_text(std::string_view text);

// The structure rendering of an ORDER BY:
// OrderBy { column: "year", descending: true, key: None }, the key as
// Some(Func { name: "lower", args: [Column("title")] }).
std::string render_order_by_structure(const sql::OrderBy& order_by);

}  // namespace quivra::query
