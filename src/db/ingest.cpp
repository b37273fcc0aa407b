#include "db/ingest.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "core/env.h"
#include "core/executor.h"
#include "core/free_memory.h"
#include "core/logger.h"
#include "core/unicode.h"
#include "runtime/corpus_operations.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3.h"
#include "storage/segment_bm25.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/wal.h"
#include "db/compaction_driver.h"
#include "db/embedding_dimension.h"
#include "db/engine_database.h"
#include "db/parallel_internal.h"
#include "db/table_index_loader.h"
#include "db/table_index_writer.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/term_route_file.h"
#include "vector/snapshot_files.h"

namespace quivra::db {
namespace {

// Documents per range of the parallel moves into and out of segment rows.
constexpr size_t kRowsPerMoveRange = 1024;
// Adds of this many documents or more hand the allocator's free pages back
// when they end.
constexpr size_t kReleaseAfterAddDocuments = 1024;

uint64_t plus_one(uint64_t id) { return id == std::numeric_limits<uint64_t>::max() ? id : id + 1; }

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


// Removes side files that an earlier, failed flush left under the stem.
core::Status remove_stale_side_files(std::string_view root, std::string_view table, std::string_view segment,
                                     core::FileSystem& fs) {
  for (const std::string& path :
       {segment_bm25_path(root, table, segment), segment_lexicon_path(root, table, segment),
        segment_vectors_path(root, table, segment), segment_quant_vectors_path(root, table, segment),
        segment_turboquant_path(root, table, segment)}) {
    if (fs.exists(path)) RETURN_IF_ERROR(fs.remove_file(path));
  }
  return core::OkStatus();
}

// The rows' ids and texts (views of the rows' texts).
std::vector<sparse::Bm25Document> texts_of_rows(const std::vector<storage::SegmentDocument>& rows) {
  std::vector<sparse::Bm25Document> texts;
  texts.reserve(rows.size());
  for (const storage::SegmentDocument& row : rows) texts.push_back({row.id, row.text});
  return texts;
}

// The BM25 batch of the rows (the postings of the snapshot
// build_bm25_snapshot_from_documents makes) with its QBM3 image, built on
// the current pool.
sparse::Bm25BatchImage batch_of_rows(const std::vector<storage::SegmentDocument>& rows) {
  return sparse::build_bm25_batch_with_qbm3(texts_of_rows(rows));
}

// Relinks every entry of `from` into the empty map `to`. Both order their
// keys by bytes, so each entry goes in at the end without a search.
template <typename From, typename To>
void relink_entries(From& from, To& to) {
  while (!from.empty()) to.insert(to.end(), from.extract(from.begin()));
}

// Moves the document's text and embedding and its metadata (given beside
// it) into its segment row; return_row moves the text and the embedding
// back. No byte is copied; neither allocates nor throws.
void take_row(runtime::DocumentInput& document, storage::SegmentMetadata& metadata, uint64_t id,
              storage::SegmentDocument& row) {
  row.id = id;
  row.text = std::move(document.text);
  row.metadata = std::move(metadata);
  row.embedding = std::move(document.embedding);
  document.embedding.reset();
}

// Moves the text and the embedding back; the metadata stays in the row, from
// where the add in memory stores it.
void return_row(storage::SegmentDocument& row, runtime::DocumentInput& document) {
  document.text = std::move(row.text);
  document.embedding = std::move(row.embedding);
  row.embedding.reset();
}

// The side files of a new segment as bytes, replaced together by the flush.
struct SideFiles {
  std::vector<core::FileReplacement> files;
  std::optional<vector::TurboQuantSnapshot> turboquant;
  // Which of `files` is the BM25 postings file: its bytes are the segment's
  // QBM3 image, held there only (an image is megabytes; no second copy).
  std::optional<size_t> bm25_file;
  // The table's "bm25.bin" made from the same image when the add asked for
  // it: written and synced beside the log line, but left under its
  // temporary name (FlushOutcome::staged_table_bm25).
  std::optional<core::FileReplacement> table_bm25;

  void take(SideFiles&& other) {
    if (other.bm25_file) bm25_file = files.size() + *other.bm25_file;
    for (core::FileReplacement& f : other.files) files.push_back(std::move(f));
    if (other.turboquant) turboquant = std::move(other.turboquant);
  }

  // The QBM3 image (empty without a BM25 file).
  const std::string& bm25_image() const {
    static const std::string kNone;
    return bm25_file ? files[*bm25_file].data : kNone;
  }

