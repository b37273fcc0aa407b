#include "db/document_reads.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "core/pinned_files.h"
#include "runtime/corpus_operations.h"
#include "storage/lru_cache.h"
#include "storage/segment_file.h"
#include "storage/table_layout.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/segment_presence.h"
#include "db/segment_ranges_internal.h"
#include "db/table_loading.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "vector/quant_codec.h"
#include "vector/snapshot_files.h"

namespace quivra::db {
namespace {

// Where a table's rows are read from, with what the readers need.
struct RowSource {
  // The corpus when the table is read from memory; null otherwise.
  const runtime::TableCorpus* memory = nullptr;
  // The manifest, when the table has one.
  std::optional<storage::TableManifestFile> manifest;
  std::shared_ptr<const storage::TombstoneSet> deleted;
};

core::Result<RowSource> row_source(EngineDatabase& db, std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  RowSource source;
  ASSIGN_OR_RETURN(source.deleted, table_deleted_ids(db, table));
  ASSIGN_OR_RETURN(source.manifest, load_manifest_if_present(db.root(), table, db.fs()));
  if (source.manifest) RETURN_IF_ERROR(check_segment_files(db, table, *source.manifest));
  const bool segment_only =
      source.manifest && source.manifest->index_mode == storage::SegmentIndexMode::SegmentOnly;
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  if (!segment_only && corpus != nullptr && !corpus->documents.empty()) {
    source.memory = corpus;
  }
  return source;
}

// The segments a read went by: the manifest's list, when it had one.
using Listing = std::optional<std::vector<std::string>>;

// Whether the table's segment list moved on since a read that failed went
// by `used`: a compaction beside replaced segments that the read was to
// read, and it is made again from the new state rather than answered as
// damage (the record of a file found missing is forgotten once the
// manifest no longer lists it).
bool listing_moved_on(EngineDatabase& db, std::string_view table, const Listing& used) {
  if (!used) return false;
  auto now = load_manifest_if_present(db.root(), table, db.fs());
  return now.is_ok() && (!now->has_value() || (*now)->segments != *used);
}

core::Status scan_rows(EngineDatabase& db, std::string_view table, const DocumentTableStep& memory,
                       const SegmentScanStep& segment_file) {
  // Rows handed to a step stay with the caller, so the scan can start again
  // only before the first is handed over. Every listed file is pinned
  // before that: a file a compaction beside merges away later is still read
  // whole from its pin, and one already gone at its pin starts the scan
  // again from the new manifest.
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(const RowSource source, row_source(db, table));
    const storage::TombstoneSet& deleted = *source.deleted;
    if (source.memory != nullptr) {
      memory(source.memory->documents, deleted);
      return core::OkStatus();
    }
    if (!source.manifest) return core::OkStatus();
    const std::vector<std::string>& listed = source.manifest->segments;
    core::PinnedFileSystem pinned(db.fs());
    std::vector<std::string> paths;
    paths.reserve(listed.size());
    const std::string* missing = nullptr;
    for (const std::string& name : listed) {
      paths.push_back(segment_file_path(db.root(), table, name));
      const core::Status pin = pinned.pin(paths.back());
      if (pin.is_not_found()) {
        missing = &name;
        break;
      }
      if (pin.is_error()) return pin.with_prefix(table_file_error_prefix(table, paths.back()));
    }
    if (missing != nullptr) {
      if (attempt < kReadAttempts && listing_moved_on(db, table, listed)) continue;
      return segment_file_missing(db, table, *missing);
    }
    for (const std::string& path : paths) {
      RETURN_IF_ERROR(segment_file(path, source.manifest->column_types, deleted, pinned));
    }
    return core::OkStatus();
  }
}

runtime::CorpusDocumentRecord record_from_segment(storage::SegmentDocument&& row) {
  runtime::CorpusDocumentRecord record;
  record.id = row.id;
  record.text = std::move(row.text);
  record.embedding = std::move(row.embedding);
  record.metadata = runtime::MetadataMap(std::make_move_iterator(row.metadata.begin()),
                                         std::make_move_iterator(row.metadata.end()));
  return record;
}

core::Result<std::vector<runtime::CorpusDocumentRecord>> fetch_once(EngineDatabase& db, std::string_view table,
                                                                      std::span<const uint64_t> ids, Listing& used) {
  std::vector<runtime::CorpusDocumentRecord> answer;
  ASSIGN_OR_RETURN(RowSource source, row_source(db, table));
  if (source.manifest) used = source.manifest->segments;
  const storage::TombstoneSet& deleted = *source.deleted;

  std::vector<uint64_t> wanted;
  for (uint64_t id : ids) {
    if (!deleted.contains(id)) wanted.push_back(id);
  }
  if (source.memory != nullptr) {
    // Request order; a repeated id is copied again.
    std::vector<uint64_t> missing;
    for (uint64_t id : wanted) {
      if (const runtime::CorpusDocument* doc = source.memory->documents.find(id)) {
        answer.push_back(runtime::corpus_document_record(source.memory->documents, id, *doc));
      } else {
        missing.push_back(id);
      }
    }
    // Whatever memory lacks may still sit in a segment (a load that has not
    // happened, or a failed add): ask the manifest for it.
    wanted = std::move(missing);
  }
  if (!source.manifest || wanted.empty()) return answer;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::vector<detail::SegmentSpan> spans = detail::manifest_segment_spans(*source.manifest);
  RETURN_IF_ERROR(detail::read_wanted_rows(db, table, spans, std::move(wanted),
                                           [&](const detail::SegmentSpan&, storage::SegmentDocument&& row) {
                                             answer.push_back(record_from_segment(std::move(row)));
                                           })
                      .status());
  return answer;
}

}  // namespace

