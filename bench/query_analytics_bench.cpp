// Analytics over segment files: GROUP BY with COUNT and AVG over 1,000,000
// generated rows in four segment files, through the projected segment scan
// and the row step of the analytics SELECT (scan_segment_for_analytics,
// accumulate_analytics_row, finish_analytics).
//  - layout 0 (plain): every field in the metadata JSON column;
//  - layout 1 (typed): year int, price float and city text as typed columns,
//    the other fields in the metadata JSON column.
//  - query 0: SELECT city, COUNT(*), AVG(price) ... GROUP BY city (a text key);
//    query 1: SELECT year, COUNT(*), AVG(price) ... GROUP BY year (a numeric
//    key); query 2: query 0 with WHERE year >= 2010.
// Every row carries about 120 bytes of text and four more metadata fields
// that the statements do not read.
// BM_GroupByMemoryRows folds the rows of one segment (250,000) held in
// memory, as the table store hands in-memory documents to the row step.
// BM_GroupByMemoryColumns folds the same rows held in a document table,
// metadata by column. BM_GroupByStatement runs the same statements through execute_select over a
// segment-only table of the same rows, flushed through the table store.
// Counters: rows_per_second (rows folded per second of wall time), groups,
// and the peak resident memory during the timed runs, absolute and above the
// resident size when they started.
//
// Files go to $QUIVRA_BENCH_DIR or the system temporary directory; they are
// written on first use and reused by later runs.
#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "query/analytics_scan.h"
#include "query/engine_select.h"
#include "sql/statement_parser.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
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

const std::vector<storage::TypedColumn>& typed_columns(bool typed) {
  static const std::vector<storage::TypedColumn> none;
  static const std::vector<storage::TypedColumn> columns = {{"year", {core::ColumnType::Int, std::nullopt}},
                                                            {"price", {core::ColumnType::Float, std::nullopt}},
                                                            {"city", {core::ColumnType::Text, std::nullopt}}};
  return typed ? columns : none;
}

// The rows of segment `s` (0-based), ids from s * kRowsPerSegment + 1.
std::vector<storage::SegmentDocument> generated_rows(uint32_t s, TextMaker& maker) {
  std::vector<storage::SegmentDocument> docs;
  docs.reserve(kRowsPerSegment);
  for (uint64_t i = 0; i < kRowsPerSegment; ++i) {
    storage::SegmentDocument d;
    d.id = s * kRowsPerSegment + i + 1;
    d.text = maker.text(120);
    d.metadata = maker.listing_metadata();
    d.metadata["note"] = maker.text(40);
    docs.push_back(std::move(d));
  }
  return docs;
}

// The segment files of a layout, written once.
const std::vector<std::string>& segments(bool typed) {
  static std::vector<std::string> cached[2];
  std::vector<std::string>& paths = cached[typed ? 1 : 0];
  if (!paths.empty()) return paths;
  const fs::path dir = bench_dir() / (typed ? "analytics_typed" : "analytics_plain");
  TextMaker maker(7);
  for (uint32_t s = 0; s < kSegments; ++s) {
    const std::string path = (dir / storage::segment_file_name(s + 1)).string();
    paths.push_back(path);
    if (fs::exists(path)) {
      auto rows = storage::read_segment_row_count(path);
      if (rows.is_ok() && *rows == kRowsPerSegment) continue;
    }
    const std::vector<storage::SegmentDocument> docs = generated_rows(s, maker);
    if (storage::write_segment_file(path, docs, core::CompressionConfig{true, 0}, typed_columns(typed)).is_error()) {
      std::abort();
    }
  }
  return paths;
}

