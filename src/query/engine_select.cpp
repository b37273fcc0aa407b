/*
 * Runs SELECT statements over an EngineDatabase. StoreTableScanSource gives the table-scan
 * executor its live ids, WHERE and JOIN filters and document fetches. StoreAnalyticsSource gives
 * the analytics executor row scans, row counts and candidate rows. EngineSelectBackend gives
 * dispatch_select its probes and routes. The execute_ functions wrap each route, prepare the
 * table's index set first when scanning, and turn results into SelectOutcome. SelectStream pages
 * one statement: its first page chooses a route and keeps that route's state, and later pages
 * reuse the state and advance an offset until a short page, an error or an EXPLAIN ends the
 * stream.
 */
#include "query/engine_select.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "query/analytics.h"
#include "query/analytics_scan.h"
#include "query/materialized_view.h"
#include "query/metadata_filter.h"
#include "query/retrieval_select.h"
#include "query/row_predicate.h"
#include "query/select_dispatch.h"
#include "query/table_scan.h"
#include "search/document_map.h"
#include "search/retrieval_dag.h"
#include "storage/segment_row_scan.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/segment_search.h"
#include "db/table_settings.h"
#include "runtime/table_corpus.h"

namespace quivra::query {

namespace {

SelectOutcome error_outcome(std::string message) { return SelectOutcome{SelectOutcome::Error{std::move(message)}}; }

template <typename T>
SelectOutcome outcome_of(core::Result<T> result) {
  // An error result becomes an Error outcome that carries only its message.
  if (result.is_error()) return error_outcome(result.message());
  return SelectOutcome{std::move(result).value()};
}

core::Result<search::DocumentMap> fetch_document_map(db::EngineDatabase& db, std::string_view table,
                                                     std::span<const uint64_t> ids) {
  ASSIGN_OR_RETURN(std::vector<runtime::CorpusDocumentRecord> records, db.fetch_documents(table, ids));
  return search::documents_by_id(std::move(records));
}

// Projected reads of more ids than this take one pass over the table's rows
// instead of a fetch by id.
constexpr size_t kProjectedPassAfter = 4096;

// A table scan's table: the store's live ids, its documents, and the WHERE
// and JOIN filters over them (the JOIN's key set collected once). Large
// filters and key-column reads take one pass over the table's rows that
// decodes only the columns they need.
class StoreTableScanSource final : public TableScanSource {
 public:
  StoreTableScanSource(db::EngineDatabase& db, std::string table) : db_(db), table_(std::move(table)) {}

  // The table store picks the source. In-memory rows go one at a time to collect_live_id, and
  // segment files go to scan_segment_live_ids. Both append to collector.ids, so ids come back in
  // read order, not sorted.
  core::Result<std::vector<uint64_t>> live_ids() override {
    LiveIdCollector collector;
    RETURN_IF_ERROR(db::scan_live_document_ids(
        db_, table_,
        [&](uint64_t id, const storage::TombstoneSet& excluded) {
          // The deleted-id set comes with each row, so the collector's pointer is set before every
          // call.
          collector.excluded = &excluded;
          collect_live_id(collector, id);
        },
        [&](const std::string& path, const std::vector<storage::TypedColumn>&,
            const storage::TombstoneSet& excluded, core::FileSystem& fs) {
          return scan_segment_live_ids(path, &excluded, collector.ids, fs);
        }));
    return std::move(collector.ids);
  }

  core::Status filter_where(const sql::SqlPredicate& predicate, core::CandidateSet& candidates,
                            int64_t now_ms) override {
    // Empty candidates skip the fetch entirely.
    if (candidates.empty()) return core::OkStatus();
    // Fetches every candidate as a whole document by id, then keeps the candidates the predicate
    // matches under the table's column types.
    ASSIGN_OR_RETURN(const search::DocumentMap documents, fetch_document_map(db_, table_, candidates.ids));
    keep_where_matches(predicate, column_types(), documents, candidates, now_ms);
    return core::OkStatus();
  }

  core::Status semi_join(const sql::JoinClause& join, core::CandidateSet& candidates) override {
    // The right table's keys are collected on the first call and reused by later calls on this
    // source.
    RETURN_IF_ERROR(ensure_join_keys(join));
    return semi_join_with_keys(db_, table_, join, *join_keys_, candidates);
  }

