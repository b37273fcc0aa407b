/*
 * Runs a plain table scan as a resumable cursor. start lists and sorts the ids once. It then
 * either sets up a lazy chunked walk (for filtered scans without reordering or DISTINCT) or
 * filters everything up front and applies ORDER BY and DISTINCT. page calls start on first use,
 * extends the walk only as far as the requested window needs, fetches documents for the projection
 * and builds the output columns.
 */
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
// Chunks double after each step (256, 512, 1024, ...) until capped here, so short windows stay
// cheap and long walks need few source calls.
constexpr size_t kLargestChunk = 65536;

// Appends the ids a predicate names and reports whether the whole predicate had a recognised
// shape. On false, `ids` may hold a partial list, which ids_from_where discards.
bool append_where_ids(const SqlPredicate& predicate, std::vector<uint64_t>& ids) {
  const auto parse = [](const std::string& text) { return core::parse_u64(core::trim_white_space(text)); };
  if (const auto* cmp = std::get_if<SqlPredicate::Compare>(&predicate.node)) {
    // Only equality on id counts: `id > 5`, or a value that does not parse as an unsigned number,
    // makes the whole WHERE unusable as an id list.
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
  // An OR of id lists is their concatenation: `id = 3 OR id IN (1, 3)` gives [3, 1, 3], repeats
  // kept.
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
  // WHERE runs before JOIN, so the semi-join only probes rows the WHERE kept.
  if (select.where_clause) RETURN_IF_ERROR(source.filter_where(*select.where_clause, candidates, now_ms));
  if (select.join) RETURN_IF_ERROR(source.semi_join(*select.join, candidates));
  return core::OkStatus();
}

// Every score is 0 because a table scan has no relevance ranking, which is why ORDER BY score
// keeps the id order.
core::CandidateSet zero_scored(std::span<const uint64_t> ids) {
  core::CandidateSet set;
  set.ids.assign(ids.begin(), ids.end());
  set.scores.assign(ids.size(), 0.0f);
  return set;
}

}  // namespace

int64_t TableScanSource::now_ms() { return statement_now_ms(); }

core::Result<std::vector<uint64_t>> TableScanSource::filter_in_one_pass(const sql::SelectStatement& select,
                                                                        std::span<const uint64_t> ids,
                                                                        int64_t now_ms) {
  core::CandidateSet candidates = zero_scored(ids);
  RETURN_IF_ERROR(filter_candidates(select, *this, candidates, now_ms));
  return std::move(candidates.ids);
}

std::optional<std::vector<uint64_t>> ids_from_where(const SqlPredicate& predicate) {
  std::vector<uint64_t> ids;
  if (!append_where_ids(predicate, ids)) return std::nullopt;
  return ids;
}

TableScanCursor::TableScanCursor(const sql::SelectStatement& select, TableScanSource& source)
    : select_(select), source_(source) {}

core::Status TableScanCursor::start() {
  started_ = true;
  std::optional<std::vector<uint64_t>> named;
  // Named ids skip live_ids entirely. Named ids that have no row are later dropped by
  // filter_where, since it drops candidates without a document.
  if (select_.where_clause) named = ids_from_where(*select_.where_clause);
  if (named) {
    ids_ = std::move(*named);
    named_ = true;
  } else {
    ASSIGN_OR_RETURN(ids_, source_.live_ids());
  }
  // Sorting makes the walk and the unordered output ascend by id, and named repeats end up
  // adjacent.
  std::sort(ids_.begin(), ids_.end());
  now_ms_ = source_.now_ms();

  const bool ordered = select_.order_by && select_.order_by->column != "score";
  // Lazy walking is used only when filtering is needed and nothing reorders or deduplicates the
  // rows. Without WHERE or JOIN, every id is already a row and no walk is needed.
  if (!ordered && !select_.distinct && (select_.where_clause || select_.join)) {
    // Filtering keeps the id order, so a window is known as soon as its end
    // has passed.
    walked_ = true;
    chunk_ = kFirstChunk;
    return core::OkStatus();
  }
  // Reached only for ordered or distinct scans. A large, unnamed, filtered id list goes to the
  // source's one-pass filter instead of the ordinary filters.
  if (!named_ && ids_.size() > kOnePassAfter && (select_.where_clause || select_.join)) {
    ASSIGN_OR_RETURN(std::vector<uint64_t> kept, source_.filter_in_one_pass(select_, ids_, now_ms_));
    candidates_ = zero_scored(kept);
  } else {
    candidates_ = zero_scored(ids_);
    RETURN_IF_ERROR(filter_candidates(select_, source_, candidates_, now_ms_));
  }
  // Only the walk reads ids_, and this path never walks, so the list is released.
  ids_ = std::vector<uint64_t>();
  if (ordered || select_.distinct) {
    // Only the key fields of ORDER BY and DISTINCT are fetched here. page reuses these documents
    // when they already cover the projection's fields.
    if (ordered) merge_document_fields(fetched_, order_by_document_fields(*select_.order_by));
    if (select_.distinct) merge_document_fields(fetched_, select_list_document_fields(select_.items));
    if (!fetched_.empty()) {
      ASSIGN_OR_RETURN(documents_, source_.fetch_documents(candidates_.ids, fetched_));
      // A row deleted since its id was listed has no document any more.
      drop_candidates(candidates_, 0, [&](uint64_t id) { return !documents_.contains(id); });
    }
    const ColumnTypeMap types = source_.column_types();
    if (ordered) apply_order_by(candidates_, *select_.order_by, documents_, types, now_ms_);
    if (select_.distinct) apply_distinct(candidates_, select_.items, documents_, types, now_ms_);
  }
  return core::OkStatus();
}

