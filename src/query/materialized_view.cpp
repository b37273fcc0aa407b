/*
 * Keeps the ids and scores of a retrieval SELECT in one JSON file per view, keyed by the
 * lower-cased view name. Create expands WITH, runs the retrieval, and stores the rendered query
 * together with its result. Refresh parses that stored query and runs create again. Select reads
 * the cached rows, may re-sort them by score, and cuts the window with OFFSET and LIMIT. It then
 * projects the columns, fetching documents from the source table only when the projection needs
 * them.
 */
#include "query/materialized_view.h"

#include <cmath>
#include <limits>

#include "core/file_system.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/unicode.h"
#include "query/projection.h"
#include "query/retrieval_select.h"
#include "query/row_order.h"
#include "query/select_dispatch.h"
#include "query/statement_clock.h"
#include "search/document_map.h"
#include "sql/select_renderer.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"
#include "db/engine_database.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/view_files.h"

namespace quivra::query {

namespace {

constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kNegativeInfinity = "-Infinity";

// Full lower-casing makes "Docs" and "DOCS" name the same view file.
std::string view_key(std::string_view view) { return core::to_lower_full(view); }

// The lower-cased name when it is a valid view name.
core::Result<std::string> checked_view_key(std::string_view view) {
  std::string key = view_key(view);
  // The name is validated after lower-casing, so the key that is checked is the one used in the
  // path.
  RETURN_IF_ERROR(db::validate_table_name(key));
  return key;
}

// A score: a number, or the strings "NaN", "Infinity" and "-Infinity" for
// what JSON numbers cannot hold.
struct ScoreCodec {
  // JSON numbers cannot hold these values, so NaN and the infinities are written as strings; for
  // example, negative infinity becomes "-Infinity".
  static void write(core::JsonWriter& w, float score) {
    if (std::isnan(score)) {
      w.string_value(kNaN);
    } else if (std::isinf(score)) {
      w.string_value(score > 0 ? kInfinity : kNegativeInfinity);
    } else {
      w.f32_value(score);
    }
  }
  // The three strings are matched exactly, case included. Any other value, including other
  // strings, is left to F32::read to accept or reject.
  static core::Status read(const core::JsonValue& v, float& out) {
    if (v.is_string()) {
      const std::string& s = v.string_value();
      if (s == kNaN) {
        out = std::numeric_limits<float>::quiet_NaN();
        return core::OkStatus();
      }
      if (s == kInfinity || s == kNegativeInfinity) {
        out = s == kInfinity ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        return core::OkStatus();
      }
    }
    return core::json_codec::F32::read(v, out);
  }
};

const core::JsonRecord<MaterializedViewFile> kViewFile{
    "MaterializedViewFile",
    {
        core::json_field<&MaterializedViewFile::query, core::json_codec::String>("query"),
        core::json_field<&MaterializedViewFile::ids, core::json_codec::List<core::json_codec::U64>>("ids"),
        core::json_field<&MaterializedViewFile::scores, core::json_codec::List<ScoreCodec>>("scores"),
    }};

// The stored query as a SELECT.
core::Result<sql::SelectStatement> stored_select(const MaterializedViewFile& view) {
  // Only the first parsed statement is used. An empty parse is reported as an error.
  ASSIGN_OR_RETURN(std::vector<sql::SqlStatement> statements, sql::parse_statements(view.query));
  if (statements.empty()) return core::Status::invalid_argument("materialized view query must be a single SELECT");
  auto* select = std::get_if<sql::Select>(&statements.front());
  if (select == nullptr) return core::Status::invalid_argument("materialized view query must be SELECT");
  return std::move(select->select);
}

// A failure of the file system names the view, as a table's names the table
// (no room left for the file, say, whose text names only the file).
core::Status write_view(db::EngineDatabase& db, const std::string& key, const MaterializedViewFile& view) {
  const std::string path = materialized_view_file_path(db.root(), key);
  // Parent directories are created first. The file is then replaced by way of the sibling path
  // with the json.tmp extension.
  core::Status written = db.fs().create_dir_all(core::parent_dir(path));
  if (written.is_ok()) {
    written = core::replace_file(db.fs(), path, materialized_view_json(view), core::with_extension(path, "json.tmp"));
  }
  // Success and non-I/O errors pass through unchanged. An I/O error gets the prefix "materialized
  // view <key>: ".
  if (!written.is_io_error()) return written;
  return std::move(written).with_prefix("materialized view " + key + ": ");
}

core::Status refuse(std::string_view what) {
  return core::Status::invalid_argument("SELECT from materialized view does not support " + std::string(what));
}

}  // namespace

std::string materialized_view_file_path(std::string_view root, std::string_view view) {
  // The view name is lower-cased here as well, so callers get the same path however they spell the
  // name.
  return db::view_data_path(root, view_key(view));
}

std::string materialized_view_json(const MaterializedViewFile& view) {
  return core::json_record_text(kViewFile, view, core::JsonStyle::Pretty);
}

core::Result<MaterializedViewFile> parse_materialized_view_json(std::string_view text) {
  return core::parse_json_record(kViewFile, text);
}

bool materialized_view_exists(const db::EngineDatabase& db, std::string_view view) {
  // A database with no root directory, or a name that fails validation, simply reports that no
  // view exists.
  if (db.root().empty()) return false;
  const std::string key = view_key(view);
  if (db::validate_table_name(key).is_error()) return false;
  return db::materialized_view_exists(db.root(), key, db.fs());
}

core::Result<MaterializedViewFile> read_materialized_view(const db::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  ASSIGN_OR_RETURN(const std::string text, db.fs().read_file(materialized_view_file_path(db.root(), key)));
  return parse_materialized_view_json(text);
}

core::Result<uint64_t> materialized_view_row_count(const db::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const MaterializedViewFile file, read_materialized_view(db, view));
  // The count comes from the stored ids alone, not from the scores list.
  return static_cast<uint64_t>(file.ids.size());
}

