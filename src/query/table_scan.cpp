#include "query/table_scan.h"

#include <algorithm>

#include "core/number_text.h"
#include "core/unicode.h"
#include "query/projection.h"
#include "query/row_order.h"
#include "query/statement_clock.h"

namespace quivra::query {

namespace {

using sql::SqlPredicate;

// The first chunk of a walk, and the largest.
constexpr size_t kFirstChunk = 256;
constexpr size_t kLargestChunk = 65536;

bool append_where_ids(const SqlPredicate& predicate, std::vector<uint64_t>& ids) {
  const auto parse = [](const std::string& text) { return core::parse_u64(core::trim_white_space(text)); };
  if (const auto* cmp = std::get_if<SqlPredicate::Compare>(&predicate.node)) {
    if (cmp->column != "id" || cmp->op != sql::CompareOp::Eq) return false;
    const std::optional<uint64_t> id = parse(cmp->value);
    if (!id) return false;
    ids.push_back(*id);
    return true;
  }
  if (const auto* in = std::get_if<SqlPredicate::In>(&predicate.node)) {
    if (in->column != "id") return false;
    for (const std::string& value : in->values) {
      const std::optional<uint64_t> id = parse(value);
      if (!id) return false;
      ids.push_back(*id);
    }
    return true;
  }
  if (const auto* any = std::get_if<SqlPredicate::Or>(&predicate.node)) {
    for (const SqlPredicate& arm : any->items) {
      if (!append_where_ids(arm, ids)) return false;
    }
    return true;
  }
  return false;
}

// The candidates of `ids` (score 0) that pass WHERE and JOIN.
core::Status filter_candidates(const sql::SelectStatement& select, TableScanSource& source,
                               core::CandidateSet& candidates, int64_t now_ms) {
  if (select.where_clause) RETURN_IF_ERROR(source.filter_where(*select.where_clause, candidates, now_ms));
  if (select.join) source.semi_join(*select.join, candidates);
  return core::OkStatus();
}

core::CandidateSet zero_scored(std::span<const uint64_t> ids) {
  core::CandidateSet set;
  set.ids.assign(ids.begin(), ids.end());
  set.scores.assign(ids.size(), 0.0f);
  return set;
}

}  // namespace

int64_t TableScanSource::now_ms() { return statement_now_ms(); }

std::optional<std::vector<uint64_t>> ids_from_where(const SqlPredicate& predicate) {
  std::vector<uint64_t> ids;
  if (!append_where_ids(predicate, ids)) return std::nullopt;
  return ids;
}

core::Result<SelectRows> run_table_scan(const sql::SelectStatement& select, TableScanSource& source) {
  std::vector<uint64_t> ids;
  std::optional<std::vector<uint64_t>> named;
  if (select.where_clause) named = ids_from_where(*select.where_clause);
  if (named) {
    ids = std::move(*named);
  } else {
    ASSIGN_OR_RETURN(ids, source.live_ids());
  }
  std::sort(ids.begin(), ids.end());
  const int64_t now_ms = source.now_ms();

  const bool ordered = select.order_by && select.order_by->column != "score";
  core::CandidateSet candidates;
  if (!ordered && !select.distinct && (select.where_clause || select.join)) {
    // Filtering keeps the id order, so the window is known as soon as
    // offset + limit rows passed.
    const uint64_t wanted = static_cast<uint64_t>(select.offset) + std::max<uint32_t>(select.limit, 1);
    size_t chunk = kFirstChunk;
    for (size_t start = 0; start < ids.size() && candidates.size() < wanted;) {
      const size_t end = std::min(ids.size(), start + chunk);
      core::CandidateSet part = zero_scored(std::span<const uint64_t>(ids).subspan(start, end - start));
      RETURN_IF_ERROR(filter_candidates(select, source, part, now_ms));
      candidates.ids.insert(candidates.ids.end(), part.ids.begin(), part.ids.end());
      candidates.scores.insert(candidates.scores.end(), part.scores.begin(), part.scores.end());
      start = end;
      chunk = std::min(chunk * 2, kLargestChunk);
    }
  } else {
    candidates = zero_scored(ids);
    RETURN_IF_ERROR(filter_candidates(select, source, candidates, now_ms));
  }
  ids = std::vector<uint64_t>();

  // Documents fetched for ORDER BY and DISTINCT, with the fields they hold.
  search::DocumentMap documents;
  DocumentFields fetched;
  if (ordered || select.distinct) {
    if (ordered) merge_document_fields(fetched, order_by_document_fields(*select.order_by));
    if (select.distinct) merge_document_fields(fetched, select_list_document_fields(select.items));
    if (!fetched.empty()) {
      ASSIGN_OR_RETURN(documents, source.fetch_documents(candidates.ids, fetched));
    }
    const ColumnTypeMap types = source.column_types();
    if (ordered) apply_order_by(candidates, *select.order_by, documents, types, now_ms);
    if (select.distinct) apply_distinct(candidates, select.items, documents, types, now_ms);
  }

  const core::CandidateSet window = select_window(candidates, select.offset, select.limit);
  const DocumentFields fields = projection_document_fields(select);
  if (!fields.empty() && !window.empty() && !(!fetched.empty() && document_fields_cover(fetched, fields))) {
    ASSIGN_OR_RETURN(documents, source.fetch_documents(window.ids, fields));
  }
  ColumnTypeMap types;
  int64_t projection_now = 0;
  if (projection_has_computed(select)) {
    types = source.column_types();
    projection_now = source.now_ms();
  }
  SelectRows rows;
  ASSIGN_OR_RETURN(rows.columns,
                   project_output_columns(select, window.ids, window.scores, documents, types, projection_now));
  rows.ids = window.ids;
  rows.scores = window.scores;
  return rows;
}

}  // namespace quivra::query
