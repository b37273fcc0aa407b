// Filtered table scans through the SQL SELECT executor (execute_select) over
// a segment-only table of 1,000,000 generated rows in four segment files,
// with year (int) and city (text) as typed columns and four more fields in
// the metadata JSON column, plus about 60 bytes of text per row.
//  - query 0: WHERE year >= 2010 LIMIT 100 (40% of the rows match: the walk
//    stops after a few hundred rows);
//  - query 1: WHERE city = 'city7' LIMIT 100 (0.5% match: about 20,000 rows
//    walked);
//  - query 2: WHERE city = 'nowhere' LIMIT 20 (no match: every row walked);
//  - query 3: WHERE year >= 2010 ORDER BY price DESC LIMIT 10 (every row
//    filtered, the matches ordered by an untyped key);
//  - query 4: a paged SELECT of query 1 without LIMIT, 100 rows per page,
//    read to the end (every row walked once for all pages).
// Counters: rows_per_second (table rows divided by the wall time of one
// statement: for queries 2 to 4 the rows the statement actually walked),
// rows returned, and the peak resident memory during the timed runs.
//
// The table goes to $QUIVRA_BENCH_DIR/table_scan or the system temporary
// directory; it is written on first use and reused by later runs.
#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "query/engine_select.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"
#include "storage/segment_document.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_settings.h"

namespace quivra::query {
namespace {

namespace fs = std::filesystem;

using quivra::bench::bench_dir;
using quivra::bench::proc_status_bytes;
using quivra::bench::report_memory;
using quivra::bench::reset_peak_rss;
using quivra::bench::TextMaker;

constexpr uint32_t kSegments = 4;
constexpr uint64_t kRowsPerSegment = 250'000;
constexpr uint64_t kRows = kSegments * kRowsPerSegment;
constexpr const char* kTable = "scan";

// The database with the table, written once.
db::EngineDatabase& database() {
  static std::optional<db::EngineDatabase> db;
  if (db) return *db;
  const std::string root = (bench_dir() / "table_scan").string();
  auto opened = db::open_engine_database(root, false);
  if (opened.is_error()) std::abort();
  db.emplace(std::move(opened).value());
  if (db::table_row_count(*db, kTable).value_or(0) == kRows) return *db;

  fs::remove_all(fs::path(root) / kTable);
  const std::vector<storage::TypedColumn> typed = {{"year", {core::ColumnType::Int, std::nullopt}},
                                                   {"city", {core::ColumnType::Text, std::nullopt}}};
  if (db::set_table_column_types(db::Table(root, kTable, db->fs()), typed).is_error()) std::abort();
  TextMaker maker(11);
  for (uint32_t s = 0; s < kSegments; ++s) {
    std::vector<storage::SegmentDocument> docs;
    docs.reserve(kRowsPerSegment);
    for (uint64_t i = 0; i < kRowsPerSegment; ++i) {
      storage::SegmentDocument d;
      d.id = s * kRowsPerSegment + i;
      d.text = maker.text(60);
      d.metadata = maker.listing_metadata();
      docs.push_back(std::move(d));
    }
    if (db::flush_batch(db::Table(root, kTable, db->fs()), docs, docs.front().id, runtime::IngestFlushOptions{})
            .is_error()) {
      std::abort();
    }
  }
  if (db::mark_table_segment_only(db::Table(root, kTable, db->fs())).is_error()) std::abort();
  return *db;
}

sql::SelectStatement statement(int64_t query) {
  const char* texts[] = {
      "SELECT id, city FROM scan WHERE year >= 2010 LIMIT 100",
      "SELECT id, city FROM scan WHERE city = 'city7' LIMIT 100",
      "SELECT id, city FROM scan WHERE city = 'nowhere' LIMIT 20",
      "SELECT id, price FROM scan WHERE year >= 2010 ORDER BY price DESC LIMIT 10",
      "SELECT id, city FROM scan WHERE city = 'city7'",
  };
  auto parsed = sql::parse_statements(texts[query]);
  if (parsed.is_error()) std::abort();
  return std::get<sql::Select>(parsed->front()).select;
}

// Argument: query (0 to 4).
void BM_FilteredTableScan(benchmark::State& state) {
  db::EngineDatabase& db = database();
  const int64_t query = state.range(0);
  const sql::SelectStatement select = statement(query);
  reset_peak_rss();
  const double rss_at_start = proc_status_bytes("VmRSS");
  uint64_t returned = 0;
  for (auto _ : state) {
    returned = 0;
    if (query == 4) {
      SelectStream stream(db, select, 100);
      while (!stream.finished()) {
        SelectOutcome page = stream.next_page();
        const auto* rows = std::get_if<SelectRows>(&page.node);
        if (rows == nullptr) {
          state.SkipWithError("page failed");
          return;
        }
        returned += rows->ids.size();
      }
    } else {
      SelectOutcome out = execute_select(db, select);
      const auto* rows = std::get_if<SelectRows>(&out.node);
      if (rows == nullptr) {
        const auto* error = std::get_if<SelectOutcome::Error>(&out.node);
        state.SkipWithError(error != nullptr ? error->message.c_str() : "not rows");
        return;
      }
      returned = rows->ids.size();
      benchmark::DoNotOptimize(rows->columns.data());
    }
  }
  if (query >= 2) {
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
  }
  state.counters["rows_returned"] = static_cast<double>(returned);
  report_memory(state, rss_at_start);
}
BENCHMARK(BM_FilteredTableScan)
    ->ArgNames({"query"})
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
}  // namespace quivra::query

BENCHMARK_MAIN();