  // Moves the QBM3 image out. REQUIRES: the files are written (their bytes
  // are not needed again).
  std::string take_bm25_image() { return bm25_file ? std::move(files[*bm25_file].data) : std::string(); }
};

// Makes the side files of the segment named by its argument.
using SideFileMaker = std::function<core::Result<SideFiles>(const std::string& segment)>;

core::FileReplacement replacement(std::string path, std::string data, std::string_view temp_ext) {
  std::string temp = core::with_extension(path, temp_ext);
  return core::FileReplacement{std::move(path), std::move(data), std::move(temp)};
}

// The BM25 postings file and the lexicon.
void add_bm25_side_files(SideFiles& side, std::string_view root, std::string_view table, const std::string& segment,
                         SegmentBm25&& bm25) {
  side.bm25_file = side.files.size();
  side.files.push_back(replacement(segment_bm25_path(root, table, segment), std::move(bm25.image), "qbm3.tmp"));
  side.files.push_back(
      replacement(segment_lexicon_path(root, table, segment), sparse::encode_lexicon(bm25.terms), "lex.tmp"));
}

// The vector matrix, the 8-bit codes and, with a codec, the TurboQuant codes.
core::Result<SideFiles> vector_side_files(std::string_view root, std::string_view table, const std::string& segment,
                                          const std::vector<storage::SegmentDocument>& docs) {
  SideFiles side;
  if (auto matrix = build_segment_vector_matrix(docs)) {
    ASSIGN_OR_RETURN(std::string bytes, vector::write_index_blob(vector::kVectorMatrixMagic, *matrix));
    side.files.push_back(replacement(segment_vectors_path(root, table, segment), std::move(bytes), "bin.tmp"));
  }
  if (auto quant = build_segment_quant_snapshot(docs)) {
    ASSIGN_OR_RETURN(std::string bytes, vector::write_index_blob(vector::kQuantMagic, *quant));
    side.files.push_back(replacement(segment_quant_vectors_path(root, table, segment), std::move(bytes), "bin.tmp"));
  }
  if (const auto codec = vector_codec_from_env()) {
    side.turboquant = encode_segment_turboquant(docs, codec->first, codec->second);
    if (side.turboquant) {
      ASSIGN_OR_RETURN(std::string bytes, vector::write_index_blob(vector::kTurboQuantMagic, *side.turboquant));
      side.files.push_back(replacement(segment_turboquant_path(root, table, segment), std::move(bytes), "bin.tmp"));
    }
  }
  return side;
}

void remove_temps(const std::vector<core::FileReplacement>& files, core::FileSystem& fs) {
  for (const core::FileReplacement& f : files) {
    if (fs.exists(f.temp_path)) core::ignore_error(fs.remove_file(f.temp_path));
  }
}

// Writes every file under its temporary name and syncs it, the files at
// once; on an error none is left. REQUIRES: their directories exist.
core::Status write_synced_temps(const std::vector<core::FileReplacement>& files, core::FileSystem& fs) {
  std::vector<core::Status> written(files.size());
  core::parallel_for(0, files.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      written[i] =
          core::capture_exceptions([&] { return core::write_synced_temp(fs, files[i].temp_path, files[i].data); });
    }
  });
  for (const core::Status& st : written) {
    if (st.is_error()) {
      remove_temps(files, fs);
      return st;
    }
  }
  return core::OkStatus();
}

