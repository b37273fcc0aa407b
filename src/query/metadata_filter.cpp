/*
 * Implements the WHERE and JOIN candidate filters. Both fetch the candidates' documents through
 * fetch_document_map and prune the CandidateSet in place with keep_candidates, which keeps the
 * order and scores of the rows it does not drop. For a JOIN, collect_join_keys first builds a
 * JoinKeySet from the joined table through db::scan_table_documents, reading either in-memory
 * documents or segment rows. keep_join_matches then tests each candidate's left-column value
 * against that set. semi_join_candidates chains these steps, and semi_join_with_keys takes a set
 * collected earlier.
 */
#include "query/metadata_filter.h"

#include <vector>

#include "query/row_predicate.h"
#include "runtime/document_table.h"
#include "storage/segment_row_scan.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/table_settings.h"

namespace quivra::query {

namespace {

// A fetch error returns here, before any candidate is touched, which is why callers leave the
// candidates unchanged on failure.
core::Result<search::DocumentMap> fetch_document_map(db::EngineDatabase& db, std::string_view table,
                                                     std::span<const uint64_t> ids) {
  ASSIGN_OR_RETURN(std::vector<runtime::CorpusDocumentRecord> records, db.fetch_documents(table, ids));
  return search::documents_by_id(std::move(records));
}

// Keeps the rows whose position `keep` accepts, in order.
template <typename Keep>
void keep_candidates(core::CandidateSet& candidates, Keep keep) {
  // Surviving positions are collected in ascending order, so order is preserved; e.g. four rows
  // kept at 0 and 2 give {0, 2}. candidate_set_keep_positions runs only when something was
  // dropped, so a filter that keeps every row leaves the set as it was.
  std::vector<size_t> kept;
  kept.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (keep(i)) kept.push_back(i);
  }
  if (kept.size() != candidates.size()) core::candidate_set_keep_positions(candidates, kept);
}

}  // namespace

void keep_where_matches(const sql::SqlPredicate& predicate, const ColumnTypeMap& types,
                        const search::DocumentMap& documents, core::CandidateSet& candidates, int64_t now_ms) {
  // The declared types are copied so that "id" can be forced to Int without changing the caller's
  // map; this overrides a declared column named id.
  ColumnTypeMap where_types = types;
  where_types.insert_or_assign("id", core::ColumnType::Int);
  // One row object is reused for every candidate and reassigned from the metadata each time, so no
  // field of a previous document carries over.
  PredicateRow row;
  keep_candidates(candidates, [&](size_t i) {
    const uint64_t id = candidates.ids[i];
    const auto doc = documents.find(id);
    if (doc == documents.end()) return false;
    row = doc->second.metadata;
    // The id overrides any metadata field named "id" and is written in decimal, e.g. 42 becomes
    // "42".
    row.insert_or_assign("id", std::to_string(id));
    return eval_row_predicate(predicate, row, where_types, now_ms);
  });
}

core::Status apply_metadata_filter(db::EngineDatabase& db, std::string_view table,
                                   const sql::SqlPredicate& predicate, core::CandidateSet& candidates,
                                   int64_t now_ms) {
  // Returning before the types are read or documents fetched means an empty set costs no store
  // access.
  if (candidates.empty()) return core::OkStatus();
  const ColumnTypeMap types = db::table_column_types(db, table);
  ASSIGN_OR_RETURN(const search::DocumentMap documents, fetch_document_map(db, table, candidates.ids));
  keep_where_matches(predicate, types, documents, candidates, now_ms);
  return core::OkStatus();
}

core::Result<JoinKeySet> collect_join_keys(db::EngineDatabase& db, std::string_view table,
                                           std::string_view column) {
  // This also validates the table name, so a refused name fails here before any scan.
  RETURN_IF_ERROR(db::ensure_table_index_set(db, table).status());
  JoinKeySet keys;
  const std::string key(column);
  const storage::MetadataKeys wanted{key};
  // There are two visitors. The first reads the in-memory table by dictionary code for each slot;
  // the second streams segment rows restricted to the one wanted key. Both skip ids in the
  // tombstone set.
  RETURN_IF_ERROR(db::scan_table_documents(
      db, table,
      [&](const runtime::DocumentTable& documents, const storage::TombstoneSet& excluded) {
        const runtime::MetadataColumn* values = documents.metadata_columns().column(key);
        // A table without this metadata column contributes no keys rather than an error.
        if (values == nullptr) return;
        documents.visit_slots([&](uint64_t id, size_t slot) {
          const uint32_t code = values->code_at(slot);
          if (code == runtime::MetadataColumn::kMissing || excluded.contains(id)) return;
          keys.values.insert(std::string(values->text(code)));
        });
      },
      [&](const std::string& path, const std::vector<storage::TypedColumn>& column_types,
          const storage::TombstoneSet& excluded, core::FileSystem& fs) {
        return storage::scan_segment_metadata_rows(
            path, column_types, wanted,
            [&](uint64_t id, storage::MetadataRow& metadata) {
              if (excluded.contains(id)) return core::OkStatus();
              const auto it = metadata.find(key);
              // A row without the key adds nothing; the set keeps each distinct text once.
              if (it != metadata.end()) keys.values.insert(std::move(it->second));
              return core::OkStatus();
            },
            fs);
      }));
  return keys;
}

void keep_join_matches(std::string_view left_column, const JoinKeySet& keys, const search::DocumentMap& documents,
                       core::CandidateSet& candidates) {
  keep_candidates(candidates, [&](size_t i) {
    const auto doc = documents.find(candidates.ids[i]);
    if (doc == documents.end()) return false;
    const auto value = doc->second.metadata.find(left_column);
    return value != doc->second.metadata.end() && keys.contains(value->second);
  });
}

core::Status semi_join_with_keys(db::EngineDatabase& db, std::string_view table, const sql::JoinClause& join,
                                 const JoinKeySet& keys, core::CandidateSet& candidates) {
  RETURN_IF_ERROR(db::ensure_table_index_set(db, table).status());
  if (candidates.empty()) return core::OkStatus();
  // With no keys no candidate can match, so the set is emptied without fetching any document.
  if (keys.values.empty()) {
    candidates = core::CandidateSet{};
    return core::OkStatus();
  }
  ASSIGN_OR_RETURN(const search::DocumentMap documents, fetch_document_map(db, table, candidates.ids));
  keep_join_matches(join.left_column, keys, documents, candidates);
  return core::OkStatus();
}

core::Status semi_join_candidates(db::EngineDatabase& db, std::string_view table, const sql::JoinClause& join,
                                  core::CandidateSet& candidates) {
  RETURN_IF_ERROR(db::ensure_table_index_set(db, table).status());
  // The keys come from the joined table's right column, while the left column is read from the
  // candidates' own documents in `table`.
  ASSIGN_OR_RETURN(const JoinKeySet keys, collect_join_keys(db, join.table, join.right_column));
  return semi_join_with_keys(db, table, join, keys, candidates);
}

}  // namespace quivra::query
