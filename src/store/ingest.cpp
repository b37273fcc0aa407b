/*
 * Turns added documents into segment files with their side files, a flush log line and a manifest
 * entry. add_documents picks the first new id. Outside the deferred path, the documents go into
 * the runtime and persist_added_documents exports them back from that id. On the deferred path,
 * flush_bulk_documents numbers them itself. Both end in flush_segment, whose order is fixed:
 * segment and side files, the log line naming the segment, the saved manifest, then the checkpoint
 * that may remove the log.
 */
#include "store/ingest.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/env.h"
#include "core/unicode.h"
#include "runtime/index_runtime.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3.h"
#include "storage/segment_bm25.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/wal.h"
#include "store/engine_database.h"
#include "store/table_index_loader.h"
#include "store/table_index_writer.h"
#include "store/table_paths.h"
#include "store/table_settings.h"
#include "vector/snapshot_files.h"

namespace quivra::store {
namespace {

// Saturates: the largest id maps to itself instead of wrapping to 0, so a next-id maximum built
// from it never falls back below an existing id.
uint64_t plus_one(uint64_t id) { return id == std::numeric_limits<uint64_t>::max() ? id : id + 1; }

// An embedding that is present but empty counts as none, so it adds nothing to the vector files or
// the embedded count.
bool has_embedding(const storage::SegmentDocument& d) { return d.embedding.has_value() && !d.embedding->empty(); }

// The (id, embedding) pairs of the documents that have one, in list order.
// A segment row read back without an embedding beside rows with one has an
// empty embedding, which counts as none.
std::vector<vector::IdVector> embedded_pairs(const std::vector<storage::SegmentDocument>& docs) {
  std::vector<vector::IdVector> pairs;
  for (const storage::SegmentDocument& d : docs) {
    if (has_embedding(d)) pairs.emplace_back(d.id, *d.embedding);
  }
  return pairs;
}

// The manifest, or none when the file is missing.
core::Result<std::optional<storage::TableManifestFile>> manifest_if_present(std::string_view root,
                                                                           std::string_view table,
                                                                           core::FileSystem& fs) {
  const std::string path = table_manifest_path(root, table);
  // Only a missing file is none; a manifest that exists but does not load is an error.
  if (!fs.exists(path)) return std::optional<storage::TableManifestFile>();
  ASSIGN_OR_RETURN(storage::TableManifestFile m, storage::load_table_manifest(path, fs));
  return std::optional<storage::TableManifestFile>(std::move(m));
}

// Removes side files that an earlier, failed flush left under the stem.
core::Status remove_stale_side_files(std::string_view root, std::string_view table, std::string_view segment,
                                     core::FileSystem& fs) {
  // Each stale file must go. The side files are written only for some flushes (BM25 unless
  // skipped, vectors only with embeddings), and write_missing_segment_side_files trusts a file's
  // presence, so a leftover would pass as the new segment's.
  for (const std::string& path :
       {segment_bm25_path(root, table, segment), segment_lexicon_path(root, table, segment),
        segment_vectors_path(root, table, segment), segment_quant_vectors_path(root, table, segment),
        segment_turboquant_path(root, table, segment)}) {
    if (fs.exists(path)) RETURN_IF_ERROR(fs.remove_file(path));
  }
  return core::OkStatus();
}

storage::SegmentDocument to_segment_document(runtime::CorpusDocumentRecord&& record) {
  storage::SegmentDocument d;
  d.id = record.id;
  d.text = std::move(record.text);
  // The metadata entries are moved; the record's sparse vector has no place in a segment document
  // and is dropped.
  d.metadata = storage::SegmentMetadata(std::make_move_iterator(record.metadata.begin()),
                                        std::make_move_iterator(record.metadata.end()));
  d.embedding = std::move(record.embedding);
  return d;
}

// The vector side files of a segment: matrix, 8-bit codes and, with a
// codec, TurboQuant codes. Answers the TurboQuant codes written.
core::Result<std::optional<vector::TurboQuantSnapshot>> write_vector_side_files(
    std::string_view root, std::string_view table, std::string_view segment,
    const std::vector<storage::SegmentDocument>& docs, core::FileSystem& fs) {
  // Each file is optional: the matrix needs one common dimension, the 8-bit codes a successful
  // build, TurboQuant a codec named in the environment. A failed build writes nothing and is not
  // an error.
  if (auto matrix = build_segment_vector_matrix(docs)) {
    RETURN_IF_ERROR(save_segment_vector_matrix(root, table, segment, *matrix, fs));
  }
  if (auto quant = build_segment_quant_snapshot(docs)) {
    RETURN_IF_ERROR(save_segment_quant_snapshot(root, table, segment, *quant, fs));
  }
  std::optional<vector::TurboQuantSnapshot> turboquant;
  if (const auto codec = vector_codec_from_env()) {
    turboquant = encode_segment_turboquant(docs, codec->first, codec->second);
    if (turboquant) RETURN_IF_ERROR(save_segment_turboquant(root, table, segment, *turboquant, fs));
  }
  return turboquant;
}

}  // namespace

// The largest of the manifest's next free number and one past every number named by a file in the
// segment directory, a flush record or either list of a compaction record. A number left behind by
// a crash or an unreconciled compaction is therefore not reused.
core::Result<uint32_t> next_segment_number(std::string_view root, std::string_view table,
                                           const storage::TableManifestFile& manifest, core::FileSystem& fs) {
  const std::optional<uint32_t> from_manifest = storage::next_free_segment_number(manifest);
  if (!from_manifest) return core::Error("segment numbers exhausted");
  uint64_t next = *from_manifest;
  const auto consider = [&](std::string_view name) {
    // Computed in 64 bits, so one past the largest 32-bit number does not wrap to 0 and is refused
    // below instead; names that are not segment file names are ignored.
    if (const auto n = storage::parse_segment_file_name(name)) next = std::max<uint64_t>(next, *n + 1ull);
  };
  const std::string segments_dir = table_segments_dir(root, table);
  if (fs.exists(segments_dir)) {
    ASSIGN_OR_RETURN(std::vector<std::string> files, fs.list_dir(segments_dir));
    for (const std::string& f : files) consider(f);
  }
  ASSIGN_OR_RETURN(std::vector<storage::WalFlushRecord> flushes, storage::wal_read_flush_log(root, table, fs));
  for (const storage::WalFlushRecord& r : flushes) consider(r.segment);
  ASSIGN_OR_RETURN(std::vector<storage::WalCompactionRecord> compactions,
                   storage::wal_read_compaction_log(root, table, fs));
  for (const storage::WalCompactionRecord& r : compactions) {
    for (const std::string& name : r.removed) consider(name);
    for (const std::string& name : r.added) consider(name);
  }
  if (next > std::numeric_limits<uint32_t>::max()) return core::Error("segment numbers exhausted");
  return static_cast<uint32_t>(next);
}

// The largest of the runtime's counter, one past the manifest's high-water id, one past each
// segment's max_id and the bulk counter. Example: counter 10, high water 14 and a segment with
// max_id 20 give 21.
uint64_t table_next_document_id(const EngineDatabase& db, std::string_view table,
                                const std::optional<storage::TableManifestFile>& manifest) {
  uint64_t next = runtime::table_next_doc_id(db.runtime, table);
  if (manifest) {
    if (manifest->high_water_doc_id) next = std::max(next, plus_one(*manifest->high_water_doc_id));
    for (const storage::SegmentMeta& m : manifest->segment_meta) {
      // A segment with no rows and max_id 0 is skipped, so an empty table's first id is not pushed
      // to 1.
      if (m.row_count > 0 || m.max_id > 0) next = std::max(next, plus_one(m.max_id));
    }
  }
  if (auto it = db.bulk_next_ids.find(std::string(table)); it != db.bulk_next_ids.end()) {
    next = std::max(next, it->second);
  }
  return next;
}

core::Result<uint64_t> add_documents(EngineDatabase& db, std::string_view table,
                                     std::vector<runtime::DocumentInput> documents) {
  RETURN_IF_ERROR(validate_table_name(table));
  if (documents.empty()) return uint64_t{0};
  // Bulk mode only picks the flush options; the rest of the method branches on
  // defer_table_indexes, not on bulk itself.
  const bool bulk = db.bulk_tables.count(std::string(table)) != 0;
  const runtime::IngestFlushOptions options = runtime::ingest_flush_options_all(bulk);
  if (!options.defer_table_indexes) RETURN_IF_ERROR(ensure_table_loaded(db, table));
  runtime::get_or_create_table_corpus(db.runtime, table);

  // An unreadable manifest fails the flush below, after the add in memory.
  auto manifest = manifest_if_present(db.root, table, db.fs());
  // With a manifest that fails to load, the start comes from the runtime and the bulk counter
  // only.
  const uint64_t start =
      table_next_document_id(db, table, manifest.is_ok() ? *manifest : std::optional<storage::TableManifestFile>());

  if (!options.defer_table_indexes) {
    // Raised before the add, since persist_added_documents exports every document with an id from
    // start on and writes them as one segment.
    runtime::raise_table_next_doc_id(db.runtime, table, start);
    const uint32_t partitions = table_partition_count(db, table);
    const size_t added = runtime::add_table_documents(db.runtime, table, std::move(documents), partitions, options);
    RETURN_IF_ERROR(persist_added_documents(db, table, start, options));
    return static_cast<uint64_t>(added);
  }

  // Deferred path: the documents never enter the runtime; they take ids start, start + 1 and so on
  // inside flush_bulk_documents.
  ASSIGN_OR_RETURN(uint64_t written, flush_bulk_documents(db.root, table, start, std::move(documents), options,
                                                          db.fs()));
  if (auto it = db.bulk_next_ids.find(std::string(table)); it != db.bulk_next_ids.end()) {
    const uint64_t next = start + written;
    // Advances only an existing bulk entry, saturating on wrap. Example: start = max - 1 with 3
    // written wraps to 1, which is below start, so the counter becomes max.
    it->second = next < start ? std::numeric_limits<uint64_t>::max() : next;
  }
  return written;
}

core::Status persist_added_documents(EngineDatabase& db, std::string_view table, uint64_t start_id,
                                     const runtime::IngestFlushOptions& options) {
  std::vector<runtime::CorpusDocumentRecord> records = runtime::export_table_documents_from(db.runtime, table, start_id);
  // No exported records means nothing to write: no segment and no manifest change.
  if (records.empty()) return core::OkStatus();
  AddedDocuments added;
  std::vector<storage::SegmentDocument> docs;
  docs.reserve(records.size());
  for (runtime::CorpusDocumentRecord& r : records) {
    // The sparse vectors stay in memory only; the flag passes to the index update that some were
    // added.
    if (r.sparse.has_value() && !r.sparse->empty()) added.learned_sparse = true;
    docs.push_back(to_segment_document(std::move(r)));
    if (has_embedding(docs.back())) ++added.embedded;
  }
  added.count = docs.size();

  ASSIGN_OR_RETURN(FlushOutcome outcome, flush_segment(db.root, table, docs, start_id, options, db.fs()));

  // The TurboQuant list in memory covers every embedded document or is empty
  // (the graph route answers then); it is never a list that hides some.
  TableStoreState& state = db.table_states[std::string(table)];
  // Only a flush that handled vectors touches the list. Codes are appended while the list is
  // complete, and a flush without codes clears it and marks it incomplete. Codes arriving after
  // that are not appended, so the list stays empty.
  if (outcome.has_embeddings && !options.defer_vector_indexes) {
    if (outcome.turboquant && state.turboquant_complete) {
      runtime::append_table_turboquant_segment(db.runtime, table, std::move(*outcome.turboquant));
    } else if (!outcome.turboquant) {
      state.turboquant_complete = false;
      runtime::set_table_turboquant_segments(db.runtime, table, {});
    }
  }
  if (!options.defer_table_indexes) RETURN_IF_ERROR(update_table_indexes_after_add(db, table, added));
  return core::OkStatus();
}

core::Result<uint64_t> flush_bulk_documents(std::string_view root, std::string_view table, uint64_t start_id,
                                            std::vector<runtime::DocumentInput> documents,
                                            const runtime::IngestFlushOptions& options, core::FileSystem& fs) {
  // Checked here because flush_segment refuses an empty list as an error.
  if (documents.empty()) return uint64_t{0};
  std::vector<storage::SegmentDocument> docs;
  docs.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    runtime::DocumentInput& in = documents[i];
    storage::SegmentDocument d;
    d.id = start_id + i;
    d.text = std::move(in.text);
    d.metadata = storage::SegmentMetadata(std::make_move_iterator(in.metadata.begin()),
                                          std::make_move_iterator(in.metadata.end()));
    d.embedding = std::move(in.embedding);
    docs.push_back(std::move(d));
  }
  // The outcome's TurboQuant codes are dropped: this path keeps no vector state in memory.
  RETURN_IF_ERROR(flush_segment(root, table, docs, start_id, options, fs).status());
  return static_cast<uint64_t>(docs.size());
}

