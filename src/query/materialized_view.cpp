#include "query/materialized_view.h"

#include <cmath>
#include <limits>

#include "core/file_system.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/number_text.h"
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
#include "store/engine_database.h"
#include "store/table_paths.h"
#include "store/table_settings.h"
#include "store/view_files.h"

namespace quivra::query {

namespace {

constexpr std::string_view kDataFile = "data.json";
constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kNegativeInfinity = "-Infinity";

std::string view_key(std::string_view view) { return core::to_lower_full(view); }

// The lower-cased name when it is a valid view name.
core::Result<std::string> checked_view_key(std::string_view view) {
  std::string key = view_key(view);
  RETURN_IF_ERROR(store::validate_table_name(key));
  return key;
}

std::string score_text(float score) {
  if (std::isnan(score)) return "\"" + std::string(kNaN) + "\"";
  if (std::isinf(score)) return "\"" + std::string(score > 0 ? kInfinity : kNegativeInfinity) + "\"";
  return core::format_f32_json(score);
}

template <typename T, typename Fn>
void append_array(std::string& out, const std::vector<T>& values, Fn text) {
  if (values.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    out += text(values[i]);
  }
  out += "\n  ]";
}

core::Result<float> parse_score(const core::JsonValue& v) {
  if (v.is_string()) {
    const std::string& s = v.string_value();
    if (s == kNaN) return std::numeric_limits<float>::quiet_NaN();
    if (s == kInfinity) return std::numeric_limits<float>::infinity();
    if (s == kNegativeInfinity) return -std::numeric_limits<float>::infinity();
  }
  return core::json_f32(v);
}

core::Result<std::vector<uint64_t>> parse_ids(const core::JsonValue& v) {
  if (!v.is_array()) return core::json_invalid_type(v, "a sequence");
  std::vector<uint64_t> ids;
  ids.reserve(v.elements().size());
  for (const core::JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(const uint64_t id, core::json_unsigned(e, UINT64_MAX, "u64"));
    ids.push_back(id);
  }
  return ids;
}

core::Result<std::vector<float>> parse_scores(const core::JsonValue& v) {
  if (!v.is_array()) return core::json_invalid_type(v, "a sequence");
  std::vector<float> scores;
  scores.reserve(v.elements().size());
  for (const core::JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(const float score, parse_score(e));
    scores.push_back(score);
  }
  return scores;
}

// The stored query as a SELECT.
core::Result<sql::SelectStatement> stored_select(const MaterializedViewFile& view) {
  ASSIGN_OR_RETURN(std::vector<sql::SqlStatement> statements, sql::parse_statements(view.query));
  if (statements.empty()) return core::Status::invalid_argument("materialized view query must be a single SELECT");
  auto* select = std::get_if<sql::Select>(&statements.front());
  if (select == nullptr) return core::Status::invalid_argument("materialized view query must be SELECT");
  return std::move(select->select);
}

core::Status write_view(store::EngineDatabase& db, const std::string& key, const MaterializedViewFile& view) {
  const std::string path = materialized_view_file_path(db.root, key);
  RETURN_IF_ERROR(db.fs().create_dir_all(core::parent_dir(path)));
  return core::replace_file(db.fs(), path, materialized_view_json(view), core::with_extension(path, "json.tmp"));
}

core::Status refuse(std::string_view what) {
  return core::Status::invalid_argument("SELECT from materialized view does not support " + std::string(what));
}

}  // namespace

std::string materialized_view_file_path(std::string_view root, std::string_view view) {
  return store::view_dir(root, view_key(view)) + "/" + std::string(kDataFile);
}

std::string materialized_view_json(const MaterializedViewFile& view) {
  std::string out = "{\n  \"query\": ";
  core::append_json_string(out, view.query);
  out += ",\n  \"ids\": ";
  append_array(out, view.ids, [](uint64_t id) { return std::to_string(id); });
  out += ",\n  \"scores\": ";
  append_array(out, view.scores, score_text);
  out += "\n}";
  return out;
}

core::Result<MaterializedViewFile> parse_materialized_view_json(std::string_view text) {
  ASSIGN_OR_RETURN(const core::JsonValue value, core::parse_record_text(text));
  MaterializedViewFile view;
  const core::RecordShape shape{.name = "MaterializedViewFile", .keys = {"query", "ids", "scores"}, .required = 3};
  RETURN_IF_ERROR(core::decode_record(value, shape, [&](size_t field, const core::JsonValue& v) -> core::Status {
    switch (field) {
      case 0: {
        ASSIGN_OR_RETURN(view.query, core::json_string(v));
        return core::OkStatus();
      }
      case 1: {
        ASSIGN_OR_RETURN(view.ids, parse_ids(v));
        return core::OkStatus();
      }
      default: {
        ASSIGN_OR_RETURN(view.scores, parse_scores(v));
        return core::OkStatus();
      }
    }
  }));
  return view;
}

bool materialized_view_exists(const store::EngineDatabase& db, std::string_view view) {
  if (db.root.empty()) return false;
  const std::string key = view_key(view);
  if (store::validate_table_name(key).is_error()) return false;
  return store::materialized_view_exists(db.root, key, db.fs());
}

core::Result<MaterializedViewFile> read_materialized_view(const store::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  ASSIGN_OR_RETURN(const std::string text, db.fs().read_file(materialized_view_file_path(db.root, key)));
  return parse_materialized_view_json(text);
}

core::Result<uint64_t> materialized_view_row_count(const store::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const MaterializedViewFile file, read_materialized_view(db, view));
  return static_cast<uint64_t>(file.ids.size());
}