// The directories of a segment file and its side files, each once.
std::vector<std::string> segment_file_dirs(const std::string& segment_path,
                                           const std::vector<core::FileReplacement>& side_files) {
  std::vector<std::string> dirs = {core::parent_dir(segment_path)};
  for (const core::FileReplacement& f : side_files) {
    std::string dir = core::parent_dir(f.path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

// Renames the synced segment file and side files onto their names, then
// syncs their directories (at once). A failed rename removes the temporary
// files not yet renamed.
core::Status publish(const std::string& segment_temp, const std::string& segment_path,
                     const std::vector<core::FileReplacement>& side_files, core::FileSystem& fs) {
  if (core::Status st = fs.rename(segment_temp, segment_path); st.is_error()) {
    core::ignore_error(fs.remove_file(segment_temp));
    remove_temps(side_files, fs);
    return st;
  }
  for (size_t i = 0; i < side_files.size(); ++i) {
    if (core::Status st = fs.rename(side_files[i].temp_path, side_files[i].path); st.is_error()) {
      const std::vector<core::FileReplacement> left(side_files.begin() + static_cast<std::ptrdiff_t>(i),
                                                    side_files.end());
      remove_temps(left, fs);
      return st;
    }
  }
  const std::vector<std::string> dirs = segment_file_dirs(segment_path, side_files);
  std::vector<core::Status> synced(dirs.size());
  detail::parallel_for_each_index(dirs.size(), [&](size_t i) {
    synced[i] = core::capture_exceptions([&] { return fs.sync_dir(dirs[i]); });
  });
  for (const core::Status& st : synced) RETURN_IF_ERROR(st);
  return core::OkStatus();
}

// Runs the steps at once on the ingest pool; each answers its own status.
void run_at_once(const std::vector<std::function<void()>>& steps) {
  detail::parallel_for_each_index(steps.size(), [&](size_t i) { steps[i](); });
}

// The line for work that failed after an add's rows were stored (the
// manifest names their segment): the add stands, and what failed is done
// again by a later add or open.
void report_after_commit(std::string_view table, std::string_view segment, std::string_view what,
                         const core::Status& failure) {
  core::log_line("table " + std::string(table) + ": the rows of " + std::string(segment) + " are stored, but " +
                 std::string(what) + " failed and is left to a later add or open: " + failure.message());
}

// One flush: the segment file and (beside it) the side files from `make`,
// then the log line, the manifest and the checkpoint.
// With `metadata`, row i's metadata is row i of it (the rows' maps are not
// read).
core::Result<FlushOutcome> flush_files(const Table& t, const std::vector<storage::SegmentDocument>& documents,
                                       uint64_t start_id, const runtime::IngestFlushOptions& options,
                                       const SideFileMaker& make, const storage::MetadataBatch* metadata) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  if (documents.empty()) return core::Status::internal("flush_batch: empty docs");
  const std::string manifest_path = table_manifest_path(root, table);
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> loaded, load_manifest_if_present(root, table, fs));
  storage::TableManifestFile manifest = loaded ? std::move(*loaded) : storage::TableManifestFile{};
  // A value the segment would not keep under its declared column refuses
  // the flush before anything is written.
  const storage::TypedValueCheck check(manifest.column_types);
  if (const auto refused = metadata != nullptr ? check.first_refused(*metadata) : check.first_refused(documents)) {
    return typed_value_refusal(table, *refused);
  }
  ASSIGN_OR_RETURN(uint32_t number, next_segment_number(t, manifest));
  FlushOutcome outcome;
  outcome.segment = storage::segment_file_name(number);
  const std::string& name = outcome.segment;
  const std::string path = segment_file_path(root, table, name);
  RETURN_IF_ERROR(remove_stale_side_files(root, table, name, fs));
  // Every directory the flush writes in exists durably before the steps
  // below run at once.
  std::vector<std::string> dirs = {table_segments_dir(root, table), table_wal_dir(root, table)};
  if (!options.skip_bm25 || !options.defer_vector_indexes) dirs.push_back(table_indexes_dir(root, table));
  RETURN_IF_ERROR(core::create_dirs_durably(fs, dirs));

  // The segment file and its side files are durable under their own names
  // before the log line names the segment: each is written and synced under
  // its temporary name (the segment file beside the side files), then all
  // are renamed, then their directories synced.
  core::Result<std::string> segment_temp = std::string();
  core::Result<SideFiles> side = SideFiles{};
  core::Status side_written;
  detail::run_together(
      [&] {
        segment_temp = core::capture_exceptions([&] {
          return storage::write_segment_temp_file(path, documents, manifest.compression, manifest.column_types, fs,
                                                  nullptr, metadata);
        });
      },
      [&] {
        side = core::capture_exceptions([&] { return make(name); });
        if (side.is_ok()) side_written = core::capture_exceptions([&] { return write_synced_temps(side->files, fs); });
      });
  if (!segment_temp.is_ok() || !side.is_ok() || !side_written.is_ok()) {
    if (segment_temp.is_ok()) core::ignore_error(fs.remove_file(*segment_temp));
    if (side.is_ok() && side_written.is_ok()) remove_temps(side->files, fs);
    RETURN_IF_ERROR(segment_temp.status());
    RETURN_IF_ERROR(side.status());
    return side_written;
  }
  // The staged "bm25.bin" leaves with the outcome; until then a failure
  // removes it.
  std::string staged;
  struct RemoveStaged {
    std::string& temp;
    core::FileSystem& fs;
    ~RemoveStaged() {
      if (!temp.empty()) core::ignore_error(fs.remove_file(temp));
    }
  } remove_staged{staged, fs};
  RETURN_IF_ERROR(publish(*segment_temp, path, side->files, fs));
  // The rows are all in place once the segment file is written.
  outcome.has_embeddings = std::any_of(documents.begin(), documents.end(), has_embedding);
  outcome.turboquant = std::move(side->turboquant);
  outcome.bm25_image = side->take_bm25_image();

  // The manifest entry, made now so that the manifest and the checkpoint
  // (and a staged "bm25.bin") can be written and synced under their
  // temporary names while the log line is appended; each is renamed into
  // place only after the step before it is durable: the line, then the
  // manifest, then the checkpoint ("bm25.bin" after the manifest, by the
  // caller).
  uint64_t min_id = documents.front().id;
  uint64_t max_id = documents.front().id;
  for (const storage::SegmentDocument& d : documents) {
    min_id = std::min(min_id, d.id);
    max_id = std::max(max_id, d.id);
  }
  auto info = fs.stat(path);
  const uint64_t byte_size = info.is_ok() ? info->size : 0;
  storage::upsert_segment(manifest, storage::SegmentMeta{name, min_id, max_id, storage::tier_for_size(byte_size),
                                                         storage::next_generation(manifest),
                                                         core::unix_time_secs().value_or(0), byte_size,
                                                         documents.size(), 0});
  ASSIGN_OR_RETURN(const std::string manifest_image, storage::table_manifest_image(manifest));
  const std::string manifest_temp = core::with_extension(manifest_path, "json.tmp");
  // The log's records once the line is appended; an unreadable log fails
  // the checkpoint, after the manifest is saved.
  const bool checkpoint = !options.skip_wal_sync;
  core::Result<std::vector<storage::WalFlushRecord>> logged = std::vector<storage::WalFlushRecord>();
  if (checkpoint) {
    logged = storage::wal_read_flush_log(root, table, fs);
    if (logged.is_ok()) logged->push_back(storage::WalFlushRecord{name, start_id, documents.size()});
  }
  core::Status line_written;
  core::Status manifest_written;
  core::Status staged_written = core::Status::internal("not staged");
  core::Result<std::optional<storage::PreparedWalCheckpoint>> prepared =
      std::optional<storage::PreparedWalCheckpoint>();
  run_at_once({
      [&] {
        line_written = core::capture_exceptions([&] {
          return storage::wal_append_flush(root, table, name, start_id, documents.size(), !options.skip_wal_sync,
                                           fs);
        });
      },
      [&] {
        manifest_written =
            core::capture_exceptions([&] { return core::write_synced_temp(fs, manifest_temp, manifest_image); });
      },
      [&] {
        if (!side->table_bm25) return;
        staged_written = core::capture_exceptions([&] {
          return core::write_synced_temp(fs, side->table_bm25->temp_path, side->table_bm25->data);
        });
      },
      [&] {
        if (!checkpoint || logged.is_error()) return;
        prepared = core::capture_exceptions([&] {
          return storage::wal_prepare_checkpoint(root, table, *logged, manifest.segments,
                                                 table_segments_dir(root, table), fs);
        });
      },
  });
  // A "bm25.bin" that could not be staged is left to the table-level write,
  // which reports its own errors.
  if (staged_written.is_ok()) staged = side->table_bm25->temp_path;
  const auto drop_checkpoint = [&] {
    if (prepared.is_ok() && prepared->has_value()) core::ignore_error(fs.remove_file((*prepared)->temp_path));
  };
  // Until the manifest names the segment the flush is not done, and a
  // failure answers its error with nothing left behind: the log line may
  // have reached the log, so the segment's files go, and an open passes
  // over a logged segment without its file. (The number stays used: the
  // log still names it.)
  const auto withdraw = [&] {
    core::ignore_error(fs.remove_file(path));
    for (const core::FileReplacement& f : side->files) core::ignore_error(fs.remove_file(f.path));
    for (const std::string& dir : segment_file_dirs(path, side->files)) core::ignore_error(fs.sync_dir(dir));
  };
  if (line_written.is_error() || manifest_written.is_error()) {
    if (manifest_written.is_ok()) core::ignore_error(fs.remove_file(manifest_temp));
    drop_checkpoint();
    withdraw();
    return line_written.is_error() ? line_written : manifest_written;
  }
  if (core::Status st = core::commit_synced_temp(fs, manifest_temp, manifest_path); st.is_error()) {
    drop_checkpoint();
    // A rename that took place before its directory sync failed has
    // published the manifest: the flush is done, only not yet durable by
    // this sync (the log line is).
    auto now = load_manifest_if_present(root, table, fs);
    const bool listed = now.is_ok() && now->has_value() &&
                        std::find((*now)->segments.begin(), (*now)->segments.end(), name) != (*now)->segments.end();
    if (!listed) {
      withdraw();
      return st;
    }
    report_after_commit(table, name, "the manifest's directory sync", st);
  } else if (checkpoint) {
    // The rows are stored: a checkpoint that fails leaves the log to the
    // next one, or to the next open.
    core::Status retired = logged.status();
    if (retired.is_ok()) retired = prepared.status();
    if (retired.is_ok() && prepared->has_value()) {
      retired = storage::wal_commit_checkpoint(root, table, **prepared, fs);
    }
    if (retired.is_error()) report_after_commit(table, name, "the checkpoint", retired);
  }
  outcome.staged_table_bm25 = std::move(staged);
  staged.clear();
  return outcome;
}

// flush_files, whose failures of the file system (which name the file that
// failed when there is no room for it) name the table too.
core::Result<FlushOutcome> flush_with(const Table& t, const std::vector<storage::SegmentDocument>& documents,
                                      uint64_t start_id, const runtime::IngestFlushOptions& options,
                                      const SideFileMaker& make, const storage::MetadataBatch* metadata = nullptr) {
  return with_table_named(flush_files(t, documents, start_id, options, make, metadata), t.name());
}

// The side files a flush of `documents` writes under `options`: BM25 unless
// skip_bm25, vectors unless defer_vector_indexes.
SideFileMaker plain_side_files(std::string_view root, std::string_view table,
                               const std::vector<storage::SegmentDocument>& documents,
                               const runtime::IngestFlushOptions& options) {
  return [=, &documents](const std::string& segment) -> core::Result<SideFiles> {
    SideFiles side;
    if (!options.skip_bm25) {
      ASSIGN_OR_RETURN(SegmentBm25 bm25, encode_segment_bm25(build_bm25_snapshot_from_documents(documents)));
      add_bm25_side_files(side, root, table, segment, std::move(bm25));
    }
    if (!options.defer_vector_indexes) {
      ASSIGN_OR_RETURN(SideFiles vectors, vector_side_files(root, table, segment, documents));
      side.take(std::move(vectors));
    }
    return side;
  };
}

}  // namespace