sql::SelectStatement statement(int64_t query) {
  const char* texts[] = {
      "SELECT city, COUNT(*), AVG(price) FROM t GROUP BY city LIMIT 0",
      "SELECT year, COUNT(*), AVG(price) FROM t GROUP BY year LIMIT 0",
      "SELECT city, COUNT(*), AVG(price) FROM t WHERE year >= 2010 GROUP BY city LIMIT 0",
  };
  auto parsed = sql::parse_statements(texts[query]);
  if (parsed.is_error()) std::abort();
  return std::get<sql::Select>(parsed->front()).select;
}

// The counters every GROUP BY benchmark reports.
void report_groups(benchmark::State& state, double rows, size_t groups) {
  state.counters["rows_per_second"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
  state.counters["groups"] = static_cast<double>(groups);
}

// Both layouts (0 plain, 1 typed) by the three queries, in wall time.
void layouts_by_queries(benchmark::internal::Benchmark* b) {
  b->ArgNames({"typed", "query"})
      ->ArgsProduct({{0, 1}, {0, 1, 2}})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2);
}

// Arguments: layout (0 plain, 1 typed); query (0, 1, 2).
void BM_GroupBySegments(benchmark::State& state) {
  const bool typed = state.range(0) == 1;
  const std::vector<std::string>& paths = segments(typed);
  const sql::SelectStatement select = statement(state.range(1));
  const ColumnTypeMap types = typed ? ColumnTypeMap{{"year", core::ColumnType::Int}, {"price", core::ColumnType::Float}}
                                    : ColumnTypeMap{};
  reset_peak_rss();
  const double rss_at_start = proc_status_bytes("VmRSS");
  uint64_t rows = 0;
  size_t groups = 0;
  for (auto _ : state) {
    auto specs = collect_aggregate_specs(select);
    if (specs.is_error()) std::abort();
    AnalyticsRowContext context = make_analytics_context(select, std::move(specs).value(), types, 0, std::nullopt);
    for (const std::string& path : paths) {
      const core::Status st = scan_segment_for_analytics(path, typed_columns(typed), context);
      if (st.is_error()) {
        state.SkipWithError(st.message().c_str());
        return;
      }
    }
    const AnalyticsTable table = finish_analytics(context, select);
    benchmark::DoNotOptimize(table.rows.data());
    rows += context.visited;
    groups = table.keys.size();
  }
  report_groups(state, static_cast<double>(rows), groups);
  report_memory(state, rss_at_start);
}
BENCHMARK(BM_GroupBySegments)->Apply(layouts_by_queries);

// The rows of the first segment held in memory, each (id, metadata) handed
// to accumulate_analytics_row as the table store hands its in-memory
// documents. Arguments: query (0, 1, 2); the columns are untyped, as in
// memory every value is the text it was ingested with.
void BM_GroupByMemoryRows(benchmark::State& state) {
  static const std::vector<std::pair<uint64_t, MetadataMap>> rows_in_memory = [] {
    TextMaker maker(7);
    std::vector<std::pair<uint64_t, MetadataMap>> out;
    for (storage::SegmentDocument& d : generated_rows(0, maker)) {
      out.emplace_back(d.id, MetadataMap(d.metadata.begin(), d.metadata.end()));
    }
    return out;
  }();
  const sql::SelectStatement select = statement(state.range(0));
  uint64_t rows = 0;
  size_t groups = 0;
  for (auto _ : state) {
    auto specs = collect_aggregate_specs(select);
    if (specs.is_error()) std::abort();
    AnalyticsRowContext context = make_analytics_context(select, std::move(specs).value(), {}, 0, std::nullopt);
    for (const auto& [id, metadata] : rows_in_memory) accumulate_analytics_row(context, id, metadata);
    const AnalyticsTable table = finish_analytics(context, select);
    benchmark::DoNotOptimize(table.rows.data());
    rows += context.visited;
    groups = table.keys.size();
  }
  report_groups(state, static_cast<double>(rows), groups);
}
BENCHMARK(BM_GroupByMemoryRows)->ArgNames({"query"})->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same rows held as a corpus holds them (a document table, metadata by
// column) and folded through scan_documents_for_analytics, as the analytics
// SELECT of a table read from memory runs. Arguments: query (0, 1, 2).
void BM_GroupByMemoryColumns(benchmark::State& state) {
  static const runtime::DocumentTable table = [] {
    TextMaker maker(7);
    runtime::DocumentTable out;
    for (storage::SegmentDocument& d : generated_rows(0, maker)) {
      out.insert_or_assign(d.id, runtime::CorpusDocument{}, MetadataMap(d.metadata.begin(), d.metadata.end()));
    }
    return out;
  }();
  const sql::SelectStatement select = statement(state.range(0));
  uint64_t rows = 0;
  size_t groups = 0;
  for (auto _ : state) {
    auto specs = collect_aggregate_specs(select);
    if (specs.is_error()) std::abort();
    AnalyticsRowContext context = make_analytics_context(select, std::move(specs).value(), {}, 0, std::nullopt);
    scan_documents_for_analytics(table, context);
    const AnalyticsTable result = finish_analytics(context, select);
    benchmark::DoNotOptimize(result.rows.data());
    rows += context.visited;
    groups = result.keys.size();
  }
  report_groups(state, static_cast<double>(rows), groups);
}
BENCHMARK(BM_GroupByMemoryColumns)->ArgNames({"query"})->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2);