core::Result<std::vector<std::string>> list_materialized_views(const store::EngineDatabase& db) {
  return store::list_materialized_views(db.root, db.fs());
}

core::Result<uint64_t> create_materialized_view(store::EngineDatabase& db, std::string_view view,
                                                const sql::SelectStatement& written) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  // The stored query is the plain statement a WITH list stands for.
  ASSIGN_OR_RETURN(const sql::SelectStatement select, expand_with_clauses(written, kWithExpansionDepth));
  if (!select.group_by.empty()) {
    return core::Status::invalid_argument("materialized views support retrieval SELECT only (no GROUP BY)");
  }
  RETURN_IF_ERROR(store::ensure_no_build_in_progress(db, select.from));
  MaterializedViewFile file;
  file.query = sql::render_select_sql(select);
  ASSIGN_OR_RETURN(SelectRows rows, execute_retrieval_select(db, select));
  file.ids = std::move(rows.ids);
  file.scores = std::move(rows.scores);
  RETURN_IF_ERROR(write_view(db, key, file));
  return static_cast<uint64_t>(file.ids.size());
}

core::Result<uint64_t> refresh_materialized_view(store::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  // A name without a view file (none at all, or a table's) is named as the
  // view it is not, as DROP names it, rather than by the failed read.
  core::Result<MaterializedViewFile> read = read_materialized_view(db, view);
  if (read.is_not_found()) return core::Status::not_found("materialized view " + key + " does not exist");
  ASSIGN_OR_RETURN(const MaterializedViewFile file, std::move(read));
  ASSIGN_OR_RETURN(const sql::SelectStatement select, stored_select(file));
  return create_materialized_view(db, view, select);
}

core::Status drop_materialized_view(store::EngineDatabase& db, std::string_view view) {
  ASSIGN_OR_RETURN(const std::string key, checked_view_key(view));
  return store::drop_materialized_view(db.root, key, db.fs());
}

core::Result<SelectRows> select_from_materialized_view(store::EngineDatabase& db, std::string_view view,
                                                       const sql::SelectStatement& select) {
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
  const size_t rows = std::min(file.ids.size(), file.scores.size());
  candidates.ids.assign(file.ids.begin(), file.ids.begin() + static_cast<ptrdiff_t>(rows));
  candidates.scores.assign(file.scores.begin(), file.scores.begin() + static_cast<ptrdiff_t>(rows));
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
  outer.highlight = false;
  search::DocumentMap documents;
  if (!projection_document_fields(outer).empty() && !window.empty()) {
    RETURN_IF_ERROR(store::validate_table_name(source.from));
    ASSIGN_OR_RETURN(std::vector<runtime::CorpusDocumentRecord> records,
                     db.fetch_documents(source.from, window.ids));
    documents = search::documents_by_id(std::move(records));
  }
  ColumnTypeMap types;
  int64_t now_ms = 0;
  if (projection_has_computed(outer)) {
    types = store::table_column_types(db, source.from);
    now_ms = statement_now_ms();
  }
  SelectRows answer;
  ASSIGN_OR_RETURN(answer.columns,
                   project_output_columns(outer, window.ids, window.scores, documents, types, now_ms));
  answer.ids = window.ids;
  answer.scores = window.scores;
  return answer;
}

}  // namespace quivra::query