core::Result<uint32_t> next_segment_number(const Table& t, const storage::TableManifestFile& manifest) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  const std::optional<uint32_t> from_manifest = storage::next_free_segment_number(manifest);
  if (!from_manifest) return core::Status::internal("segment numbers exhausted");
  uint64_t next = *from_manifest;
  const auto consider = [&](std::string_view name) {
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
  if (next > std::numeric_limits<uint32_t>::max()) return core::Status::internal("segment numbers exhausted");
  return static_cast<uint32_t>(next);
}

uint64_t table_next_document_id(const EngineDatabase& db, std::string_view table,
                                const std::optional<storage::TableManifestFile>& manifest) {
  uint64_t next = runtime::corpus_next_doc_id(db.find_corpus(table));
  if (manifest) {
    if (manifest->high_water_doc_id) next = std::max(next, plus_one(*manifest->high_water_doc_id));
    for (const storage::SegmentMeta& m : manifest->segment_meta) {
      if (m.row_count > 0 || m.max_id > 0) next = std::max(next, plus_one(m.max_id));
    }
  }
  // A segment that only the flush log names (its flush stopped before the
  // manifest save, and no open settled the log since: an open beside another
  // object settles nothing) is registered by a later open when its file
  // reads: its ids are taken. A log that cannot be read fails the flush
  // that follows.
  if (!db.root().empty()) {
    auto logged = storage::wal_read_flush_log(db.root(), table, db.fs());
    // (A bulk load's log names every segment it wrote, all listed.)
    std::unordered_set<std::string_view> listed;
    if (manifest && logged.is_ok() && !logged->empty()) {
      listed.insert(manifest->segments.begin(), manifest->segments.end());
    }
    for (const storage::WalFlushRecord& r : logged.is_ok() ? *logged : std::vector<storage::WalFlushRecord>{}) {
      if (r.doc_count == 0 || listed.contains(r.segment)) continue;
      auto rows = storage::read_segment_row_count(segment_file_path(db.root(), table, r.segment), db.fs());
      if (rows.is_error() || *rows == 0) continue;
      const uint64_t last = r.since_id + (r.doc_count - 1);
      next = std::max(next, plus_one(last < r.since_id ? std::numeric_limits<uint64_t>::max() : last));
    }
  }
  if (const Table* t = db.find_table(table); t != nullptr && t->bulk_next_id()) {
    next = std::max(next, *t->bulk_next_id());
  }
  return next;
}