core::Status TableScanCursor::walk_until(uint64_t wanted) {
  while (next_ < ids_.size() && candidates_.size() < wanted) {
    // Once the walk over live ids has reached kOnePassAfter, the remainder goes to
    // filter_in_one_pass in one call and the walk ends.
    if (!named_ && next_ >= kOnePassAfter) {
      // Matches are sparse: one pass over the rest of the table costs less
      // than fetching it chunk by chunk.
      ASSIGN_OR_RETURN(const std::vector<uint64_t> kept,
                       source_.filter_in_one_pass(select_, std::span<const uint64_t>(ids_).subspan(next_), now_ms_));
      candidates_.ids.insert(candidates_.ids.end(), kept.begin(), kept.end());
      candidates_.scores.resize(candidates_.ids.size(), 0.0f);
      next_ = ids_.size();
      break;
    }
    const size_t end = std::min(ids_.size(), next_ + chunk_);
    core::CandidateSet part = zero_scored(std::span<const uint64_t>(ids_).subspan(next_, end - next_));
    RETURN_IF_ERROR(filter_candidates(select_, source_, part, now_ms_));
    candidates_.ids.insert(candidates_.ids.end(), part.ids.begin(), part.ids.end());
    candidates_.scores.insert(candidates_.scores.end(), part.scores.begin(), part.scores.end());
    next_ = end;
    // For example, after chunks 256 through 8192, next_ is 16128, still under kOnePassAfter, so
    // one more chunk of 16384 runs before the rest goes to one pass.
    chunk_ = std::min(chunk_ * 2, kLargestChunk);
  }
  return core::OkStatus();
}

core::Result<SelectRows> TableScanCursor::page(uint32_t offset, uint32_t limit) {
  if (!started_) RETURN_IF_ERROR(start());
  // A limit of 0 counts as 1. Offset 10 with limit 5 gives end 15, the number of rows the walk
  // must pass. The 64-bit sum cannot overflow.
  const uint64_t end = uint64_t{offset} + std::max<uint32_t>(limit, 1);
  const DocumentFields fields = projection_document_fields(select_);
  // Documents are fetched only when the projection reads fields that the documents fetched for
  // ORDER BY or DISTINCT do not already cover.
  const bool fetch = !fields.empty() && !(!fetched_.empty() && document_fields_cover(fetched_, fields));
  // A row deleted since its id was listed has no document any more: it
  // leaves the rows, and the next one moves into the window (rows before
  // the window stay where they are).
  const auto extend = [&]() { return walked_ ? walk_until(end) : core::OkStatus(); };
  FetchedWindow page;
  if (fetch) {
    ASSIGN_OR_RETURN(page, fetch_window_documents(
                               candidates_, offset, limit,
                               [&](const std::vector<uint64_t>& ids) { return source_.fetch_documents(ids, fields); },
                               extend));
  } else {
    RETURN_IF_ERROR(extend());
    page.window = select_window(candidates_, offset, limit);
  }
  const core::CandidateSet& window = page.window;
  const search::DocumentMap* documents = fetch ? &page.documents : &documents_;
  ColumnTypeMap types;
  int64_t projection_now = 0;
  // Column types and a fresh clock reading are taken only when the projection computes values.
  // Otherwise they stay empty and 0.
  if (projection_has_computed(select_)) {
    types = source_.column_types();
    projection_now = source_.now_ms();
  }
  SelectRows rows;
  ASSIGN_OR_RETURN(rows.columns,
                   project_output_columns(select_, window.ids, window.scores, *documents, types, projection_now));
  rows.ids = window.ids;
  rows.scores = window.scores;
  return rows;
}

core::Result<SelectRows> run_table_scan(const sql::SelectStatement& select, TableScanSource& source) {
  TableScanCursor cursor(select, source);
  // Each call builds a fresh cursor, so this answers one window and discards the walk state.
  return cursor.page(select.offset, select.limit);
}

}  // namespace quivra::query
