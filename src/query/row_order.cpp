/*
 * Implements the row steps that follow retrieval. It builds ORDER BY keys from fetched documents
 * or from an evaluated expression, orders positions with a stable merge sort, deduplicates by
 * DISTINCT row keys, and cuts the LIMIT/OFFSET window. It also fetches the window's documents,
 * dropping candidates whose documents are gone. Candidates move only through the core position
 * helpers, so each score stays with its id. The detail helpers build the ScalarRow that
 * expressions evaluate against, and the document-field functions tell callers what to fetch before
 * these steps run.
 */
#include "query/row_order.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "query/declared_values.h"
#include "query/row_order_internal.h"
#include "query/scalar_functions.h"
#include "query/text_key_internal.h"

namespace quivra::query {

namespace detail {

const MetadataMap& empty_metadata() {
  // Static, so a row built without a document points at a map that outlives it, as candidate_row
  // requires.
  static const MetadataMap empty;
  return empty;
}

const runtime::CorpusDocumentRecord* find_document(const search::DocumentMap& documents, uint64_t id) {
  const auto it = documents.find(id);
  return it == documents.end() ? nullptr : &it->second;
}

ScalarRow candidate_row(uint64_t id, float score, const runtime::CorpusDocumentRecord* doc) {
  ScalarRow row;
  row.id = id;
  row.score = score;
  if (doc != nullptr) {
    row.text = doc->text;
    // Only a pointer is stored, so the row is valid only while this DocumentMap entry lives.
    row.metadata = &doc->metadata;
  } else {
    row.metadata = &empty_metadata();
  }
  return row;
}

float score_at(const core::CandidateSet& candidates, size_t position) {
  // Example: with 3 ids and 2 scores, position 2 yields 0.0f.
  return position < candidates.scores.size() ? candidates.scores[position] : 0.0f;
}

}  // namespace detail

namespace {

using detail::candidate_row;
using detail::find_document;
using detail::score_at;

// Null shares Text's branch, so a Null value gets a Text key with empty text.
core::ColumnType type_of_value(const ScalarValue& v) {
  switch (v.kind()) {
    case ScalarKind::Int:
      return core::ColumnType::Int;
    case ScalarKind::Float:
      return core::ColumnType::Float;
    case ScalarKind::Bool:
      return core::ColumnType::Bool;
    case ScalarKind::Null:
    case ScalarKind::Text:
      break;
  }
  return core::ColumnType::Text;
}

// A missing document and a missing field both give an empty string, so their keys are equal.
std::string metadata_value(const runtime::CorpusDocumentRecord* doc, std::string_view name) {
  if (doc == nullptr) return std::string();
  const auto it = doc->metadata.find(name);
  return it == doc->metadata.end() ? std::string() : it->second;
}

}  // namespace

std::vector<SortKey> order_by_keys(const core::CandidateSet& candidates, const sql::OrderBy& order_by,
                                   const search::DocumentMap& documents, const ColumnTypeMap& types,
                                   int64_t now_ms) {
  std::vector<SortKey> keys;
  keys.reserve(candidates.ids.size());
  core::ColumnType column_type = core::ColumnType::Text;
  // The column's type is looked up once for all candidates; with a key expression, each
  // candidate's type comes from its own value instead.
  if (!order_by.key) {
    if (const auto t = types.find(order_by.column); t != types.end()) column_type = t->second;
  }
  for (size_t i = 0; i < candidates.ids.size(); ++i) {
    const uint64_t id = candidates.ids[i];
    const runtime::CorpusDocumentRecord* doc = find_document(documents, id);
    if (!order_by.key) {
      keys.push_back(SortKey{metadata_value(doc, order_by.column), column_type});
      continue;
    }
    const ScalarValue value = eval_scalar_function(*order_by.key, candidate_row(id, score_at(candidates, i), doc),
                                                   types, now_ms);
    // Keys of one ORDER BY can carry different types, for example Int on one row and Text on
    // another.
    keys.push_back(SortKey{scalar_value_to_text(value).value_or(std::string()), type_of_value(value)});
  }
  return keys;
}

bool sort_key_before(const SortKey& a, const SortKey& b, bool descending) {
  // Only a's type is used. When it gives no order, the raw byte comparison below decides.
  std::partial_ordering ord = compare_declared_values(a.column_type, a.text, b.text);
  if (ord == std::partial_ordering::unordered) {
    const int c = a.text.compare(b.text);  // unsigned bytes; a proper prefix first
    ord = c < 0 ? std::partial_ordering::less
                : c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent;
  }
  // Equal keys answer false both ways, so the merge keeps equal candidates in their earlier order,
  // also when descending.
  return descending ? ord > 0 : ord < 0;
}

std::vector<size_t> stable_sort_positions(size_t n, const std::function<bool(size_t, size_t)>& before) {
  std::vector<size_t> positions(n);
  for (size_t i = 0; i < n; ++i) positions[i] = i;
  std::vector<size_t> merged(n);
  // Bottom-up merge of runs of width 1, 2, 4, ...: each pass moves every
  // position exactly once, so the sort ends after ceil(log2 n) passes and
  // keeps every position whatever `before` answers.
  for (size_t width = 1; width < n; width *= 2) {
    // Example: n = 5 runs widths 1, 2 and 4, which is three passes.
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      // Both bounds clamp to n, so the last right run may be short or empty (mid == hi), and the
      // left run is then copied unchanged.
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo;
      size_t j = mid;
      size_t k = lo;
      while (i < mid && j < hi) {
        // The right run's element goes first only when strictly before.
        merged[k++] = before(positions[j], positions[i]) ? positions[j++] : positions[i++];
      }
      while (i < mid) merged[k++] = positions[i++];
      while (j < hi) merged[k++] = positions[j++];
    }
    // Every slot 0..n-1 of merged was written this pass, so after the swap it is the complete
    // input for the next width.
    positions.swap(merged);
  }
  return positions;
}