namespace {

// Views of the batch's columns in the form the table in memory takes them
// (MetadataColumns::set_rows); valid while `batch` lives unchanged.
struct RunColumns {
  std::vector<std::vector<std::string_view>> texts;
  std::vector<runtime::MetadataRunColumn> columns;

  explicit RunColumns(const storage::MetadataBatch& batch) {
    texts.resize(batch.columns().size());
    columns.reserve(batch.columns().size());
    for (size_t k = 0; k < batch.columns().size(); ++k) {
      const storage::MetadataBatchColumn& column = batch.columns()[k];
      texts[k].reserve(column.ends.size());
      for (uint32_t code = 1; code <= column.ends.size(); ++code) texts[k].push_back(column.text(code));
      columns.push_back(runtime::MetadataRunColumn{column.key, texts[k], column.codes});
    }
  }
};

// After a flush: the TurboQuant list and the table-level files.
core::Status finish_persist(EngineDatabase& db, std::string_view table, FlushOutcome& outcome,
                            AddedDocuments added, const runtime::IngestFlushOptions& options) {
  // The TurboQuant list in memory covers every embedded document or is empty
  // (the graph route answers then); it is never a list that hides some.
  Table& t = db.open_table(table);
  TableStoreState& state = t.store_state();
  if (outcome.has_embeddings && !options.defer_vector_indexes) {
    if (outcome.turboquant && state.turboquant_complete) {
      runtime::corpus_append_turboquant_segment(t.corpus(), std::move(*outcome.turboquant));
    } else if (!outcome.turboquant) {
      state.turboquant_complete = false;
      runtime::corpus_install_turboquant_segments(t.corpus(), {});
    }
  }
  added.bm25_image = outcome.bm25_image.empty() ? nullptr : &outcome.bm25_image;
  added.staged_bm25 = outcome.staged_table_bm25.empty() ? nullptr : &outcome.staged_table_bm25;
  // A staged "bm25.bin" the table-level write did not take is removed.
  struct RemoveStaged {
    const std::string& temp;
    core::FileSystem& fs;
    ~RemoveStaged() {
      if (!temp.empty() && fs.exists(temp)) core::ignore_error(fs.remove_file(temp));
    }
  } remove_staged{outcome.staged_table_bm25, db.fs()};
  if (!options.defer_table_indexes) {
    RETURN_IF_ERROR(update_table_indexes_after_add(db, table, added));
    // A segment-only table keeps its route file in step with the segment
    // list; a failed rebuild only costs selectivity (the lexicons answer).
    core::ignore_error(refresh_term_route_file(t));
  }
  if (!options.skip_compaction) RETURN_IF_ERROR(auto_compact_if_needed(db, table).status());
  return core::OkStatus();
}

AddedDocuments describe(const std::vector<storage::SegmentDocument>& docs, bool learned_sparse) {
  AddedDocuments added;
  added.count = docs.size();
  added.learned_sparse = learned_sparse;
  return added;
}

}  // namespace