// A database holding the rows as the segment-only table "t", typed or plain,
// written once through the table store's flush.
db::EngineDatabase& database(bool typed) {
  static std::optional<db::EngineDatabase> cached[2];
  std::optional<db::EngineDatabase>& db = cached[typed ? 1 : 0];
  if (db) return *db;
  const std::string root = (bench_dir() / (typed ? "analytics_db_typed" : "analytics_db_plain")).string();
  auto opened = db::open_engine_database(root, false);
  if (opened.is_error()) std::abort();
  db.emplace(std::move(opened).value());
  if (db::table_row_count(*db, "t").value_or(0) == kRows) return *db;
  fs::remove_all(fs::path(root) / "t");
  if (typed && db::set_table_column_types(db::Table(root, "t", db->fs()), typed_columns(true)).is_error()) std::abort();
  TextMaker maker(7);
  for (uint32_t s = 0; s < kSegments; ++s) {
    const std::vector<storage::SegmentDocument> docs = generated_rows(s, maker);
    if (db::flush_batch(db::Table(root, "t", db->fs()), docs, docs.front().id, runtime::IngestFlushOptions{})
            .is_error()) {
      std::abort();
    }
  }
  if (db::mark_table_segment_only(db::Table(root, "t", db->fs())).is_error()) std::abort();
  return *db;
}

// The same statements through the SELECT executor over the table store:
// manifest, deleted ids, column types and the scan as a SQL call runs them.
// Arguments: layout (0 plain, 1 typed); query (0, 1, 2).
void BM_GroupByStatement(benchmark::State& state) {
  const bool typed = state.range(0) == 1;
  db::EngineDatabase& db = database(typed);
  const sql::SelectStatement select = statement(state.range(1));
  reset_peak_rss();
  const double rss_at_start = proc_status_bytes("VmRSS");
  size_t groups = 0;
  for (auto _ : state) {
    SelectOutcome out = execute_select(db, select);
    const auto* table = std::get_if<AnalyticsTable>(&out.node);
    if (table == nullptr) {
      const auto* error = std::get_if<SelectOutcome::Error>(&out.node);
      state.SkipWithError(error != nullptr ? error->message.c_str() : "not a table");
      return;
    }
    benchmark::DoNotOptimize(table->rows.data());
    groups = table->keys.size();
  }
  report_groups(state, static_cast<double>(kRows) * static_cast<double>(state.iterations()), groups);
  report_memory(state, rss_at_start);
}
BENCHMARK(BM_GroupByStatement)->Apply(layouts_by_queries);

}  // namespace
}  // namespace quivra::query

BENCHMARK_MAIN();
