// The docstrings of the Database and Table methods. Each begins with the
// method's text signature, which the argument parser reads (arguments.h), so
// `__text_signature__`, the accepted arguments and the error messages come
// from one place.
#pragma once

#include "python/object.h"

namespace quivra::python {

// ---- Database -------------------------------------------------------------------
inline constexpr MethodText kDatabaseNewText{"Database", "Database(path)\n--\n\n"};
// The empty owner marks a module function; reload may be omitted and defaults to None.
inline constexpr MethodText kLocalText{"", "local(path, reload=None)\n--\n\n"};
inline constexpr MethodText kConnectText{"", "connect(path, reload=None)\n--\n\n"};
// $self stands for the instance the method is bound to and is not passed by the caller.
inline constexpr MethodText kSqlText{"Database", "sql($self, query)\n--\n\n"};
// The docstring proper is the text after the "--" line and the blank line that follows it;
// batch_size defaults to 128.
inline constexpr MethodText kSqlStreamText{
    "Database",
    "sql_stream($self, query, batch_size=128)\n--\n\n"
    "Run a retrieval `SELECT` in pages (uses `LIMIT` / `OFFSET` under the hood)."};
// limit defaults to 50 when it is not given.
inline constexpr MethodText kSearchLogText{"Database", "search_log($self, table, limit=50)\n--\n\n"};
inline constexpr MethodText kCreateTableText{"Database", "create_table($self, name, mode=None, schema=None)\n--\n\n"};
inline constexpr MethodText kTableText{
    "Database",
    "table($self, name)\n--\n\n"
    "Open an existing table (loaded on `Database.open`); does not run CREATE TABLE DDL."};
inline constexpr MethodText kListTablesText{"Database", "list_tables($self)\n--\n\n"};
inline constexpr MethodText kReindexText{"Database", "reindex($self, table, using=None, column=None)\n--\n\n"};
inline constexpr MethodText kBeginBulkIngestText{
    "Database",
    "begin_bulk_ingest($self, table)\n--\n\n"
    "Start bulk ingest: per-batch dense rebuilds and table index writes wait until `finish_bulk_ingest`."};
inline constexpr MethodText kBulkIngestActiveText{"Database", "bulk_ingest_active($self, table)\n--\n\n"};
// Both compact and reindex_bm25 default to False.
inline constexpr MethodText kFinishBulkIngestText{
    "Database",
    "finish_bulk_ingest($self, table, compact=False, reindex_bm25=False)\n--\n\n"
    "Finalize table indexes after bulk load. Optionally compact segments and reindex BM25."};
inline constexpr MethodText kCacheStatsText{
    "Database",
    "cache_stats($self)\n--\n\n"
    "LRU cache hits/misses for segment BM25, segment parquet, and index blobs."};
inline constexpr MethodText kIndexBuildStatusText{
    "Database",
    "index_build_status($self, table)\n--\n\n"
    "Read on-disk index build progress without loading the full corpus."};
// Here compact has no default, so every call must pass it.
inline constexpr MethodText kResumeIndexBuildText{
    "Database",
    "resume_index_build($self, table, compact)\n--\n\n"
    "Resume or run index build after crash or partial finish."};
inline constexpr MethodText kFetchDocumentsText{
    "Database",
    "fetch_documents($self, table, ids)\n--\n\n"
    "Load text and metadata for doc ids from RAM or on-disk Parquet segments."};

// ---- Table ----------------------------------------------------------------------------
inline constexpr MethodText kAddText{"Table", "add($self, docs)\n--\n\n"};
// The adjacent string literals join into one doc at compile time.
inline constexpr MethodText kAddArrowText{
    "Table",
    "add_arrow($self, table)\n--\n\n"
    "Ingest a PyArrow Table (or any Arrow stream) through the Arrow PyCapsule interface, reading its "
    "columns without copying them."};
// Only query is required; the other 16 parameters default to None. method_def takes "search" as
// the name, the text before the first "(".
inline constexpr MethodText kTableSearchText{
    "Table",
    "search($self, query, top_k=None, offset=None, strategy=None, explain=None, graph_expand=None, depth=None, "
    "query_vector=None, facets=None, facet_top_n=None, sparse=None, k1=None, b=None, boosts=None, decay=None, "
    "highlight=None, snippet_len=None)\n--\n\n"};

}  // namespace quivra::python