core::Result<uint64_t> add_documents(EngineDatabase& db, std::string_view table,
                                     std::vector<runtime::DocumentInput> documents) {
  // The entries are relinked (no byte is copied): both maps order their keys
  // by bytes.
  std::vector<storage::SegmentMetadata> metadata(documents.size());
  detail::parallel_ranges(documents.size(), kRowsPerMoveRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) relink_entries(documents[i].metadata, metadata[i]);
  });
  return add_documents(db, table, std::move(documents), std::move(metadata));
}

namespace {

// The add of both forms: the metadata is either one map per document
// (`maps`) or the batch by column (`by_column`), exactly one of them given.
// The rows' maps stay empty with the batch, whose columns go to the segment
// writer and to the table in memory as they are.
core::Result<uint64_t> add_documents_with(EngineDatabase& db, std::string_view table,
                                          std::vector<runtime::DocumentInput> documents,
                                          std::vector<storage::SegmentMetadata>* maps,
                                          const storage::MetadataBatch* by_column) {
  RETURN_IF_ERROR(validate_table_name(table));
  const size_t given = maps != nullptr ? maps->size() : by_column->rows();
  if (given != documents.size()) {
    return core::Status::invalid_argument("add_documents: " + std::to_string(given) + " metadata maps for " +
                                          std::to_string(documents.size()) + " documents");
  }
  if (documents.empty()) return uint64_t{0};
  // An empty embedding is no embedding; the others all have the table's
  // length, or the add is refused before anything changes.
  std::vector<size_t> lengths(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    std::optional<std::vector<float>>& embedding = documents[i].embedding;
    if (embedding && embedding->empty()) embedding.reset();
    lengths[i] = embedding ? embedding->size() : 0;
  }
  // The lengths are checked against the table as the writer takes it:
  // another writer may have made it again, with another length, since this
  // object read it.
  RETURN_IF_ERROR(db.become_writer());
  RETURN_IF_ERROR(check_embedding_lengths(db, table, lengths));
  std::vector<storage::SegmentMetadata> no_maps;
  std::vector<storage::SegmentMetadata>& metadata = maps != nullptr ? *maps : no_maps;
  const auto fields_of = [&] {
    std::vector<const runtime::PlainMetadataMap*> fields(metadata.size());
    for (size_t i = 0; i < metadata.size(); ++i) fields[i] = &metadata[i];
    return fields;
  };
  // Stores the documents in memory with their metadata, from either form.
  const auto store_in_memory = [&](runtime::TableCorpus& corpus, std::vector<runtime::DocumentInput>&& docs,
                                   const std::vector<const runtime::PlainMetadataMap*>& fields, uint32_t partitions,
                                   const runtime::IngestFlushOptions& options) {
    if (by_column != nullptr) {
      const RunColumns run(*by_column);
      runtime::corpus_add_documents_by_column(corpus, std::move(docs), run.columns, partitions, options);
    } else {
      runtime::corpus_add_documents(corpus, std::move(docs), fields, partitions, options);
    }
  };
  if (db.root().empty()) {
    // A database without a directory keeps its documents in memory only;
    // its paths would resolve against the working directory.
    const uint64_t count = documents.size();
    store_in_memory(db.open_table(table).corpus(), std::move(documents),
                    by_column != nullptr ? std::vector<const runtime::PlainMetadataMap*>() : fields_of(),
                    table_partition_count(db, table), runtime::ingest_flush_options_all(false));
    return count;
  }
  const bool bulk = db.bulk_ingest_active(table);
  const runtime::IngestFlushOptions options = runtime::ingest_flush_options_all(bulk);
  if (!options.defer_table_indexes) RETURN_IF_ERROR(ensure_table_loaded(db, table));
  // The table object stays where it is for the whole add (only a drop
  // forgets it); the stages below reach the table through it.
  Table& t = db.open_table(table);
  t.corpus();

  // An unreadable manifest fails the flush below, after the add in memory.
  auto manifest = load_manifest_if_present(db.root(), table, db.fs());
  const uint64_t start =
      table_next_document_id(db, table, manifest.is_ok() ? *manifest : std::optional<storage::TableManifestFile>());

  if (options.defer_table_indexes) {
    // Segments do not store learned-sparse weights, and a bulk add reaches
    // nothing else: the weights would be lost without a word.
    for (const runtime::DocumentInput& d : documents) {
      if (d.sparse.has_value() && !d.sparse->empty()) {
        return core::Status::invalid_argument("bulk ingest cannot store learned-sparse weights (table " +
                                              std::string(table) + ")");
      }
    }
    detail::parallel_ranges(documents.size(), kRowsPerMoveRange, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        documents[i].metadata.clear();
        if (by_column != nullptr) {
          storage::SegmentMetadata row = by_column->row(i);
          relink_entries(row, documents[i].metadata);
        } else {
          relink_entries(metadata[i], documents[i].metadata);
        }
      }
    });
    ASSIGN_OR_RETURN(uint64_t written,
                     flush_bulk_documents(t, start, std::move(documents), options));
    // The corpus does not see bulk documents: the table object keeps their
    // length for the adds that follow.
    if (const std::optional<size_t> dim = added_embedding_length(lengths)) note_embedding_dimension(db, table, *dim);
    if (Table* t = db.find_table(table); t != nullptr && t->bulk_next_id()) {
      const uint64_t next = start + written;
      t->set_bulk_next_id(next < start ? std::numeric_limits<uint64_t>::max() : next);
    }
    return written;
  }

  const size_t count = documents.size();
  bool learned_sparse = false;
  for (const runtime::DocumentInput& d : documents) {
    if (d.sparse.has_value() && !d.sparse->empty()) {
      learned_sparse = true;
      break;
    }
  }
  runtime::corpus_raise_next_doc_id(t.corpus(), start);
  const uint32_t partitions = table_partition_count(db, table);
  runtime::IngestFlushOptions tokenized = options;
  tokenized.skip_bm25 = true;
  // When the table's "bm25.bin" will be the batch's image (a table whose
  // BM25 index holds nothing yet), the flush writes and syncs it beside the
  // log line, and the table-level write only renames it into place.
  const bool stage_table_bm25 = bm25_file_takes_added_image(db, table, count);

  // The add runs in named stages on the ingest pool; no piece of a stage
  // waits for another, so a pool of one thread runs them one after the
  // other. The documents' fields move into the segment's rows and back, so
  // no text or metadata is copied, and the texts are tokenized once: the
  // BM25 snapshot of the batch feeds the segment's side files and the
  // table's index in memory.
  //   1. take_rows: each document's text, metadata and embedding move into
  //      its segment row (the metadata as one map; a batch by column stays
  //      where it is and is read beside the rows).
  //   2. flush: the segment file is written from the rows beside the side
  //      files, whose maker builds and encodes the BM25 snapshot of the rows
  //      (encode_bm25); then the log line, the manifest and the checkpoint.
  //   3. return_rows, then add_in_memory: the texts and embeddings move
  //      back and the documents go into memory (their metadata read from
  //      the rows, or by column from the batch) beside their BM25 postings.
  //   4. finish_persist: the table-level files and the compaction.
  // Once the flush has stored them, the documents and their BM25 postings
  // are in memory when the add returns; a flush that failed leaves neither.
  std::vector<storage::SegmentDocument> rows(count);
  detail::parallel_ranges(count, kRowsPerMoveRange, [&](size_t begin, size_t end) {
    storage::SegmentMetadata none;
    for (size_t i = begin; i < end; ++i) {
      take_row(documents[i], by_column != nullptr ? none : metadata[i], start + i, rows[i]);
    }
  });

  std::optional<sparse::Bm25BatchImage> built;
  const SideFileMaker make = [&](const std::string& segment) -> core::Result<SideFiles> {
    built = batch_of_rows(rows);
    ASSIGN_OR_RETURN(SideFiles side, vector_side_files(db.root(), table, segment, rows));
    RETURN_IF_ERROR(built->image.status());
    add_bm25_side_files(side, db.root(), table, segment,
                        SegmentBm25{std::move(built->image).value(), std::move(built->sorted_terms)});
    if (stage_table_bm25) {
      side.table_bm25 = replacement(table_bm25_path(db.root(), table), side.bm25_image(), "qbm3.tmp");
    }
    return side;
  };
  core::Result<FlushOutcome> outcome =
      core::capture_exceptions([&] { return flush_with(t, rows, start, options, make, by_column); });
  // A flush that failed stored nothing (flush_with withdraws what it wrote),
  // so nothing enters memory either: an add that answers an error leaves no
  // row behind, now or after a reopen.
  RETURN_IF_ERROR(outcome.status());

  // A flush that stored the rows made their side files, so the batch was
  // encoded beside them.
  if (!built) return core::Status::internal("add: the flush left the batch unencoded");
  sparse::Bm25Batch batch = std::move(built->batch);
  built.reset();
  const AddedDocuments added = describe(rows, learned_sparse);
  std::vector<const runtime::PlainMetadataMap*> fields(by_column != nullptr ? 0 : count);
  detail::parallel_ranges(count, kRowsPerMoveRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      return_row(rows[i], documents[i]);
      if (by_column == nullptr) fields[i] = &rows[i].metadata;
    }
  });
  bool documents_in_memory = false;
  bool bm25_in_memory = false;
  detail::run_together(
      [&] {
        core::ignore_error(core::capture_exceptions([&] {
          store_in_memory(t.corpus(), std::move(documents), fields, partitions, tokenized);
          documents_in_memory = true;
          // The rows (with the metadata the documents were stored from) are
          // done with: freed here, beside the memory the documents took.
          fields = {};
          rows = {};
          return core::OkStatus();
        }));
      },
      [&] {
        core::ignore_error(core::capture_exceptions([&] {
          runtime::corpus_add_bm25_batch(t.corpus(), std::move(batch));
          bm25_in_memory = true;
          return core::OkStatus();
        }));
      });
  // A failure of either (memory) is answered by the same call on this
  // thread.
  if (!documents_in_memory) store_in_memory(t.corpus(), std::move(documents), fields, partitions, tokenized);
  if (!bm25_in_memory) runtime::corpus_add_bm25_batch(t.corpus(), std::move(batch));
  // After a retry here the rows go now, before the table-level files, the
  // compaction and the release of free memory below.
  fields = {};
  rows = {};
  // The rows are stored and in memory: the add stands whatever the
  // table-level files and the compaction do; their failures are redone by a
  // later add (the files' coverage still lacks the rows) or open.
  if (core::Status late = finish_persist(db, table, *outcome, added, options); late.is_error()) {
    report_after_commit(table, outcome->segment, "updating the table's index files or compacting", late);
  }
  // A large add frees buffers all over the heap (grown posting lists, the
  // batch's tokens and encodings, a compaction's rows), which the next add
  // touches again: without handing the free pages back, a table filled
  // batch by batch stays resident at about twice what it holds.
  if (count >= kReleaseAfterAddDocuments) core::release_free_memory();
  return static_cast<uint64_t>(count);
}

}  // namespace

