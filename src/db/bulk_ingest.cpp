#include "db/bulk_ingest.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "storage/compaction_policy.h"
#include "db/arrow_batch.h"
#include "db/build_status.h"
#include "db/compaction_driver.h"
#include "db/embedding_dimension.h"
#include "db/engine_database.h"
#include "db/index_build.h"
#include "db/ingest.h"
#include "db/segment_ranges_internal.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

// The table's next id from its corpus, manifest and bulk state; an
// unreadable manifest counts as none here (the flush reports it).
uint64_t next_id_for(const EngineDatabase& db, std::string_view table) {
  auto manifest = load_manifest_if_present(db.root(), table, db.fs());
  return table_next_document_id(db, table,
                                manifest.is_ok() ? *manifest : std::optional<storage::TableManifestFile>());
}

uint64_t past(uint64_t id) { return id == std::numeric_limits<uint64_t>::max() ? id : id + 1; }

// Forced passes until one merges nothing; side files and table-level files
// wait for the index build that follows.
core::Status compaction_passes(EngineDatabase& db, std::string_view table) {
  const CompactionDriverOptions deferred{false, false};
  storage::CompactionConfig config = storage::CompactionConfig::from_env();
  while (true) {
    ASSIGN_OR_RETURN(storage::CompactionResult r,
                     compact_and_reindex_table(db, table, storage::CompactionMode::Forced, config, deferred));
    if (r.merges == 0) break;
  }
  // Then any two segments of a tier merge, until nothing merges or one
  // segment is left.
  config.min_merge = 2;
  config.tier_threshold = 2;
  while (true) {
    ASSIGN_OR_RETURN(storage::CompactionResult r,
                     compact_and_reindex_table(db, table, storage::CompactionMode::Forced, config, deferred));
    if (r.merges == 0 || r.segments_after <= 1) break;
  }
  return core::OkStatus();
}

}  // namespace

core::Status EngineDatabase::begin_bulk_ingest(std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  RETURN_IF_ERROR(become_writer());
  // A second begin keeps the bulk next id: the segments written since the
  // first begin hold the ids below it.
  Table& t = open_table(table);
  t.corpus();
  if (t.enter_bulk_ingest() || !t.bulk_next_id()) t.set_bulk_next_id(next_id_for(*this, table));
  // Held before the status goes, so that no other object takes the
  // segments about to be written without side files for a bulk ingest cut
  // short.
  if (!t.keeps_bulk_build_lock()) {
    t.keep_bulk_build_lock(std::make_unique<BuildLock>(BuildLock::hold(Table(root_, table, fs()))));
  }
  core::ignore_error(remove_index_build_status(Table(root_, table, fs())));
  core::ignore_error(mark_table_segment_only(Table(root_, table, fs())));
  return core::OkStatus();
}

bool EngineDatabase::bulk_ingest_active(std::string_view table) const {
  const Table* t = find_table(table);
  return t != nullptr && t->bulk_ingest_active();
}

core::Status EngineDatabase::finish_bulk_ingest(std::string_view table, bool compact) {
  RETURN_IF_ERROR(validate_table_name(table));
  Table* t = find_table(table);
  if (t == nullptr || !t->bulk_ingest_active()) {
    return core::Status::invalid_argument("table " + std::string(table) + " is not in bulk ingest mode");
  }
  RETURN_IF_ERROR(become_writer());
  // Let go once the finish is done, failed or not.
  const std::unique_ptr<BuildLock> bulk_lock = t->take_bulk_build_lock();
  t->leave_bulk_ingest();
  const bool had_next_id = t->clear_bulk_next_id();
  bool reload = false;
  if (had_next_id) {
    ASSIGN_OR_RETURN(bool segment_only, table_is_segment_only(Table(root_, table, fs())));
    reload = !segment_only;
  }
  // With compaction the passes run first: the segments they merge away are
  // never indexed, and the index build then writes every side file and the
  // table-level files once. A failed pass still gets its build, so the
  // table is left searchable; the pass's error is the answer.
  const core::Status passes = compact ? compaction_passes(*this, table) : core::OkStatus();
  RETURN_IF_ERROR(with_table_named(run_index_build(*this, table, table_partition_count(*this, table), reload), table));
  return with_table_named(passes, table);
}

core::Result<uint64_t> ingest_record_batch(EngineDatabase& db, std::string_view table,
                                           const arrow::RecordBatch& batch) {
  RETURN_IF_ERROR(validate_table_name(table));
  if (batch.num_rows() == 0) return uint64_t{0};
  RETURN_IF_ERROR(db.become_writer());
  Table& t = db.open_table(table);
  t.corpus();
  const runtime::IngestFlushOptions options = runtime::ingest_flush_options_all(t.bulk_ingest_active());
  if (!options.defer_table_indexes) return core::Status::invalid_argument("ingest_record_batch requires bulk ingest mode");
  // Embeddings of another length than the table's refuse the batch before
  // anything is written.
  const std::vector<size_t> lengths = record_batch_embedding_lengths(batch);
  RETURN_IF_ERROR(check_embedding_lengths(db, table, lengths));
  const uint64_t start = t.bulk_next_id() ? *t.bulk_next_id() : next_id_for(db, table);
  uint64_t largest = start;
  ASSIGN_OR_RETURN(uint64_t written, flush_record_batch(t, start, batch, options, &largest));
  if (written > 0) {
    // Past every id written; a table without an entry gets one, so the next
    // batch does not start again at the same id.
    t.set_bulk_next_id(std::max(start, past(largest)));
    if (const std::optional<size_t> dim = added_embedding_length(lengths)) note_embedding_dimension(db, table, *dim);
  }
  return written;
}

core::Result<uint64_t> flush_record_batch(const Table& t, uint64_t start_id, const arrow::RecordBatch& batch,
                                          const runtime::IngestFlushOptions& options, uint64_t* largest_id) {
  ASSIGN_OR_RETURN(std::vector<storage::SegmentDocument> docs, record_batch_to_documents(batch, start_id));
  if (docs.empty()) return uint64_t{0};
  uint64_t smallest = docs.front().id;
  uint64_t largest = docs.front().id;
  for (const storage::SegmentDocument& d : docs) {
    smallest = std::min(smallest, d.id);
    largest = std::max(largest, d.id);
  }
  RETURN_IF_ERROR(flush_batch(t, docs, smallest, options).status());
  if (largest_id != nullptr) *largest_id = largest;
  return static_cast<uint64_t>(docs.size());
}

}  // namespace quivra::db
