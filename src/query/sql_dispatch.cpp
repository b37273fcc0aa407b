/*
 * Parses SQL text and runs it against a QuerySession, sending each statement kind to its own
 * helper and turning every failure into an SqlOutput error tagged ValueError or OSError. Helpers
 * that read or change the catalog call read_catalog_again first. That reload keeps memory in step
 * with catalog.json, unless this object is already the writer and has reloaded in its current
 * term. Disk work comes before the catalog change, and the catalog file is then saved on a
 * best-effort basis. One statement runs directly; several must all be CREATE TABLE or CREATE
 * INDEX, run in order and stop at the first error.
 */
#include "query/sql_dispatch.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/column_type.h"
#include "core/unicode.h"
#include "query/delete.h"
#include "query/engine_select.h"
#include "query/materialized_view.h"
#include "db/segment_dense.h"
#include "sql/catalog.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"
#include "db/compaction_driver.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/segment_presence.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "storage/typed_column.h"

namespace quivra::query {

namespace {

// Returned by every materialized-view statement when the session has no root.
constexpr std::string_view kNeedsDirectory = "materialized views require a local on-disk database";
// Returned when a multi-statement text holds any kind other than the two allowed.
constexpr std::string_view kScriptRule = "a script may hold only CREATE TABLE and CREATE INDEX statements";
// The largest segment worker count the table store keeps.
constexpr uint32_t kMaxSegmentWorkers = 32;

SqlOutput text_reply(std::string text) { return SqlOutput{SqlOutput::Text{std::move(text)}}; }

// Callers that give no kind get ValueError.
SqlOutput error_reply(std::string message, SqlErrorKind kind = SqlErrorKind::ValueError) {
  return SqlOutput{SqlOutput::Error{kind, std::move(message)}};
}

// The answer of a statement that failed with `error`: a ValueError, except
// a write this database object may not make now (another object is writing
// the database, or this process may not write it), which is an OSError.
SqlOutput error_of(const core::Status& error) {
  // Only an unavailable status (a write this object may not make now) becomes OSError; every other
  // status becomes ValueError.
  return error_reply(error.message(), error.is_unavailable() ? SqlErrorKind::OSError : SqlErrorKind::ValueError);
}

// The text of a successful statement, or its error (error_of).
SqlOutput reply_of(core::Result<std::string> result) {
  if (result.is_error()) return error_of(result.status());
  return text_reply(std::move(result).value());
}

// Table names are lowercased over full Unicode, so "Docs" and "DOCS" name one table; column
// matching in merge_columns uses ASCII lowering instead.
std::string engine_name(std::string_view table) { return core::to_lower_full(table); }

// Before a statement reads or changes the catalog: the catalog in memory is
// read again from "catalog.json", which other objects may have changed since
// this one read it, unless this object is the writer and read it in its
// current term already (from then on only this object changes the file, and
// memory is the reference). So a change and the save that follows keep what
// writers before it did, and a reader's catalog statements answer from the
// same files as its scans. A file that cannot be loaded leaves the catalog in
// memory as it is (and is never saved over).
void read_catalog_again(QuerySession& session) {
  // A term of 0 means this object is not the writer, and the check below then never skips the
  // reload.
  const uint64_t term = session.db.writer_term();
  // Without a root there is no catalog.json, so the catalog in memory stays as it is.
  if (session.root.empty()) return;
  // The reload is skipped only when there is a slot, this object is the writer, and the slot
  // already holds this term. A slot of 5 with term 5 skips; term 6 reloads.
  if (session.catalog_writer_term != nullptr && term != 0 && *session.catalog_writer_term == term) return;
  core::Result<core::TableCatalog> on_disk = sql::load_catalog(session.db.fs(), session.root);
  // A load failure leaves both the catalog and the recorded term alone, so the next call tries
  // again.
  if (on_disk.is_error()) return;
  session.catalog = std::move(on_disk).value();
  // The term is recorded only after a successful load; a recorded 0 never matches, because the
  // skip needs a nonzero term.
  if (session.catalog_writer_term != nullptr) *session.catalog_writer_term = term;
}

// The declared columns with `added` merged in: a column already declared
// (ASCII case ignored) takes the new type and keeps its stored name; the
// others are appended in statement order. Nothing declared is removed.
std::vector<storage::TypedColumn> merge_columns(std::vector<storage::TypedColumn> declared,
                                                const std::vector<storage::TypedColumn>& added) {
  for (const storage::TypedColumn& column : added) {
    // Only ASCII letters are folded: "Title" and "TITLE" match, while names that differ only in
    // non-ASCII case do not.
    const std::string lowered = core::ascii_lower(column.name);
    const auto it = std::find_if(declared.begin(), declared.end(), [&](const storage::TypedColumn& c) {
      return core::ascii_lower(c.name) == lowered;
    });
    if (it != declared.end()) {
      // The stored spelling stays: declared "Title" as text plus added "TITLE" as int gives
      // "Title" as int.
      it->type = column.type;
    } else {
      // A name repeated within `added` is appended once, and the later occurrence then overwrites
      // its type.
      declared.push_back(column);
    }
  }
  return declared;
}

core::Result<std::string> create_table(QuerySession& session, const sql::CreateTable& statement) {
  db::EngineDatabase& db = session.db;
  // The catalog takes the statement only once everything else is done; a
  // trial copy refuses an unsupported USING word, and the column names are
  // checked, before anything is written: a refused statement makes nothing.
  core::TableCatalog trial = session.catalog;
  // The trial copy takes the refusal, so a bad USING word fails with session.catalog and the disk
  // untouched.
  RETURN_IF_ERROR(sql::apply_ddl_to_catalog(trial, {sql::SqlStatement{statement}}));
  const std::string table = engine_name(sql::catalog_key(statement));
  // The name is checked after lowering, so it is the engine name that must be valid.
  RETURN_IF_ERROR(db::validate_table_name(table));
  std::vector<storage::TypedColumn> columns;
  // Parsing the type text returns a spec rather than a result, so no step here fails; name checks
  // follow.
  for (const sql::ColumnSpec& c : statement.columns) {
    columns.push_back(storage::TypedColumn{c.name, core::parse_column_type_spec(c.type_text)});
  }
  RETURN_IF_ERROR(storage::check_typed_column_names(columns));
  // The writer role is claimed only after all checks pass; a refusal here is unavailable and
  // surfaces as OSError through error_of.
  RETURN_IF_ERROR(db.become_writer());
  if (!session.root.empty()) {
    RETURN_IF_ERROR(db::with_table_named(db::ensure_table_manifest(db::Table(session.root, table, db.fs())), table));
    // A statement with no columns leaves the stored column types untouched.
    if (!columns.empty()) {
      const std::vector<storage::TypedColumn> declared = db::read_column_types(db::Table(session.root, table, db.fs()));
      const std::vector<storage::TypedColumn> merged = merge_columns(declared, columns);
      // The types are written only on a change, so repeating an identical CREATE TABLE writes no
      // type file.
      if (merged != declared) {
        const core::Status st = db::set_table_column_types(db::Table(session.root, table, db.fs()), merged);
        if (st.is_error()) {
          return st.with_prefix("table " + table + " is on disk, but its column types were not recorded: ");
        }
      }
    }
  }
  // The index set is ensured even without a root, before the catalog entry is recorded.
  RETURN_IF_ERROR(db::ensure_table_index_set(db, table).status());
  // The reload comes after disk work so the real apply below lands on the catalog file's latest
  // content.
  read_catalog_again(session);
  RETURN_IF_ERROR(sql::apply_ddl_to_catalog(session.catalog, {sql::SqlStatement{statement}}));
  // The catalog in memory is the reference; its file follows on a best-effort
  // basis, and a file that failed to load is never replaced.
  if (!session.root.empty()) core::ignore_error(sql::save_catalog(db.fs(), session.root, session.catalog));
  // The reply uses the lowercased engine name, not the spelling in the statement.
  return "ok: created table " + table;
}

core::Result<std::string> create_index(QuerySession& session, const sql::CreateIndex& statement) {
  const std::string table = engine_name(statement.table);
  // The index is built before the catalog is touched, so a catalog failure below reports an index
  // that already exists.
  RETURN_IF_ERROR(db::create_index(session.db, table, statement.method));
  // The entry goes into the in-memory catalog only; this function writes no catalog file.
  read_catalog_again(session);
  const core::Status st = sql::apply_ddl_to_catalog(session.catalog, {sql::SqlStatement{statement}});
  if (st.is_error()) {
    return st.with_prefix("index built on " + table + ", but the catalog was not updated: ");
  }
  return "ok: created index " + statement.index_name + " on " + statement.table + " (" + statement.column +
         ") USING " + statement.method;
}

core::Result<std::string> set_segment_workers(QuerySession& session, const sql::SetSegmentWorkers& statement) {
  const std::string table = engine_name(statement.table);
  if (session.root.empty()) return core::Status::invalid_argument("segment_workers requires a local on-disk database");
  RETURN_IF_ERROR(db::set_segment_workers(session.db, table, statement.workers));
  // The reply shows the requested count capped at kMaxSegmentWorkers: a request of 50 reports
  // segment_workers=32.
  return "ok: set segment_workers=" + std::to_string(std::min(statement.workers, kMaxSegmentWorkers)) + " on " +
         table;
}

core::Result<std::string> alter_column_type(QuerySession& session, const sql::AlterColumnType& statement) {
  if (session.root.empty()) {
    return core::Status::invalid_argument("ALTER COLUMN TYPE requires a local on-disk database");
  }
  db::EngineDatabase& db = session.db;
  const std::string table = engine_name(statement.table);
  RETURN_IF_ERROR(db::validate_table_name(table));
  // A missing table is detected through its manifest file before the writer role is claimed.
  if (!db.fs().exists(db::table_manifest_path(session.root, table))) {
    return core::Status::not_found("table " + table + " not found");
  }
  const core::ColumnTypeSpec spec = core::parse_column_type_spec(statement.column_type);
  RETURN_IF_ERROR(db.become_writer());
  // The type change is recorded before the rewrite, so a failed rewrite leaves the new type in
  // place, which its message says.
  RETURN_IF_ERROR(db::set_column_type(db::Table(session.root, table, db.fs()), statement.column, spec));
  std::optional<std::string> summary;
  if (statement.rewrite) {
    // The `true` asks for a full compaction, as COMPACT TABLE FULL does.
    core::Result<storage::CompactionResult> compacted = db::run_table_compaction(db, table, true);
    if (compacted.is_error()) {
      return std::move(compacted).status().with_prefix("set column " + statement.column + " type " +
                                                      core::format_column_type_sql(spec) + " on " + table +
                                                      ", but the rewrite failed: ");
    }
    summary = "compacted " + std::to_string(compacted->segments_before) + " -> " +
              std::to_string(compacted->segments_after) + " segments";
  }
  // A failed check counts as no rewrite needed, so the reply then adds no COMPACT hint.
  const bool needs_rewrite = db::segments_need_type_rewrite(db::Table(session.root, table, db.fs())).value_or(false);
  return db::render_alter_column_reply(table, statement.column, spec, needs_rewrite, summary);
}

core::Result<std::string> compact_table(QuerySession& session, const sql::CompactTable& statement) {
  const std::string table = engine_name(statement.table);
  if (session.root.empty()) return core::Status::invalid_argument("COMPACT TABLE requires a local on-disk database");
  ASSIGN_OR_RETURN(const storage::CompactionResult result,
                   db::run_table_compaction(session.db, table, statement.full));
  return "ok: compacted " + table + " merges=" + std::to_string(result.merges) + " segments " +
         std::to_string(result.segments_before) + " -> " + std::to_string(result.segments_after);
}

SqlOutput drop_table(QuerySession& session, const sql::DropTable& statement) {
  const std::string table = engine_name(statement.table);
  // View status is probed before the drop, since it can no longer be told afterwards.
  const bool view = materialized_view_exists(session.db, table);
  if (const core::Status st = db::drop_table(session.db, table); st.is_error()) {
    // Every drop failure is an OSError, whatever its status kind.
    return error_reply(st.message(), SqlErrorKind::OSError);
  }
  // Dropping a view leaves a table of the same name, and its catalog entry,
  // alone.
  if (!view) read_catalog_again(session);
  // The catalog file is saved only when an entry was actually removed.
  if (!view && core::remove_catalog_table(session.catalog, table) && !session.root.empty()) {
    core::ignore_error(sql::save_catalog(session.db.fs(), session.root, session.catalog));
  }
  return text_reply("ok: dropped table " + table);
}

core::Result<std::string> delete_rows(QuerySession& session, const sql::Delete& statement) {
  const std::string table = engine_name(statement.table);
  ASSIGN_OR_RETURN(const uint64_t deleted, execute_delete(session.db, table, statement.predicate));
  return "ok: deleted " + std::to_string(deleted) + " rows from " + table;
}

// `counts` must hold at least as many entries as `names`; they are paired by index.
AnalyticsTable count_table(std::string key_column, const std::vector<std::string>& names,
                           const std::vector<uint64_t>& counts) {
  AnalyticsTable table;
  table.group_by = {std::move(key_column)};
  table.value_columns = {"rows"};
  for (size_t i = 0; i < names.size(); ++i) {
    table.keys.push_back(names[i]);
    table.key_parts.push_back({names[i]});
    // Counts are stored as double because analytics rows hold doubles.
    table.rows.push_back({static_cast<double>(counts[i])});
  }
  return table;
}

SqlOutput show_tables(QuerySession& session) {
  core::Result<std::vector<std::string>> names = session.db.list_tables();
  // A listing failure is OSError, as the reply table in the header states.
  if (names.is_error()) return error_reply(names.message(), SqlErrorKind::OSError);
  std::vector<uint64_t> counts;
  for (const std::string& name : *names) {
    // A view's rows are the ones it stores, as DESCRIBE shows them.
    if (materialized_view_exists(session.db, name)) {
      // A view whose count fails shows 0 rather than failing the listing.
      counts.push_back(materialized_view_row_count(session.db, name).value_or(0));
      continue;
    }
    // A table with a segment file missing has no count to show: its damage
    // is the answer, as for every other read of it.
    const core::Result<uint64_t> rows = db::table_row_count(session.db, name);
    // Only a count error with missing segment files fails the listing; other count errors show as
    // 0.
    if (rows.is_error() && db::segment_files_missing(session.db, name)) {
      return error_reply(rows.message(), SqlErrorKind::OSError);
    }
    counts.push_back(rows.value_or(0));
  }
  return SqlOutput{count_table("table", *names, counts)};
}

SqlOutput show_materialized_views(QuerySession& session) {
  core::Result<std::vector<std::string>> names = list_materialized_views(session.db);
  // Unlike SHOW TABLES, any view listing or count error fails the whole reply as ValueError.
  if (names.is_error()) return error_reply(names.message());
  std::vector<uint64_t> counts;
  for (const std::string& name : *names) {
    core::Result<uint64_t> rows = materialized_view_row_count(session.db, name);
    if (rows.is_error()) return error_reply(rows.message());
    counts.push_back(*rows);
  }
  return SqlOutput{count_table("view", *names, counts)};
}

std::string show_indexes(QuerySession& session, const sql::ShowIndexes& statement) {
  const std::string table = engine_name(statement.table);
  // A failed lookup gives an empty list, which prints as "(none)".
  const std::vector<std::string> kinds =
      db::table_index_kinds(session.db, table).value_or(std::vector<std::string>());
  std::string list;
  // Kinds are joined with ", ": ["text", "vector"] becomes "text, vector".
  for (const std::string& kind : kinds) list += (list.empty() ? "" : ", ") + kind;
  return "indexes on " + table + ": " + (kinds.empty() ? std::string("(none)") : list);
}

core::Result<std::string> show_create_table(QuerySession& session, const sql::ShowCreateTable& statement) {
  const std::string table = engine_name(statement.table);
  // The reload happens before the lookup so the reply matches catalog.json.
  read_catalog_again(session);
  const core::TableManifest* entry = core::find_catalog_table(session.catalog, table);
  if (entry == nullptr) return core::Status::not_found("unknown table " + table);
  std::vector<storage::TypedColumn> columns;
  // Without a root no column types are read, and the rendered statement has no column list.
  if (!session.root.empty()) columns = db::read_column_types(db::Table(session.root, table, session.db.fs()));
  // HYBRID stays as the answer for any mode the switch does not name.
  std::string_view using_word = "HYBRID";
  switch (entry->index_mode) {
    case core::IndexMode::Text:
      using_word = "TEXT";
      break;
    case core::IndexMode::Hybrid:
      using_word = "HYBRID";
      break;
    case core::IndexMode::Vector:
      using_word = "VECTOR";
      break;
  }
  return db::render_create_table_text(entry->name, columns, using_word);
}

core::Result<std::string> describe(QuerySession& session, const sql::Describe& statement) {
  db::EngineDatabase& db = session.db;
  const std::string name = engine_name(statement.table);
  // Views are looked for only on disk, and a view answers before any table probe.
  if (!session.root.empty() && materialized_view_exists(db, name)) {
    ASSIGN_OR_RETURN(const uint64_t rows, materialized_view_row_count(db, name));
    return "materialized_view: " + name + "\nrows: " + std::to_string(rows) + "\nsource: cached search results";
  }
  const core::Result<uint64_t> counted = db::table_row_count(db, name);
  // A damaged table (a file missing, a manifest or deleted-id list that does
  // not parse) answers its damage rather than a count of none.
  if (counted.is_error() && (counted.status().is_corruption() || db::segment_files_missing(db, name))) {
    return counted.status();
  }
  const uint64_t rows = counted.value_or(0);
  // So does a vector file that the dimension is read from and that does not
  // decode or cannot be read.
  std::optional<uint64_t> dim;
  const auto found = db::table_vector_dimension(db, name);
  // Any other failure leaves the dimension unset instead of failing DESCRIBE.
  if (found.is_corruption() || found.is_io_error()) return found.status();
  // `found` holds an optional: present means a dimension was found, absent means the table has
  // none.
  if (found.is_ok() && found->has_value()) dim = **found;
  std::optional<uint32_t> segments;
  std::optional<uint32_t> workers;
  std::vector<storage::TypedColumn> columns;
  if (!session.root.empty()) {
    // A manifest value that cannot be read is left out of the reply rather than failing it.
    if (auto n = db::manifest_partition_count(db::Table(session.root, name, db.fs())); n.is_ok()) segments = *n;
    if (auto n = db::manifest_segment_workers(db::Table(session.root, name, db.fs())); n.is_ok()) workers = *n;
    columns = db::read_column_types(db::Table(session.root, name, db.fs()));
  }
  const std::vector<std::string> kinds = db::table_index_kinds(db, name).value_or(std::vector<std::string>());
  return db::render_describe_text(name, rows, dim, segments, workers, kinds, columns);
}

SqlOutput select(QuerySession& session, const sql::SelectStatement& statement) {
  // This check runs before the statement is executed at all.
  if (statement.explain && statement.stream) return error_reply("EXPLAIN does not support STREAM");
  SelectOutcome outcome = execute_select(session.db, statement);
  return std::visit(
      [](auto&& node) -> SqlOutput {
        using T = std::decay_t<decltype(node)>;
        // Every SELECT error becomes a ValueError; rows and tables pass through moved.
        if constexpr (std::is_same_v<T, SelectOutcome::Error>) {
          return error_reply(std::move(node.message));
        } else {
          return SqlOutput{std::move(node)};
        }
      },
      std::move(outcome.node));
}

// One statement by its kind.
SqlOutput run_statement(QuerySession& session, const sql::SqlStatement& statement) {
  // This is computed once; view statements and SHOW MATERIALIZED VIEWS need it.
  const bool has_directory = !session.root.empty();
  return std::visit(
      [&](const auto& s) -> SqlOutput {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, sql::CreateTable>) {
          return reply_of(create_table(session, s));
        } else if constexpr (std::is_same_v<T, sql::CreateIndex>) {
          return reply_of(create_index(session, s));
        } else if constexpr (std::is_same_v<T, sql::CreateMaterializedView>) {
          // Each view statement checks the root itself before calling into the view store.
          if (!has_directory) return error_reply(std::string(kNeedsDirectory));
          core::Result<uint64_t> rows = create_materialized_view(session.db, s.name, s.select);
          if (rows.is_error()) return error_of(rows.status());
          return text_reply("ok: created materialized view " + s.name + " (" + std::to_string(*rows) + " rows)");
        } else if constexpr (std::is_same_v<T, sql::RefreshMaterializedView>) {
          if (!has_directory) return error_reply(std::string(kNeedsDirectory));
          core::Result<uint64_t> rows = refresh_materialized_view(session.db, s.name);
          if (rows.is_error()) return error_of(rows.status());
          return text_reply("ok: refreshed materialized view " + s.name + " (" + std::to_string(*rows) + " rows)");
        } else if constexpr (std::is_same_v<T, sql::DropMaterializedView>) {
          if (!has_directory) return error_reply(std::string(kNeedsDirectory));
          if (core::Status st = drop_materialized_view(session.db, s.name); st.is_error()) return error_of(st);
          return text_reply("ok: dropped materialized view " + s.name);
        } else if constexpr (std::is_same_v<T, sql::SetSegmentWorkers>) {
          return reply_of(set_segment_workers(session, s));
        } else if constexpr (std::is_same_v<T, sql::AlterColumnType>) {
          return reply_of(alter_column_type(session, s));
        } else if constexpr (std::is_same_v<T, sql::CompactTable>) {
          return reply_of(compact_table(session, s));
        } else if constexpr (std::is_same_v<T, sql::DropTable>) {
          return drop_table(session, s);
        } else if constexpr (std::is_same_v<T, sql::Delete>) {
          return reply_of(delete_rows(session, s));
        } else if constexpr (std::is_same_v<T, sql::ShowTables>) {
          return show_tables(session);
        } else if constexpr (std::is_same_v<T, sql::ShowMaterializedViews>) {
          if (!has_directory) return error_reply(std::string(kNeedsDirectory));
          return show_materialized_views(session);
        } else if constexpr (std::is_same_v<T, sql::ShowIndexes>) {
          return text_reply(show_indexes(session, s));
        } else if constexpr (std::is_same_v<T, sql::ShowCreateTable>) {
          return reply_of(show_create_table(session, s));
        } else if constexpr (std::is_same_v<T, sql::Describe>) {
          return reply_of(describe(session, s));
        } else {
          // The one remaining alternative carries a `select` member and runs as a SELECT.
          return select(session, s.select);
        }
      },
      statement);
}

bool allowed_in_script(const sql::SqlStatement& statement) {
  // Only these two kinds may share a text with other statements.
  return std::holds_alternative<sql::CreateTable>(statement) || std::holds_alternative<sql::CreateIndex>(statement);
}

}  // namespace