core::Result<uint64_t> add_documents(EngineDatabase& db, std::string_view table,
                                     std::vector<runtime::DocumentInput> documents,
                                     std::vector<storage::SegmentMetadata> metadata) {
  return add_documents_with(db, table, std::move(documents), &metadata, nullptr);
}

core::Result<uint64_t> add_documents(EngineDatabase& db, std::string_view table,
                                     std::vector<runtime::DocumentInput> documents,
                                     const storage::MetadataBatch& metadata) {
  return add_documents_with(db, table, std::move(documents), nullptr, &metadata);
}

core::Result<uint64_t> flush_bulk_documents(const Table& t, uint64_t start_id,
                                            std::vector<runtime::DocumentInput> documents,
                                            const runtime::IngestFlushOptions& options) {
  if (documents.empty()) return uint64_t{0};
  std::vector<storage::SegmentDocument> docs;
  docs.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    runtime::DocumentInput& in = documents[i];
    docs.push_back(storage::SegmentDocument{
        start_id + i, std::move(in.text),
        storage::SegmentMetadata(std::make_move_iterator(in.metadata.begin()),
                                 std::make_move_iterator(in.metadata.end())),
        std::move(in.embedding)});
  }
  RETURN_IF_ERROR(flush_segment(t, docs, start_id, options).status());
  return static_cast<uint64_t>(docs.size());
}

