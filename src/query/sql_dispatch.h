// The statement dispatcher: the one entry through which SQL text reaches the
// engine. It parses the text, runs a single statement by its kind against the
// catalog, the table store, the materialized views and the SELECT executor,
// or runs a script of CREATE TABLE and CREATE INDEX statements one by one,
// and answers one SqlOutput: a status text, rows, a table, or an error that
// names the Python exception kind to raise.
//
// Replies, by statement kind:
//   CREATE TABLE              "ok: created table {table}"
//   CREATE INDEX              "ok: created index {index} on {table} ({column}) USING {method}"
//   CREATE MATERIALIZED VIEW  "ok: created materialized view {view} ({n} rows)"
//   REFRESH MATERIALIZED VIEW "ok: refreshed materialized view {view} ({n} rows)"
//   DROP MATERIALIZED VIEW    "ok: dropped materialized view {view}"
//   SET SEGMENT_WORKERS       "ok: set segment_workers={stored} on {table}"
//   ALTER COLUMN TYPE         "ok: set column {column} type {type} on {table}", then
//                             "; compacted {a} -> {b} segments" after REWRITE, or
//                             " (run COMPACT TABLE {table} FULL to rewrite segments)"
//                             while some segment does not store the declared types
//   COMPACT TABLE             "ok: compacted {table} merges={m} segments {a} -> {b}"
//   DROP TABLE                "ok: dropped table {table}"
//   DELETE                    "ok: deleted {n} rows from {table}"
//   SHOW TABLES               table "table" -> "rows" (a view's rows from the view)
//   SHOW MATERIALIZED VIEWS   table "view" -> "rows"
//   SHOW INDEXES              "indexes on {table}: {kinds, or (none)}"
//   SHOW CREATE TABLE         "CREATE TABLE {table} [({columns})] USING {TEXT|HYBRID|VECTOR}"
//   DESCRIBE                  the table's facts, or a view's three lines
//   SELECT                    rows or an analytics table
//   a script                  "ok:{n} stmts" ("ok:0 stmts" for no statement)
//
// Errors are ValueError, except DROP TABLE and the table listing of SHOW
// TABLES (OSError). A statement that fails changes nothing it does not
// report: CREATE TABLE checks its USING word and name before it writes
// anything and records the catalog entry last; a step that fails after
// something was written says so in its message. A script may hold only
// CREATE TABLE and CREATE INDEX statements (anything else refuses the whole
// script before it runs); its statements run in order through the
// single-statement path, and the first error ends it, naming the statement
// (those before it stay done).
//
// Thread-safety: runs on the caller's thread with exclusive use of the
// session for the whole call.
#pragma once

#include <string_view>

#include "query/session.h"
#include "query/sql_result.h"

namespace quivra::query {

SqlOutput execute_sql(QuerySession& session, std::string_view text);

}  // namespace quivra::query