core::Result<std::vector<runtime::CorpusDocumentRecord>> EngineDatabase::fetch_documents(
    std::string_view table, std::span<const uint64_t> ids) {
  if (ids.empty()) return std::vector<runtime::CorpusDocumentRecord>();
  for (int attempt = 1;; ++attempt) {
    Listing used;
    auto answer = fetch_once(*this, table, ids, used);
    if (answer.is_ok() || attempt == kReadAttempts || !listing_moved_on(*this, table, used)) return answer;
  }
}

namespace {

// The versions of the files that a count from the segment files reads: the
// deleted ids, the manifest and the compaction log.
using CountInputs = std::array<std::optional<storage::FileStamp>, 3>;

CountInputs count_inputs(EngineDatabase& db, std::string_view table) {
  const auto version = [&](const std::string& path) { return storage::stat_file_stamp(db.fs(), path); };
  return {version(tombstones_path(db.root(), table)), version(table_manifest_path(db.root(), table)),
          version(storage::wal_compaction_log_path(db.root(), table))};
}

core::Result<uint64_t> count_from_segments(EngineDatabase& db, std::string_view table, const RowSource& source) {
  const storage::TombstoneSet& deleted = *source.deleted;
  if (!source.manifest) return uint64_t{0};
  const std::vector<detail::SegmentSpan> spans = detail::manifest_segment_spans(*source.manifest);
  uint64_t rows = 0;
  for (const detail::SegmentSpan& span : spans) {
    const auto meta = std::find_if(source.manifest->segment_meta.begin(), source.manifest->segment_meta.end(),
                                   [&](const storage::SegmentMeta& m) { return m.file == span.file; });
    uint64_t count = meta != source.manifest->segment_meta.end() ? meta->row_count : 0;
    if (count == 0) {
      const std::string path = segment_file_path(db.root(), table, span.file);
      if (!db.fs().exists(path)) return segment_file_missing(db, table, span.file);
      ASSIGN_OR_RETURN(count,
                       storage::read_segment_row_count(path, db.fs()).with_prefix(table_file_error_prefix(table, path)));
    }
    rows += count;
  }
  // A deleted id counts against the table only where a segment may hold it,
  // and not when a merge left its row out (a compaction stopped before it
  // rewrote the deleted-id list leaves such ids listed).
  ASSIGN_OR_RETURN(const storage::TombstoneSet purged,
                   deleted.empty() ? core::Result<storage::TombstoneSet>(storage::TombstoneSet())
                                   : ids_purged_by_logged_compactions(db.open_table(table), *source.manifest));
  uint64_t dead = 0;
  for (uint64_t id : deleted) {
    if (purged.contains(id)) continue;
    dead += std::any_of(spans.begin(), spans.end(), [&](const detail::SegmentSpan& s) { return s.may_hold(id); });
  }
  return rows > dead ? rows - dead : 0;
}

}  // namespace

core::Result<uint64_t> table_row_count(EngineDatabase& db, std::string_view table) {
  ASSIGN_OR_RETURN(RowSource source, row_source(db, table));
  if (source.memory != nullptr) {
    uint64_t dead = 0;
    for (uint64_t id : *source.deleted) dead += source.memory->documents.contains(id) ? 1 : 0;
    return static_cast<uint64_t>(source.memory->documents.size()) - dead;
  }
  // A count from the segment files reads three files at different moments,
  // and a writer beside (a compaction: manifest, then deleted ids, then log)
  // can change them in between: a mix of their versions counts deleted rows
  // that are gone, or not those still there. It is made again (a few times
  // at most) until every input kept its version throughout, so it counts
  // one state of the table; a listed file found gone meanwhile is then not
  // damage either.
  for (int attempt = 1;; ++attempt) {
    const CountInputs before = count_inputs(db, table);
    core::Result<uint64_t> rows = [&]() -> core::Result<uint64_t> {
      ASSIGN_OR_RETURN(const RowSource now, row_source(db, table));
      return count_from_segments(db, table, now);
    }();
    if (attempt == kReadAttempts || count_inputs(db, table) == before) return rows;
  }
}