  core::Result<std::vector<uint64_t>> filter_in_one_pass(const sql::SelectStatement& select,
                                                         std::span<const uint64_t> ids, int64_t now_ms) override {
    // Gathers the keys the WHERE and JOIN read, then keeps the rows that pass both in one
    // projected pass over the table. The result is sorted and unique.
    if (select.join) RETURN_IF_ERROR(ensure_join_keys(*select.join));
    std::vector<std::string> keys;
    bool where_reads_id = false;
    if (select.where_clause) {
      keys = predicate_columns(*select.where_clause);
      // The WHERE's id is the row id, never a metadata key.
      where_reads_id = std::erase(keys, "id") != 0;
    }
    // The JOIN's left column is read so its value can be looked up in the key set.
    if (select.join) keys.push_back(select.join->left_column);
    ColumnTypeMap where_types = column_types();
    // id is typed Int for the WHERE so comparisons on it are numeric, replacing any declared type
    // under that name.
    where_types.insert_or_assign("id", core::ColumnType::Int);
    MetadataMap copy;
    std::vector<uint64_t> kept;
    RETURN_IF_ERROR(scan_projected(ids, keys, [&](uint64_t id, const MetadataMap& metadata, MetadataMap* scratch) {
      if (select.join) {
        const auto value = metadata.find(select.join->left_column);
        // A row that lacks the left column, or whose value is not among the right table's keys, is
        // dropped.
        if (value == metadata.end() || !join_keys_->contains(value->second)) return;
      }
      if (select.where_clause) {
        const MetadataMap* row = &metadata;
        // In-memory rows are read-only, so they are copied into `copy` before "id" is added. A
        // segment row arrives as its own scratch and is changed in place. `copy` is reassigned for
        // each row that needs it.
        if (where_reads_id) {
          if (scratch == nullptr) {
            copy = metadata;
            scratch = &copy;
          }
          scratch->insert_or_assign("id", std::to_string(id));
          row = scratch;
        }
        if (!eval_row_predicate(*select.where_clause, *row, where_types, now_ms)) return;
      }
      kept.push_back(id);
    }));
    // Rows arrive in the store's read order, so the kept ids are sorted ascending and deduplicated
    // before returning.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
  }

  core::Result<search::DocumentMap> fetch_documents(std::span<const uint64_t> ids,
                                                    const DocumentFields& fields) override {
    // Text, all metadata, or at most 4096 ids go through the fetch by id. Only larger key-column
    // reads take the single pass.
    if (fields.text || fields.all_metadata || ids.size() <= kProjectedPassAfter) {
      return fetch_document_map(db_, table_, ids);
    }
    // Sorted for scan_projected's binary search, with repeats dropped.
    std::vector<uint64_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    search::DocumentMap documents;
    RETURN_IF_ERROR(scan_projected(sorted, fields.metadata, [&](uint64_t id, const MetadataMap& metadata, MetadataMap*) {
      // Each visited id gets a record holding only the requested keys its row has. A missing key
      // stays missing.
      runtime::CorpusDocumentRecord& record = documents[id];
      record.id = id;
      for (const std::string& key : fields.metadata) {
        if (const auto it = metadata.find(key); it != metadata.end()) record.metadata.insert_or_assign(key, it->second);
      }
    }));
    return documents;
  }

  ColumnTypeMap column_types() override {
    // The types are read from the store once and then cached for the life of the source.
    if (!types_) types_ = db::table_column_types(db_, table_);
    return *types_;
  }

 private:
  core::Status ensure_join_keys(const sql::JoinClause& join) {
    // Collected only once; any later call returns at once with the stored set.
    if (join_keys_) return core::OkStatus();
    ASSIGN_OR_RETURN(JoinKeySet keys, collect_join_keys(db_, join.table, join.right_column));
    join_keys_.emplace(std::move(keys));
    return core::OkStatus();
  }