SqlOutput execute_sql(QuerySession& session, std::string_view text) {
  core::Result<std::vector<sql::SqlStatement>> parsed = sql::parse_statements(text);
  // Parse errors are ValueError, and nothing runs.
  if (parsed.is_error()) return error_reply(parsed.message());
  const std::vector<sql::SqlStatement>& statements = *parsed;
  // A single statement skips the script rule, so any kind runs on its own.
  if (statements.size() == 1) return run_statement(session, statements.front());
  // The whole script is refused before its first statement runs.
  if (!std::all_of(statements.begin(), statements.end(), allowed_in_script)) {
    return error_reply(std::string(kScriptRule));
  }
  for (size_t i = 0; i < statements.size(); ++i) {
    SqlOutput out = run_statement(session, statements[i]);
    if (auto* error = std::get_if<SqlOutput::Error>(&out.node)) {
      // Positions are 1-based: a failing third statement of five reads "statement 3 of 5: ...".
      error->message = "statement " + std::to_string(i + 1) + " of " + std::to_string(statements.size()) + ": " +
                       error->message;
      return out;
    }
  }
  // An empty text passes all_of and the loop unchanged, answering "ok:0 stmts".
  return text_reply("ok:" + std::to_string(statements.size()) + " stmts");
}

}  // namespace quivra::query