// The caller's start_id goes into the log as since_id, while the manifest's min and max come from
// the documents' own ids.
core::Result<FlushOutcome> flush_segment(std::string_view root, std::string_view table,
                                         const std::vector<storage::SegmentDocument>& documents, uint64_t start_id,
                                         const runtime::IngestFlushOptions& options, core::FileSystem& fs) {
  if (documents.empty()) return core::Error("flush_batch: empty docs");
  const std::string manifest_path = table_manifest_path(root, table);
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> loaded, manifest_if_present(root, table, fs));
  // With no manifest yet, a default one is used and saved below, so the first flush creates it
  // with the default manifest's compression and column types.
  storage::TableManifestFile manifest = loaded ? std::move(*loaded) : storage::TableManifestFile{};

  ASSIGN_OR_RETURN(uint32_t number, next_segment_number(root, table, manifest, fs));
  FlushOutcome outcome;
  outcome.segment = storage::segment_file_name(number);
  const std::string& name = outcome.segment;
  const std::string path = segment_file_path(root, table, name);
  RETURN_IF_ERROR(remove_stale_side_files(root, table, name, fs));

  // The segment file comes first, and write_segment_file makes it durable, as the flush log
  // requires before a line may name it.
  RETURN_IF_ERROR(storage::write_segment_file(path, documents, manifest.compression, manifest.column_types, fs));
  if (!options.skip_bm25) {
    RETURN_IF_ERROR(write_segment_bm25_files(root, table, name, build_bm25_snapshot_from_documents(documents), fs));
  }
  outcome.has_embeddings = std::any_of(documents.begin(), documents.end(), has_embedding);
  if (!options.defer_vector_indexes && outcome.has_embeddings) {
    ASSIGN_OR_RETURN(outcome.turboquant, write_vector_side_files(root, table, name, documents, fs));
  }
  // documents is non-empty here, so doc_count is never 0 and the append is never skipped; sync is
  // off only with skip_wal_sync.
  RETURN_IF_ERROR(
      storage::wal_append_flush(root, table, name, start_id, documents.size(), !options.skip_wal_sync, fs));

  uint64_t min_id = documents.front().id;
  uint64_t max_id = documents.front().id;
  for (const storage::SegmentDocument& d : documents) {
    min_id = std::min(min_id, d.id);
    max_id = std::max(max_id, d.id);
  }
  // A failed stat records size 0, and with it the tier for size 0; a failed clock records time 0.
  // Neither fails the flush.
  auto info = fs.stat(path);
  const uint64_t byte_size = info.is_ok() ? info->size : 0;
  storage::upsert_segment(manifest, storage::SegmentMeta{name, min_id, max_id, storage::tier_for_size(byte_size),
                                                         storage::next_generation(manifest),
                                                         core::unix_time_secs().value_or(0), byte_size,
                                                         documents.size(), 0});
  // Saved after the log line and before the checkpoint, because the checkpoint removes the flush
  // log, which is allowed only once the manifest listing the segment is durable.
  RETURN_IF_ERROR(storage::save_table_manifest(manifest, manifest_path, fs));
  if (!options.skip_wal_sync) {
    // The checkpoint's true or false is ignored; false leaves the log for a later checkpoint. With
    // skip_wal_sync no checkpoint is taken here and the log keeps its lines.
    RETURN_IF_ERROR(storage::wal_checkpoint(root, table, manifest.segments, table_segments_dir(root, table), fs)
                        .status());
  }
  return outcome;
}