  // Hands every live row whose id is in `sorted_ids` (ascending) to
  // `on_row(id, metadata, scratch)`, with at least the metadata under `keys`
  // (segment rows carry only those), in the order the table store reads
  // them. `scratch` is the row itself when the caller may change it for the
  // duration of the call, else null.
  template <typename OnRow>
  core::Status scan_projected(std::span<const uint64_t> sorted_ids, std::vector<std::string> keys, OnRow on_row) {
    // Sorting and deduplicating gives visit_projected_rows the sorted, once-each key list it
    // requires.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // sorted_ids must be ascending, because each row's id is found by binary search.
    const auto wanted = [&](uint64_t id) { return std::binary_search(sorted_ids.begin(), sorted_ids.end(), id); };
    return db::scan_table_documents(
        db_, table_,
        [&](const runtime::DocumentTable& documents, const storage::TombstoneSet& excluded) {
          visit_projected_rows(documents, keys, [&](uint64_t id, const runtime::MetadataMap& metadata) {
            // In-memory rows are const, so no scratch is offered.
            if (!excluded.contains(id) && wanted(id)) on_row(id, metadata, nullptr);
          });
        },
        [&](const std::string& path, const std::vector<storage::TypedColumn>& column_types,
            const storage::TombstoneSet& excluded, core::FileSystem& fs) {
          return storage::scan_segment_metadata_rows(
              path, column_types, keys,
              [&](uint64_t id, storage::MetadataRow& metadata) {
                // A segment row is passed as its own scratch, so the callback may add entries to
                // it.
                if (!excluded.contains(id) && wanted(id)) on_row(id, metadata, &metadata);
                return core::OkStatus();
              },
              fs);
        });
  }

  db::EngineDatabase& db_;
  std::string table_;
  // The right table's join key set, filled by ensure_join_keys.
  std::optional<JoinKeySet> join_keys_;
  // The table's column types, filled by the first column_types call.
  std::optional<ColumnTypeMap> types_;
};

// An analytics SELECT's table: the store's row scans, its row count, and the
// retrieval SELECT for statements with a retrieval clause.
class StoreAnalyticsSource final : public AnalyticsSource {
 public:
  StoreAnalyticsSource(db::EngineDatabase& db, std::string table) : db_(db), table_(std::move(table)) {}

  // Runs the retrieval clause as a retrieval SELECT and keeps only its ids.
  core::Result<std::vector<uint64_t>> retrieve_ids(const sql::SelectStatement& retrieval) override {
    ASSIGN_OR_RETURN(SelectRows rows, execute_retrieval_select(db_, retrieval));
    return std::move(rows.ids);
  }

  // Unlike the table-scan source, the types are read from the store on every call.
  ColumnTypeMap column_types() override { return db::table_column_types(db_, table_); }

  core::Result<uint64_t> row_count() override { return db::table_row_count(db_, table_); }

  core::Status scan_rows(AnalyticsRowContext& context) override {
    return db::scan_table_documents(
        db_, table_,
        [&](const runtime::DocumentTable& documents, const storage::TombstoneSet& excluded) {
          // The deleted-id set is placed on the context before each source is scanned, so each
          // fold gets that source's set.
          context.excluded = &excluded;
          scan_documents_for_analytics(documents, context);
        },
        [&](const std::string& path, const std::vector<storage::TypedColumn>& column_types,
            const storage::TombstoneSet& excluded, core::FileSystem& fs) {
          context.excluded = &excluded;
          return scan_segment_for_analytics(path, column_types, context, fs);
        });
  }

  core::Status scan_candidate_rows(std::span<const uint64_t> ids, AnalyticsRowContext& context) override {
    // The fetch leaves deleted ids out.
    ASSIGN_OR_RETURN(const std::vector<runtime::CorpusDocumentRecord> records, db_.fetch_documents(table_, ids));
    // No exclusion is applied here, and rows fold in the order the fetch returns them.
    context.excluded = nullptr;
    for (const runtime::CorpusDocumentRecord& record : records) {
      accumulate_analytics_row(context, record.id, record.metadata);
    }
    return core::OkStatus();
  }

 private:
  db::EngineDatabase& db_;
  std::string table_;
};

// The probes of EXPLAIN and the four routes over one database.
class EngineSelectBackend final : public SelectBackend {
 public:
  explicit EngineSelectBackend(db::EngineDatabase& db) : db_(db) {}