core::Result<FlushOutcome> flush_segment(const Table& t, const std::vector<storage::SegmentDocument>& documents,
                                         uint64_t start_id, const runtime::IngestFlushOptions& options) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  return flush_with(t, documents, start_id, options, plain_side_files(root, table, documents, options));
}

core::Result<std::string> flush_batch(const Table& t, const std::vector<storage::SegmentDocument>& documents,
                                      uint64_t start_id, const runtime::IngestFlushOptions& options) {
  ASSIGN_OR_RETURN(FlushOutcome outcome, flush_segment(t, documents, start_id, options));
  return std::move(outcome.segment);
}

core::Result<SegmentBm25> encode_segment_bm25(const sparse::Bm25Snapshot& snapshot) {
  // The image lists the terms sorted by bytes, each once: the lexicon's.
  SegmentBm25 out;
  ASSIGN_OR_RETURN(out.image, sparse::encode_qbm3(snapshot, &out.terms));
  return out;
}

core::Status write_segment_bm25_files(const Table& t, std::string_view segment, const sparse::Bm25Snapshot& snapshot) {
  ASSIGN_OR_RETURN(SegmentBm25 bm25, encode_segment_bm25(snapshot));
  return write_segment_bm25_files(t, segment, std::move(bm25));
}

core::Status write_segment_bm25_files(const Table& t, std::string_view segment, SegmentBm25&& bm25) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  SideFiles side;
  add_bm25_side_files(side, root, table, std::string(segment), std::move(bm25));
  RETURN_IF_ERROR(fs.create_dir_all(table_indexes_dir(root, table)));
  return core::replace_files(fs, side.files);
}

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
  if (const auto parsed = core::env_u64("QUIVRA_TURBOQUANT_BITS"); parsed && *parsed <= 255) bits = *parsed;
  return std::make_pair(mode, static_cast<uint8_t>(std::clamp<uint64_t>(bits, 2, 4)));
}

core::Status save_segment_vector_matrix(const Table& t, std::string_view segment, const vector::VectorMatrix& matrix) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  return vector::save_vector_matrix_blob(segment_vectors_path(root, table, segment), matrix, fs);
}

core::Status save_segment_quant_snapshot(const Table& t, std::string_view segment,
                                         const vector::QuantSnapshot& snapshot) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  return vector::save_quant_blob(segment_quant_vectors_path(root, table, segment), snapshot, fs);
}

core::Status save_segment_turboquant(const Table& t, std::string_view segment,
                                     const vector::TurboQuantSnapshot& snapshot) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  return vector::save_turboquant_blob(segment_turboquant_path(root, table, segment), snapshot, fs);
}

}  // namespace quivra::db
