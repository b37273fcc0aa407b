#include "db/compaction_driver.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/corpus_operations.h"
#include "storage/wal.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/index_build.h"
#include "db/table_index_loader.h"
#include "db/table_index_writer.h"
#include "db/table_loading.h"
#include "db/segment_ranges_internal.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/term_route_file.h"

namespace quivra::db {
namespace {

// Removes the side files of a merged segment and drops it from the cache;
// answers whether a file was removed.
core::Result<bool> retire_segment(EngineDatabase& db, std::string_view table, const std::string& segment) {
  core::FileSystem& fs = db.fs();
  const std::string& root = db.root();
  bool removed = false;
  for (const std::string& path : segment_side_file_paths(root, table, segment)) {
    if (!fs.exists(path)) continue;
    RETURN_IF_ERROR(fs.remove_file(path));
    removed = true;
  }
  db.storage_cache()->evict_segment_docs(segment_file_path(root, table, segment));
  db.storage_cache()->evict_index_file(segment_bm25_path(root, table, segment));
  db.storage_cache()->evict_index_file(segment_vectors_path(root, table, segment));
  return removed;
}

// Settles what earlier writes left in the table's logs, as a load does: the
// flush log is replayed and retired, so that no flush record names a
// segment that the run below merges away (recovery would bring its rows
// back beside the merged segment), and the compaction log is reconciled.
core::Status settle_logs(const Table& table) {
  RETURN_IF_ERROR(recover_flushed_segments(table).status());
  return reconcile_compaction_log(table).status();
}

// Takes the table's deleted documents out of its corpus (what a removal
// changes in the store's bookkeeping follows). True when the corpus had a
// TurboQuant list, which the removal dropped.
bool forget_deleted_documents(EngineDatabase& db, std::string_view table, const storage::TombstoneSet& deleted) {
  runtime::TableCorpus* corpus = db.find_corpus(table);
  if (deleted.empty() || corpus == nullptr) return false;
  const bool turboquant = !corpus->turboquant_segments.empty();
  size_t embedded = 0;
  if (runtime::corpus_remove_documents(*corpus, deleted, &embedded) == 0) return false;
  if (Table* t = db.find_table(table); t != nullptr && t->find_store_state() != nullptr) {
    TableStoreState& state = *t->find_store_state();
    state.embedded_documents -= std::min<uint64_t>(state.embedded_documents, embedded);
  }
  return turboquant;
}

}  // namespace

core::Status write_files_after_compaction(EngineDatabase& db, std::string_view table, bool by_share) {
  ASSIGN_OR_RETURN(bool segment_only, table_is_segment_only(db.open_table(table)));
  if (segment_only) {
    // The route file records the segment list it was built for, so a stale
    // one is never used; a failed rebuild only costs selectivity.
    core::ignore_error(build_term_route_file(db.open_table(table)));
    return core::OkStatus();
  }
  if (by_share) {
    RETURN_IF_ERROR(ensure_table_loaded(db, table));
    return update_table_indexes_after_add(db, table, AddedDocuments{});
  }
  ASSIGN_OR_RETURN(uint32_t partitions, manifest_partition_count(db.open_table(table)));
  RETURN_IF_ERROR(write_table_indexes(db, table, partitions));
  // The merged segments' TurboQuant files replaced those of their sources.
  return reinstall_turboquant_segments(db, table);
}

core::Result<storage::CompactionResult> compact_and_reindex_table(EngineDatabase& db, std::string_view table,
                                                                  storage::CompactionMode mode,
                                                                  const storage::CompactionConfig& config,
                                                                  const CompactionDriverOptions& options) {
  RETURN_IF_ERROR(validate_table_name(table));
  core::FileSystem& fs = db.fs();
  const std::string& root = db.root();
  const Table& t = db.open_table(table);
  RETURN_IF_ERROR(settle_logs(t));

  // A run that stops after publishing a merged segment leaves it without
  // side files: they are built before the error is answered, so no listed
  // segment is left out of segment BM25 searches in the meantime.
  const auto stopped = [&](core::Status st) -> core::Status {
    if (!options.build_segment_indexes) return st;
    auto manifest = load_manifest_if_present(root, table, fs);
    if (manifest.is_ok() && manifest->has_value()) {
      core::ignore_error(restore_segment_side_files(db, table, **manifest).status());
    }
    return st;
  };

  // Deleted documents leave memory first, with everything that names them,
  // so that the merge drops their rows and the tombstones of those rows go
  // too: searches, fetches and counts already left them out, and nothing
  // brings them back. A document memory still holds keeps its row and its
  // tombstone, or it would come back in every search, fetch and count.
  // A tombstone file that cannot be read purges nothing (compact_table
  // reads it as empty), so nothing need leave memory either.
  const auto deleted = table_deleted_ids(db, table);
  const bool turboquant = deleted.is_ok() && forget_deleted_documents(db, table, **deleted);
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  const auto still_held = [corpus](uint64_t id) { return corpus != nullptr && corpus->documents.contains(id); };
  // Each group is logged before it leaves files behind, and again with the
  // ids its merge left out before its sources leave the manifest.
  const auto journal = [&](const storage::WalCompactionRecord& record) {
    return storage::wal_append_compaction(root, table, record, fs);
  };
  auto compacted = storage::compact_table(root, table, config, mode, fs, still_held, journal);
  forget_deleted_ids(db, table);
  // The TurboQuant list the removal dropped comes back from the files the
  // run left (the merged segments' files lack the purged rows).
  const auto restore_turboquant = [&]() -> core::Status {
    return turboquant ? reinstall_turboquant_segments(db, table) : core::OkStatus();
  };
  if (compacted.is_error()) {
    core::ignore_error(restore_turboquant());
    return stopped(compacted.status());
  }
  storage::CompactionResult result = std::move(compacted).value();
  if (result.merges == 0) {
    RETURN_IF_ERROR(restore_turboquant());
    return result;
  }

  bool retired = false;
  for (const std::string& segment : result.removed) {
    auto removed = retire_segment(db, table, segment);
    if (removed.is_error()) return stopped(removed.status());
    retired = retired || *removed;
  }
  // Durable before the log that names them goes.
  if (retired) {
    if (core::Status st = fs.sync_dir(table_indexes_dir(root, table)); st.is_error()) return stopped(st);
  }
  for (const std::string& segment : result.added) {
    db.storage_cache()->evict_segment_docs(segment_file_path(root, table, segment));
  }
  if (options.build_segment_indexes) RETURN_IF_ERROR(build_all_segment_indexes(t, true, true));
  if (options.write_table_files) {
    RETURN_IF_ERROR(write_files_after_compaction(db, table, options.table_files_by_share));
  }
  if (!options.write_table_files || options.table_files_by_share) RETURN_IF_ERROR(restore_turboquant());

  ASSIGN_OR_RETURN(storage::TableManifestFile manifest,
                   storage::load_table_manifest(table_manifest_path(root, table), fs));
  RETURN_IF_ERROR(storage::wal_checkpoint(root, table, manifest.segments, table_segments_dir(root, table), fs)
                      .status());
  // The run's records are settled by now; this removes the log.
  RETURN_IF_ERROR(reconcile_compaction_log(t).status());
  RETURN_IF_ERROR(rebuild_segment_id_ranges(t));
  return result;
}

core::Result<storage::CompactionResult> run_table_compaction(EngineDatabase& db, std::string_view table,
                                                             bool full) {
  RETURN_IF_ERROR(validate_table_name(table));
  // A table is on disk once it has its manifest; nothing is made for a name
  // that has none.
  if (!db.fs().exists(table_manifest_path(db.root(), table))) {
    return core::Status::not_found("table " + std::string(table) + " not found");
  }
  // The segments of a bulk ingest have no side files yet and the bulk next
  // id relies on them: compaction waits for the finish.
  if (db.bulk_ingest_active(table)) {
    return core::Status::invalid_argument("bulk ingest in progress for table " + std::string(table));
  }
  return compact_and_reindex_table(db, table, full ? storage::CompactionMode::Full : storage::CompactionMode::Forced,
                                   storage::CompactionConfig::from_env());
}

core::Result<std::optional<storage::CompactionResult>> auto_compact_if_needed(EngineDatabase& db,
                                                                              std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  const storage::CompactionConfig config = storage::CompactionConfig::from_env();
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(db.root(), table, db.fs()));
  if (!manifest || !storage::should_compact(*manifest, config)) return std::optional<storage::CompactionResult>();
  CompactionDriverOptions options;
  options.table_files_by_share = true;
  ASSIGN_OR_RETURN(storage::CompactionResult result,
                   compact_and_reindex_table(db, table, storage::CompactionMode::Auto, config, options));
  if (result.merges == 0) return std::optional<storage::CompactionResult>();
  return std::optional<storage::CompactionResult>(std::move(result));
}

}  // namespace quivra::db