  // A database with an empty root has no directory.
  bool has_directory() override { return !db_.root().empty(); }
  bool materialized_view_exists(const std::string& name) override {
    return query::materialized_view_exists(db_, name);
  }
  core::Result<uint64_t> materialized_view_row_count(const std::string& name) override {
    return query::materialized_view_row_count(db_, name);
  }
  core::Result<uint64_t> table_row_count(const std::string& table) override {
    return db::table_row_count(db_, table);
  }
  bool table_has_diskann_index(const std::string& table) override {
    // Each on-disk probe builds a db::Table over the database's root and file system for the named
    // table.
    return db::table_has_diskann_index(db::Table(db_.root(), table, db_.fs()));
  }
  core::Result<bool> table_has_segment_bm25(const std::string& table) override {
    return db::table_has_segment_bm25(db::Table(db_.root(), table, db_.fs()));
  }
  core::Result<bool> table_has_sharded_hnsw(const std::string& table) override {
    // The search takes the partition stage for a corpus with partitions to
    // search, whether or not their graphs have files.
    if (runtime::corpus_partitions_searchable(db_.find_corpus(table))) return true;
    // Without searchable in-memory partitions, the answer comes from the table on disk.
    return db::table_has_sharded_hnsw(db::Table(db_.root(), table, db_.fs()));
  }
  core::Result<uint32_t> manifest_partition_count(const std::string& table) override {
    return db::manifest_partition_count(db::Table(db_.root(), table, db_.fs()));
  }
  core::Result<uint32_t> manifest_segment_workers(const std::string& table) override {
    return db::manifest_segment_workers(db::Table(db_.root(), table, db_.fs()));
  }
  core::Result<std::vector<std::string>> list_index_kinds_on_disk(const std::string& table) override {
    return db::list_index_kinds_on_disk(db::Table(db_.root(), table, db_.fs()));
  }
  runtime::DenseRoute dense_route(const std::string& table, bool diskann, size_t query_dim) override {
    return search::plan_dense_route(db_, table, diskann, query_dim);
  }

  SelectOutcome select_from_materialized_view(const sql::SelectStatement& select) override {
    return execute_view_select(db_, select);
  }
  SelectOutcome execute_analytics_select(const sql::SelectStatement& select) override {
    return query::execute_analytics_select(db_, select);
  }
  SelectOutcome execute_retrieval_select(const sql::SelectStatement& select) override {
    return execute_retrieval_outcome(db_, select);
  }
  SelectOutcome execute_table_scan(const sql::SelectStatement& select) override {
    return query::execute_table_scan(db_, select);
  }

 private:
  db::EngineDatabase& db_;
};

// Adds a row count to the offset and caps it at UINT32_MAX instead of wrapping: 4294967000 + 1000
// gives 4294967295.
uint32_t add_saturating(uint32_t a, size_t b) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, UINT32_MAX));
}

}  // namespace

SelectOutcome execute_select(db::EngineDatabase& db, const sql::SelectStatement& select) {
  EngineSelectBackend backend(db);
  return dispatch_select(backend, select);
}

SelectOutcome execute_table_scan(db::EngineDatabase& db, const sql::SelectStatement& select) {
  // The table's index set is prepared before the scan, and an error there ends the select with its
  // message.
  if (auto corpus = db::ensure_table_index_set(db, select.from); corpus.is_error()) {
    return error_outcome(corpus.message());
  }
  StoreTableScanSource source(db, select.from);
  return outcome_of(run_table_scan(select, source));
}

SelectOutcome execute_analytics_select(db::EngineDatabase& db, const sql::SelectStatement& select) {
  if (auto corpus = db::ensure_table_index_set(db, select.from); corpus.is_error()) {
    return error_outcome(corpus.message());
  }
  StoreAnalyticsSource source(db, select.from);
  return outcome_of(run_analytics_select(select, source));
}

SelectOutcome execute_retrieval_outcome(db::EngineDatabase& db, const sql::SelectStatement& select) {
  return outcome_of(execute_retrieval_select(db, select));
}

SelectOutcome execute_view_select(db::EngineDatabase& db, const sql::SelectStatement& select) {
  return outcome_of(select_from_materialized_view(db, select.from, select));
}

// What a stream keeps between pages.
struct SelectStream::State {
  struct TableScan {
    // The statement is copied into the state, and the source is built for its table.
    TableScan(db::EngineDatabase& db, const sql::SelectStatement& s) : select(s), source(db, s.from) {}
    sql::SelectStatement select;
    StoreTableScanSource source;
    std::optional<TableScanCursor> cursor;
  };
  struct Retrieval {
    sql::SelectStatement select;
    RankedRetrieval ranked;
  };
  struct View {
    sql::SelectStatement select;
  };
  // Holds the state of the route chosen by first_page. It stays monostate for analytics, EXPLAIN
  // and errors, which keep nothing. TableScan is held by pointer, so the select and source handed
  // to its cursor keep one address.
  std::variant<std::monostate, std::unique_ptr<TableScan>, Retrieval, View> route;
};