core::Result<std::vector<std::string>> list_materialized_views(const db::EngineDatabase& db) {
  return db::list_materialized_views(db.root(), db.fs());
}

core::Result<uint64_t> create_materialized_view(db::EngineDatabase& db, std::string_view view,
                                                const sql::SelectStatement& written) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  // Writer status is taken before any work. The file is written only after the retrieval succeeds,
  // so a failed run leaves any existing file untouched.
  RETURN_IF_ERROR(db.become_writer());
  // The stored query is the plain statement a WITH list stands for.
  ASSIGN_OR_RETURN(const sql::SelectStatement select, expand_with_clauses(written, kWithExpansionDepth));
  if (!select.group_by.empty()) {
    return core::Status::invalid_argument("materialized views support retrieval SELECT only (no GROUP BY)");
  }
  RETURN_IF_ERROR(db::ensure_no_build_in_progress(db, select.from));
  MaterializedViewFile file;
  // The text is rendered from the expanded statement, so the stored query no longer contains a
  // WITH list.
  file.query = sql::render_select_sql(select);
  ASSIGN_OR_RETURN(SelectRows rows, execute_retrieval_select(db, select));
  file.ids = std::move(rows.ids);
  file.scores = std::move(rows.scores);
  RETURN_IF_ERROR(write_view(db, key, file));
  return static_cast<uint64_t>(file.ids.size());
}

core::Result<uint64_t> refresh_materialized_view(db::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  // A name without a view file (none at all, or a table's) is named as the
  // view it is not, as DROP names it, rather than by the failed read.
  core::Result<MaterializedViewFile> read = read_materialized_view(db, view);
  // Only not-found is renamed. Other read or parse errors are returned as they are.
  if (read.is_not_found()) return core::Status::not_found("materialized view " + key + " does not exist");
  ASSIGN_OR_RETURN(const MaterializedViewFile file, std::move(read));
  ASSIGN_OR_RETURN(const sql::SelectStatement select, stored_select(file));
  // The original name is passed on, and create checks it again. Expanding the stored query again
  // finds no WITH list left to expand.
  return create_materialized_view(db, view, select);
}

core::Status drop_materialized_view(db::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  RETURN_IF_ERROR(db.become_writer());
  return db::drop_materialized_view(db.root(), key, db.fs());
}

core::Result<SelectRows> select_from_materialized_view(db::EngineDatabase& db, std::string_view view,
                                                       const sql::SelectStatement& select) {
  // All clause refusals happen before the file is read, so an unsupported clause is reported even
  // for a view that does not exist.
  if (!select.group_by.empty()) return refuse("GROUP BY");
  if (select.sparse_query || select.vector_search || select.vector ||
      select.vector_text) {
    return core::Status::invalid_argument(
        "SELECT from materialized view reads cached rows; omit SPARSE/VECTOR clauses");
  }
  if (select.where_clause) return refuse("WHERE");
  if (select.join) return refuse("JOIN");
  if (select.distinct) return refuse("DISTINCT");
  ASSIGN_OR_RETURN(const MaterializedViewFile file, read_materialized_view(db, view));

  core::CandidateSet candidates;
  // If the id and score lists differ in length, both are cut to the shorter one; for example, 5
  // ids and 4 scores give 4 rows.
  const size_t rows = std::min(file.ids.size(), file.scores.size());
  candidates.ids.assign(file.ids.begin(), file.ids.begin() + static_cast<ptrdiff_t>(rows));
  candidates.scores.assign(file.scores.begin(), file.scores.begin() + static_cast<ptrdiff_t>(rows));
  // Without an ORDER BY the stored order is kept. Only ORDER BY score is accepted, in either
  // direction.
  if (select.order_by) {
    if (select.order_by->key) {
      return core::Status::invalid_argument(
          "ORDER BY <function> is not supported on materialized views (cached rows lack source columns)");
    }
    if (select.order_by->column != "score") return refuse("ORDER BY " + select.order_by->column);
    core::candidate_set_sort_by_score(candidates, select.order_by->descending);
  }
  const core::CandidateSet window = select_window(candidates, select.offset, select.limit);

  ASSIGN_OR_RETURN(const sql::SelectStatement source, stored_select(file));
  sql::SelectStatement outer = select;
  // Highlighting is turned off for the outer projection.
  outer.highlight = false;
  search::DocumentMap documents;
  // Documents are fetched only when the projection needs document fields and the window holds
  // rows. The source table comes from the stored query and is validated before use.
  if (!projection_document_fields(outer).empty() && !window.empty()) {
    RETURN_IF_ERROR(db::validate_table_name(source.from));
    ASSIGN_OR_RETURN(std::vector<runtime::CorpusDocumentRecord> records,
                     db.fetch_documents(source.from, window.ids));
    documents = search::documents_by_id(std::move(records));
  }
  ColumnTypeMap types;
  int64_t now_ms = 0;
  // Column types and the statement clock are read only when the projection has computed columns;
  // otherwise they stay empty and zero.
  if (projection_has_computed(outer)) {
    types = db::table_column_types(db, source.from);
    now_ms = statement_now_ms();
  }
  SelectRows answer;
  ASSIGN_OR_RETURN(answer.columns,
                   project_output_columns(outer, window.ids, window.scores, documents, types, now_ms));
  // The answer carries only the window's ids and scores, not the whole cached list.
  answer.ids = window.ids;
  answer.scores = window.scores;
  return answer;
}

}  // namespace quivra::query