core::Status scan_live_document_ids(EngineDatabase& db, std::string_view table, const LiveIdStep& memory_row,
                                    const SegmentScanStep& segment_file) {
  return scan_rows(
      db, table,
      [&](const runtime::DocumentTable& documents, const storage::TombstoneSet& excluded) {
        documents.visit_slots([&](uint64_t id, size_t) { memory_row(id, excluded); });
      },
      segment_file);
}

core::Status scan_table_for_analytics(EngineDatabase& db, std::string_view table,
                                      const AnalyticsRowStep& memory_row, const SegmentScanStep& segment_file) {
  return scan_rows(
      db, table,
      [&](const runtime::DocumentTable& documents, const storage::TombstoneSet& excluded) {
        const runtime::MetadataColumns& columns = documents.metadata_columns();
        runtime::MetadataMap row;
        documents.visit_slots([&](uint64_t id, size_t slot) {
          row = columns.row(slot);
          memory_row(id, row, excluded);
        });
      },
      segment_file);
}

core::Status scan_table_documents(EngineDatabase& db, std::string_view table, const DocumentTableStep& memory,
                                  const SegmentScanStep& segment_file) {
  return scan_rows(db, table, memory, segment_file);
}

core::Result<vector::QuantSnapshot> read_quant_vector_rows(const Table& table, const std::string& path,
                                                          std::span<const uint64_t> wanted,
                                                          storage::StorageCache* cache) {
  auto rows = [&]() -> core::Result<vector::QuantSnapshot> {
    if (cache != nullptr) {
      ASSIGN_OR_RETURN(std::shared_ptr<const core::MappedFile> mapping, cache->get_or_map_index_file(path));
      return vector::decode_quant_blob_rows(mapping->view(), wanted);
    }
    ASSIGN_OR_RETURN(const std::string copy, table.fs().read_file(path));
    return vector::decode_quant_blob_rows(copy, wanted);
  }();
  return std::move(rows).with_prefix(table_file_error_prefix(table.name(), path));
}

bool segments_merged_away(const Table& t, const std::vector<std::string>& listed, storage::StorageCache* cache) {
  if (listed.empty()) return false;
  auto now = detail::read_manifest(t.root(), t.name(), cache, t.fs());
  if (now.is_error()) return false;
  if (*now == nullptr) return true;
  const std::unordered_set<std::string_view> kept((*now)->segments.begin(), (*now)->segments.end());
  return std::any_of(listed.begin(), listed.end(), [&](const std::string& name) { return !kept.contains(name); });
}

core::Result<std::unordered_map<uint64_t, std::vector<float>>> load_segment_vectors(const Table& t,
                                                                                    std::span<const uint64_t> ids,
                                                                                    storage::StorageCache* cache) {
  std::unordered_map<uint64_t, std::vector<float>> vectors;
  if (ids.empty()) return vectors;
  RETURN_IF_ERROR(validate_table_name(t.name()));
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(t.root(), t.name(), t.fs()));
  if (!manifest) return vectors;
  return load_segment_vectors(t, *manifest, ids, cache);
}

core::Result<std::unordered_map<uint64_t, std::vector<float>>> load_segment_vectors(
    const Table& t, const storage::TableManifestFile& manifest, std::span<const uint64_t> ids,
    storage::StorageCache* cache, bool* missing) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  std::unordered_map<uint64_t, std::vector<float>> vectors;
  if (ids.empty()) return vectors;
  RETURN_IF_ERROR(validate_table_name(table));

  std::vector<uint64_t> wanted(ids.begin(), ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (const detail::SegmentSpan& span : detail::manifest_segment_spans(manifest)) {
    if (wanted.empty()) break;
    const std::vector<uint64_t> subset = detail::ids_within(span, wanted);
    if (subset.empty()) continue;
    const std::string path = segment_quant_vectors_path(root, table, span.file);
    core::Result<vector::QuantSnapshot> read =
        fs.exists(path) ? read_quant_vector_rows(t, path, subset, cache)
                        : core::Result<vector::QuantSnapshot>(core::Status::not_found(path));
    // Absent, or gone since the look.
    if (read.is_not_found()) {
      if (missing != nullptr) *missing = true;
      continue;
    }
    ASSIGN_OR_RETURN(vector::QuantSnapshot rows, std::move(read));
    std::vector<uint64_t> found;
    for (size_t row = 0; row < rows.rows(); ++row) {
      const uint64_t id = rows.ids[row];
      if (vectors.contains(id)) continue;
      auto vec = vector::dequantize_quant_row(rows, row);
      if (vec.is_error()) continue;
      vectors.emplace(id, std::move(vec).value());
      found.push_back(id);
    }
    std::sort(found.begin(), found.end());
    std::vector<uint64_t> rest;
    std::set_difference(wanted.begin(), wanted.end(), found.begin(), found.end(), std::back_inserter(rest));
    wanted = std::move(rest);
  }
  return vectors;
}

}  // namespace quivra::db