SelectStream::SelectStream(db::EngineDatabase& db, sql::SelectStatement select, uint32_t page_size)
    : db_(db), select_(std::move(select)), page_size_(std::max<uint32_t>(page_size, 1)), offset_(select_.offset) {}

SelectStream::~SelectStream() = default;

SelectOutcome SelectStream::first_page() {
  // Called by next_page only while no state exists, so every path through here leaves a state
  // behind.
  state_ = std::make_unique<State>();
  core::Result<sql::SelectStatement> expanded = expand_with_clauses(select_, kWithExpansionDepth);
  if (expanded.is_error()) return error_outcome(expanded.message());
  sql::SelectStatement statement = std::move(expanded).value();
  // Each page runs the expanded statement with LIMIT set to the page size and OFFSET set to the
  // stream's position, replacing the statement's own values.
  statement.limit = page_size_;
  statement.offset = offset_;
  EngineSelectBackend backend(db_);
  // EXPLAIN keeps no route state. Its rows carry the explain flag, so next_page ends the stream
  // after it.
  if (statement.explain) return dispatch_select(backend, statement);

  const bool is_view = materialized_view_exists(db_, statement.from);
  switch (select_route(statement, is_view)) {
    case SelectRoute::MaterializedView:
      // The view route keeps the statement and reruns it for each page at the new offset.
      state_->route = State::View{statement};
      return execute_view_select(db_, statement);
    case SelectRoute::Analytics:
      return query::execute_analytics_select(db_, statement);
    case SelectRoute::Retrieval: {
      // The ranking is computed once under the stream's tier budget and kept, and each page is cut
      // from it by offset and size.
      core::Result<RankedRetrieval> ranked = rank_retrieval(db_, statement, kStreamTierBudget);
      if (ranked.is_error()) return error_outcome(ranked.message());
      State::Retrieval& retrieval = state_->route.emplace<State::Retrieval>(
          State::Retrieval{std::move(statement), std::move(ranked).value()});
      return outcome_of(retrieval_page(db_, retrieval.select, retrieval.ranked, offset_, page_size_));
    }
    case SelectRoute::TableScan:
      break;
  }
  // Only the table-scan route prepares the index set here; execute_analytics_select prepares its
  // own.
  if (auto corpus = db::ensure_table_index_set(db_, statement.from); corpus.is_error()) {
    return error_outcome(corpus.message());
  }
  auto& scan = state_->route.emplace<std::unique_ptr<State::TableScan>>(
      std::make_unique<State::TableScan>(db_, statement));
  // The cursor is built only after the TableScan is in place, from that object's own select and
  // source.
  scan->cursor.emplace(scan->select, scan->source);
  return outcome_of(scan->cursor->page(offset_, page_size_));
}

SelectOutcome SelectStream::next_page() {
  // Once the stream is finished, every call answers an empty row set without touching the
  // database.
  if (finished_) return SelectOutcome{SelectRows{}};
  SelectOutcome outcome;
  if (!state_) {
    outcome = first_page();
  } else if (auto* scan = std::get_if<std::unique_ptr<State::TableScan>>(&state_->route)) {
    outcome = outcome_of((*scan)->cursor->page(offset_, page_size_));
  } else if (auto* retrieval = std::get_if<State::Retrieval>(&state_->route)) {
    outcome = outcome_of(retrieval_page(db_, retrieval->select, retrieval->ranked, offset_, page_size_));
  } else if (auto* view = std::get_if<State::View>(&state_->route)) {
    // The view statement's offset is updated in place before each rerun.
    view->select.offset = offset_;
    outcome = execute_view_select(db_, view->select);
  }
  const auto* rows = std::get_if<SelectRows>(&outcome.node);
  // A page shorter than page_size, an error or an EXPLAIN ends the stream; otherwise the offset
  // moves past the rows returned. With page size 100, pages of 100, 100 and 37 rows finish after
  // the third. If the rows end exactly on a page boundary, one more call returns the short empty
  // page that finishes the stream.
  if (rows == nullptr || rows->ids.size() < page_size_ || rows->explain) {
    finished_ = true;
  } else {
    offset_ = add_saturating(offset_, rows->ids.size());
  }
  return outcome;
}

}  // namespace quivra::query