core::Result<std::string> flush_batch(std::string_view root, std::string_view table,
                                      const std::vector<storage::SegmentDocument>& documents, uint64_t start_id,
                                      const runtime::IngestFlushOptions& options, core::FileSystem& fs) {
  ASSIGN_OR_RETURN(FlushOutcome outcome, flush_segment(root, table, documents, start_id, options, fs));
  return std::move(outcome.segment);
}

core::Status write_segment_bm25_files(std::string_view root, std::string_view table, std::string_view segment,
                                      const sparse::Bm25Snapshot& snapshot, core::FileSystem& fs) {
  // The postings file is written first, then the lexicon of its terms, sorted byte-wise with
  // repeats removed.
  RETURN_IF_ERROR(sparse::write_qbm3_file(fs, segment_bm25_path(root, table, segment), snapshot));
  std::vector<std::string> terms;
  terms.reserve(snapshot.postings.size());
  for (const auto& [term, postings] : snapshot.postings) terms.push_back(term);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return sparse::write_lexicon_file(fs, segment_lexicon_path(root, table, segment), terms);
}

// None when no document has an embedding, when dimensions differ (384 beside 768), when the
// dimension exceeds 32 bits or when the build fails; each case just leaves the matrix file out.
std::optional<vector::VectorMatrix> build_segment_vector_matrix(const std::vector<storage::SegmentDocument>& docs) {
  const std::vector<vector::IdVector> pairs = embedded_pairs(docs);
  if (pairs.empty()) return std::nullopt;
  const size_t dim = pairs.front().second.size();
  for (const vector::IdVector& p : pairs) {
    if (p.second.size() != dim) return std::nullopt;
  }
  if (dim > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  auto matrix = vector::build_vector_matrix(static_cast<uint32_t>(dim), pairs);
  if (matrix.is_error()) return std::nullopt;
  return std::move(matrix).value();
}

std::optional<vector::QuantSnapshot> build_segment_quant_snapshot(const std::vector<storage::SegmentDocument>& docs) {
  const std::vector<vector::IdVector> pairs = embedded_pairs(docs);
  if (pairs.empty()) return std::nullopt;
  auto snapshot = vector::build_quant_snapshot(pairs);
  if (snapshot.is_error()) return std::nullopt;
  return std::move(snapshot).value();
}

std::optional<vector::TurboQuantSnapshot> encode_segment_turboquant(
    const std::vector<storage::SegmentDocument>& docs, vector::TurboQuantMode mode, uint8_t bits) {
  const std::vector<vector::IdVector> pairs = embedded_pairs(docs);
  if (pairs.empty()) return std::nullopt;
  std::vector<uint64_t> ids;
  ids.reserve(pairs.size());
  for (const vector::IdVector& p : pairs) ids.push_back(p.first);
  const vector::TurboQuantSeeds seeds = vector::turboquant_seeds_for_ids(ids);
  auto snapshot = vector::turboquant_encode(pairs, mode, bits, seeds.rotation_seed, seeds.residual_seed);
  if (snapshot.is_error()) return std::nullopt;
  return std::move(snapshot).value();
}

// Only the exact values turboquant_ip and turboquant_mse name a codec; anything else, or an unset
// or non-UTF-8 variable, means no TurboQuant codes.
std::optional<std::pair<vector::TurboQuantMode, uint8_t>> vector_codec_from_env() {
  const std::optional<std::string> codec = core::env_var("QUIVRA_VECTOR_CODEC");
  if (!codec || !core::is_valid_utf8(*codec)) return std::nullopt;
  vector::TurboQuantMode mode;
  if (*codec == "turboquant_ip") {
    mode = vector::TurboQuantMode::Ip;
  } else if (*codec == "turboquant_mse") {
    mode = vector::TurboQuantMode::Mse;
  } else {
    return std::nullopt;
  }
  uint64_t bits = 3;
  // Bits default to 3; a value above 255 is ignored and keeps 3, and any other is clamped to 2
  // through 4: 1 gives 2, 9 gives 4, 300 gives 3.
  if (const auto parsed = core::env_u64("QUIVRA_TURBOQUANT_BITS"); parsed && *parsed <= 255) bits = *parsed;
  return std::make_pair(mode, static_cast<uint8_t>(std::clamp<uint64_t>(bits, 2, 4)));
}

core::Status save_segment_vector_matrix(std::string_view root, std::string_view table, std::string_view segment,
                                        const vector::VectorMatrix& matrix, core::FileSystem& fs) {
  return vector::save_vector_matrix_blob(segment_vectors_path(root, table, segment), matrix, fs);
}

core::Status save_segment_quant_snapshot(std::string_view root, std::string_view table, std::string_view segment,
                                         const vector::QuantSnapshot& snapshot, core::FileSystem& fs) {
  return vector::save_quant_blob(segment_quant_vectors_path(root, table, segment), snapshot, fs);
}

core::Status save_segment_turboquant(std::string_view root, std::string_view table, std::string_view segment,
                                     const vector::TurboQuantSnapshot& snapshot, core::FileSystem& fs) {
  return vector::save_turboquant_blob(segment_turboquant_path(root, table, segment), snapshot, fs);
}

// Backfills side files for manifest segments that lack them, rebuilding BM25 from the segment file
// and vector files from its documents; without a manifest it does nothing.
core::Status write_missing_segment_side_files(std::string_view root, std::string_view table, bool bm25,
                                              bool vectors, core::FileSystem& fs) {
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest, manifest_if_present(root, table, fs));
  if (!manifest) return core::OkStatus();
  for (const std::string& name : manifest->segments) {
    const std::string path = segment_file_path(root, table, name);
    if (!fs.exists(path)) continue;
    if (bm25 && !fs.exists(segment_bm25_path(root, table, name))) {
      ASSIGN_OR_RETURN(sparse::Bm25Snapshot snapshot, storage::build_bm25_from_segment(path, fs));
      RETURN_IF_ERROR(write_segment_bm25_files(root, table, name, snapshot, fs));
    }
    // Only the matrix file's presence decides; write_vector_side_files then writes whichever of
    // the three files the documents allow.
    if (vectors && !fs.exists(segment_vectors_path(root, table, name))) {
      ASSIGN_OR_RETURN(std::vector<storage::SegmentDocument> docs, storage::read_segment_docs(path, fs));
      RETURN_IF_ERROR(write_vector_side_files(root, table, name, docs, fs).status());
    }
  }
  return core::OkStatus();
}

}  // namespace quivra::store