void apply_order_by(core::CandidateSet& candidates, const sql::OrderBy& order_by,
                    const search::DocumentMap& documents, const ColumnTypeMap& types, int64_t now_ms) {
  // Keys are computed once up front, so each expression runs n times and not once per comparison.
  const std::vector<SortKey> keys = order_by_keys(candidates, order_by, documents, types, now_ms);
  const std::vector<size_t> order = stable_sort_positions(
      keys.size(), [&](size_t a, size_t b) { return sort_key_before(keys[a], keys[b], order_by.descending); });
  // Applies the sorted permutation to ids and scores together.
  core::candidate_set_keep_positions(candidates, order);
}

std::string format_distinct_score(float score) {
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  char buf[64];
  // At six decimals, scores that differ only below 1e-6 share one DISTINCT key; for example,
  // 0.1234561 and 0.1234564 both give "0.123456".
  const int n = std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(score));
  // snprintf returns the full length it needed, so this check rejects a truncated buffer.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // The largest float needs 46 characters; this is never reached.
  return std::string(buf);
}

std::vector<std::string> distinct_row_key(const core::CandidateSet& candidates, size_t position,
                                          const std::vector<sql::SelectItem>& items,
                                          const search::DocumentMap& documents, const ColumnTypeMap& types,
                                          int64_t now_ms) {
  const uint64_t id = candidates.ids[position];
  const float score = score_at(candidates, position);
  const runtime::CorpusDocumentRecord* doc = find_document(documents, id);
  // The lambda copies the text only when an item needs it.
  const auto text = [&] { return doc != nullptr ? doc->text : std::string(); };
  std::vector<std::string> key;
  if (items.empty()) {
    key.push_back(std::to_string(id));
    return key;
  }
  for (const sql::SelectItem& item : items) {
    if (std::holds_alternative<sql::SelectItem::Wildcard>(item.node)) {
      key.push_back(std::to_string(id));
      key.push_back(format_distinct_score(score));
      key.push_back(text());
    } else if (const auto* named = std::get_if<sql::SelectItem::NamedColumn>(&item.node)) {
      if (named->name == "id") {
        key.push_back(std::to_string(id));
      } else if (named->name == "text") {
        key.push_back(text());
      } else if (named->name == "score") {
        key.push_back(format_distinct_score(score));
      } else {
        // An absent field and an empty value give the same key part, so such rows count as
        // duplicates.
        key.push_back(metadata_value(doc, named->name));
      }
    } else if (const auto* computed = std::get_if<sql::SelectItem::Computed>(&item.node)) {
      const ScalarValue value = eval_scalar_function(computed->expr, candidate_row(id, score, doc), types, now_ms);
      key.push_back(scalar_value_to_text(value).value_or(std::string()));
    }
  }
  return key;
}

