/*
 * Builds the output columns for a SELECT window. project_output_columns walks the select list
 * once: ids and scores become typed columns directly, and text columns are filled from the fetched
 * DocumentMap through per_row. Computed items are evaluated with the scalar-function evaluator,
 * and a HIGHLIGHT snippet column is appended last. projection_document_fields and
 * projection_has_computed let the caller decide beforehand whether documents must be fetched and
 * the clock read. Output columns are deduplicated by name, and the first column of a name is kept.
 */
#include "query/projection.h"

#include <algorithm>

#include "query/row_order.h"
#include "query/row_order_internal.h"
#include "query/scalar_functions.h"
#include "search/search_records.h"
#include "search/snippet.h"
#include "sql/select_renderer.h"

namespace quivra::query {

namespace {

using detail::find_document;

constexpr std::string_view kAggregateInProjection = "aggregates require GROUP BY (analytics path)";

// Names are compared byte for byte, so "ID" and "id" count as different columns.
bool has_column(const std::vector<ResultColumn>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(), [&](const ResultColumn& c) { return c.name == name; });
}

ResultColumn id_column(std::string name, std::span<const uint64_t> ids) {
  return ResultColumn{std::move(name), ResultValues{ResultValues::UInt64{{ids.begin(), ids.end()}}}};
}

ResultColumn score_column(std::string name, std::span<const float> scores) {
  return ResultColumn{std::move(name), ResultValues{ResultValues::Float32{{scores.begin(), scores.end()}}}};
}

ResultColumn text_column(std::string name, std::vector<std::string> values) {
  return ResultColumn{std::move(name), ResultValues{ResultValues::Text{std::move(values)}}};
}

// Per row: `value(id, document or null, score)`.
template <typename Fn>
std::vector<std::string> per_row(std::span<const uint64_t> ids, std::span<const float> scores,
                                 const search::DocumentMap& documents, Fn value) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // A missing score reads as 0, which lets document_texts pass an empty score span.
    const float score = i < scores.size() ? scores[i] : 0.0f;
    // find_document yields null for an id with no fetched document; each callback turns that into
    // an empty text.
    out.push_back(value(ids[i], find_document(documents, ids[i]), score));
  }
  return out;
}

std::vector<std::string> document_texts(std::span<const uint64_t> ids, const search::DocumentMap& documents) {
  return per_row(ids, {}, documents, [](uint64_t, const runtime::CorpusDocumentRecord* doc, float) {
    return doc != nullptr ? doc->text : std::string();
  });
}

}  // namespace

DocumentFields projection_document_fields(const sql::SelectStatement& select) {
  DocumentFields fields = select_list_document_fields(select.items);
  // The snippet is cut from the document text, so HIGHLIGHT needs the text even when no column
  // names it.
  if (select.highlight) fields.text = true;
  return fields;
}

bool projection_has_computed(const sql::SelectStatement& select) {
  return std::any_of(select.items.begin(), select.items.end(), [](const sql::SelectItem& item) {
    return std::holds_alternative<sql::SelectItem::Computed>(item.node);
  });
}

core::Result<std::vector<ResultColumn>> project_output_columns(const sql::SelectStatement& select,
                                                               std::span<const uint64_t> ids,
                                                               std::span<const float> scores,
                                                               const search::DocumentMap& documents,
                                                               const ColumnTypeMap& types, int64_t now_ms) {
  std::vector<ResultColumn> columns;
  // An empty select list gives exactly id then score, because the loop below has nothing to add.
  if (select.items.empty()) {
    columns.push_back(id_column("id", ids));
    columns.push_back(score_column("score", scores));
  }
  for (const sql::SelectItem& item : select.items) {
    // Any aggregate aborts the whole projection, even when earlier columns were already built.
    if (std::holds_alternative<sql::SelectItem::AggregateCall>(item.node)) {
      return core::Status::invalid_argument(std::string(kAggregateInProjection));
    }
    if (std::holds_alternative<sql::SelectItem::Wildcard>(item.node)) {
      // Each wildcard part checks its own name. For example, "SELECT score AS id, *" keeps the
      // aliased id and adds only score and text.
      if (!has_column(columns, "id")) columns.push_back(id_column("id", ids));
      if (!has_column(columns, "score")) columns.push_back(score_column("score", scores));
      if (!has_column(columns, "text")) columns.push_back(text_column("text", document_texts(ids, documents)));
      continue;
    }
    // An item without an output name gets the empty name, so a second such item is dropped as a
    // duplicate.
    std::string name = sql::select_item_output_name(item).value_or(std::string());
    if (has_column(columns, name)) continue;  // the first column of a name wins
    if (const auto* named = std::get_if<sql::SelectItem::NamedColumn>(&item.node)) {
      // The reserved names are matched on the item's column name, not its alias, so "SELECT title
      // AS id" reads the metadata title.
      if (named->name == "id") {
        columns.push_back(id_column(std::move(name), ids));
      } else if (named->name == "score") {
        columns.push_back(score_column(std::move(name), scores));
      } else if (named->name == "text") {
        columns.push_back(text_column(std::move(name), document_texts(ids, documents)));
      } else {
        // Any other name is a metadata lookup of the raw stored text, empty when the document or
        // the key is absent.
        columns.push_back(text_column(
            std::move(name),
            per_row(ids, scores, documents, [&](uint64_t, const runtime::CorpusDocumentRecord* doc, float) {
              if (doc == nullptr) return std::string();
              const auto it = doc->metadata.find(named->name);
              return it == doc->metadata.end() ? std::string() : it->second;
            })));
      }
    } else if (const auto* computed = std::get_if<sql::SelectItem::Computed>(&item.node)) {
      columns.push_back(text_column(
          std::move(name),
          per_row(ids, scores, documents, [&](uint64_t id, const runtime::CorpusDocumentRecord* doc, float score) {
            // candidate_row gives the evaluator the row's id, score and document; a value with no
            // text form becomes an empty string.
            const ScalarValue value =
                eval_scalar_function(computed->expr, detail::candidate_row(id, score, doc), types, now_ms);
            return scalar_value_to_text(value).value_or(std::string());
          })));
    }
  }
  if (select.highlight) {
    // Without a SPARSE query the term set is empty, but the snippet column is still added.
    const search::QueryTermSet terms =
        select.sparse_query ? search::collect_query_terms(*select.sparse_query) : search::QueryTermSet();
    columns.push_back(text_column(
        "snippet", search::highlight_hits(ids, documents, terms, select.highlight_len.value_or(search::kDefaultSnippetLen))));
  }
  return columns;
}

}  // namespace quivra::query