void apply_distinct(core::CandidateSet& candidates, const std::vector<sql::SelectItem>& items,
                    const search::DocumentMap& documents, const ColumnTypeMap& types, int64_t now_ms) {
  // Keys stay lists of parts instead of one joined string, so ("a","bc") and ("ab","c") remain
  // distinct.
  std::unordered_set<std::vector<std::string>, detail::TextListHash, detail::TextListEqual> seen;
  std::vector<size_t> kept;
  for (size_t i = 0; i < candidates.ids.size(); ++i) {
    // insert fails for a repeated key, so only the first occurrence in the current order survives;
    // after ORDER BY, that is the best-placed row.
    if (seen.insert(distinct_row_key(candidates, i, items, documents, types, now_ms)).second) kept.push_back(i);
  }
  core::candidate_set_keep_rows(candidates, kept);
}

core::CandidateSet select_window(const core::CandidateSet& candidates, uint32_t offset, uint32_t limit) {
  return core::candidate_set_slice(candidates, offset, limit == 0 ? 1 : limit);
}

core::Result<FetchedWindow> fetch_window_documents(
    core::CandidateSet& candidates, uint32_t offset, uint32_t limit,
    const std::function<core::Result<search::DocumentMap>(const std::vector<uint64_t>&)>& fetch,
    const std::function<core::Status()>& extend) {
  FetchedWindow out;
  // rows is the window's size; ahead is the extra read-ahead beyond it.
  const size_t rows = limit == 0 ? 1 : limit;
  // Rows past the window fetched with it: none at first; once rows were
  // found gone, twice as many at every round, so that a run of rows deleted
  // since they were listed is passed over in a number of rounds (each a
  // fetch and a pass over the candidates) that grows with its logarithm.
  size_t ahead = 0;
  while (true) {
    // Runs before each slice so that a cursor which lists lazily has at least offset + rows +
    // ahead candidates.
    if (extend) RETURN_IF_ERROR(extend());
    out.window = core::candidate_set_slice(candidates, offset, rows + ahead);
    std::vector<uint64_t> asked;
    for (uint64_t id : out.window.ids) {
      // Ids fetched in earlier rounds are not asked again.
      if (!out.documents.contains(id)) asked.push_back(id);
    }
    // Sorted, distinct ids are what fetch expects, and they keep gone sorted for the binary_search
    // below.
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    std::vector<uint64_t> gone;
    if (!asked.empty()) {
      ASSIGN_OR_RETURN(search::DocumentMap part, fetch(asked));
      // asked holds only ids not yet present, so every entry of part moves in.
      out.documents.merge(part);
      for (uint64_t id : asked) {
        if (!out.documents.contains(id)) gone.push_back(id);
      }
    }
    if (gone.empty()) {
      // Re-cuts at the true window, so read-ahead rows are not returned, though their documents
      // stay in out.documents.
      out.window = select_window(candidates, offset, limit);
      return out;
    }
    // Only positions from offset on are dropped, so rows before the window keep their places.
    drop_candidates(candidates, offset, [&](uint64_t id) { return std::binary_search(gone.begin(), gone.end(), id); });
    // Example: with limit 10, ahead grows 0, 10, 20, 40 over successive rounds that find gone
    // rows.
    ahead = std::max(rows, 2 * ahead);
  }
}

DocumentFields order_by_document_fields(const sql::OrderBy& order_by) {
  if (order_by.key) return expr_document_fields(*order_by.key);
  DocumentFields fields;
  // "score" comes from the candidates; any other name, "id" and "text" included, is read as
  // metadata, as order_by_keys does.
  if (order_by.column != "score") add_metadata_field(fields, order_by.column);
  return fields;
}

DocumentFields select_list_document_fields(const std::vector<sql::SelectItem>& items) {
  DocumentFields fields;
  for (const sql::SelectItem& item : items) {
    if (std::holds_alternative<sql::SelectItem::Wildcard>(item.node)) {
      fields.text = true;
    } else if (const auto* named = std::get_if<sql::SelectItem::NamedColumn>(&item.node)) {
      if (named->name == "text") {
        fields.text = true;
      } else if (named->name != "id" && named->name != "score") {
        add_metadata_field(fields, named->name);
      }
    } else if (const auto* computed = std::get_if<sql::SelectItem::Computed>(&item.node)) {
      merge_document_fields(fields, expr_document_fields(computed->expr));
    }
  }
  return fields;
}

}  // namespace quivra::query
