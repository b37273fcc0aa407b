#include "db/index_build.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "core/executor.h"
#include "runtime/corpus_operations.h"
#include "sparse/bm25.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3.h"
#include "storage/segment_file.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_index_loader.h"
#include "db/table_index_writer.h"
#include "db/parallel_internal.h"
#include "db/segment_presence.h"
#include "db/segment_ranges_internal.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/term_route_file.h"
#include "db/compaction_driver.h"

namespace quivra::db {
namespace {

// Syncs the files the jobs stage on a thread of its own (run() on a
// blocking job of the executor), so that the device's flushes overlap the
// jobs' work instead of holding their threads.
// Thread-safety: submit() and close() from any thread; run() on one thread;
// results() from the owner once run() has returned.
class BackgroundSyncs {
 public:
  BackgroundSyncs(size_t jobs, core::FileSystem& fs) : fs_(fs), results_(jobs, core::OkStatus()) {}
  BackgroundSyncs(const BackgroundSyncs&) = delete;
  BackgroundSyncs& operator=(const BackgroundSyncs&) = delete;

  // Queues the syncs of job `job`'s files, in order; the first failure
  // skips the rest of them.
  void submit(size_t job, std::vector<std::string> paths) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(job, std::move(paths));
    }
    cv_.notify_one();
  }

  // No more submissions: run() returns once the queue is empty.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  // Syncs what is queued until close() was called and the queue is empty.
  void run() {
    while (true) {
      std::pair<size_t, std::vector<std::string>> item;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      results_[item.first] = core::capture_exceptions([&]() -> core::Status {
        for (const std::string& path : item.second) RETURN_IF_ERROR(fs_.sync_file(path));
        return core::OkStatus();
      });
    }
  }

  // The outcome of each job's syncs (success for a job that queued none).
  // REQUIRES: run() has returned.
  const std::vector<core::Status>& results() const { return results_; }

 private:
  core::FileSystem& fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, std::vector<std::string>>> queue_;  // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
  std::vector<core::Status> results_;  // one per job; written by run(), read after it returned
};

// What the jobs of one run of the per-segment phase share. Only `done`, the
// status writes (under `status_mu`) and the queue of `syncs` change.
struct JobContext {
  const Table* handle = nullptr;  // the table the jobs write for
  std::string root;
  std::string table;
  bool bm25 = false;
  bool vectors = false;
  uint32_t total = 0;
  const IndexBuildManifest* build_manifest = nullptr;
  core::FileSystem* fs = nullptr;
  std::optional<std::pair<vector::TurboQuantMode, uint8_t>> codec;
  // Rebuild the BM25 files whether or not they look fresh.
  bool rebuild_bm25 = false;
  // Write the progress status after each job.
  bool report_progress = true;
  // The phase runs alone (CREATE INDEX, compaction): its statuses say so.
  bool phase_alone = false;
  std::atomic<uint32_t> done{0};
  std::mutex status_mu;
  BackgroundSyncs* syncs = nullptr;
};

// A side file written beside its target ("<target stem>.<ext>.tmp"), not yet
// renamed onto it.
struct StagedFile {
  std::string path;
  std::string temp_path;
};

// What one job leaves: the segment's record (none for a segment file that
// cannot be looked up) and its staged BM25 side files.
struct JobOutput {
  std::optional<SegmentBuildRecord> record;
  std::vector<StagedFile> staged;
};
using JobResult = core::Result<JobOutput>;

void remove_staged(const std::vector<StagedFile>& staged, core::FileSystem& fs) {
  for (const StagedFile& f : staged) core::ignore_error(fs.remove_file(f.temp_path));
}

// Writes the segment's BM25 postings file and lexicon beside their targets.
// Errors: the writes' (nothing is left staged).
core::Result<std::vector<StagedFile>> stage_segment_bm25_files(const JobContext& c, std::string_view name,
                                                               SegmentBm25&& bm25) {
  core::FileSystem& fs = *c.fs;
  const std::string postings = segment_bm25_path(c.root, c.table, name);
  const std::string lexicon = segment_lexicon_path(c.root, c.table, name);
  const std::pair<StagedFile, std::string> files[] = {
      {{postings, core::with_extension(postings, "qbm3.tmp")}, std::move(bm25.image)},
      {{lexicon, core::with_extension(lexicon, "lex.tmp")}, sparse::encode_lexicon(bm25.terms)},
  };
  RETURN_IF_ERROR(fs.create_dir_all(table_indexes_dir(c.root, c.table)));
  std::vector<StagedFile> staged;
  for (const auto& [file, data] : files) {
    staged.push_back(file);
    if (core::Status st = fs.write_file(file.temp_path, data); !st.is_ok()) {
      remove_staged(staged, fs);
      return st;
    }
  }
  return staged;
}

// Renames one job's staged files onto their targets; after an error the
// files not yet renamed are removed.
core::Status install_staged(const std::vector<StagedFile>& staged, core::FileSystem& fs) {
  for (size_t i = 0; i < staged.size(); ++i) {
    core::Status st = fs.rename(staged[i].temp_path, staged[i].path);
    if (!st.is_ok()) {
      remove_staged(std::vector<StagedFile>(staged.begin() + static_cast<std::ptrdiff_t>(i), staged.end()), fs);
      return st;
    }
  }
  return core::OkStatus();
}

// Whether any vector side file of the segment is still to be written.
bool vector_files_missing(const JobContext& c, std::string_view name) {
  core::FileSystem& fs = *c.fs;
  if (!fs.exists(segment_vectors_path(c.root, c.table, name))) return true;
  if (!fs.exists(segment_quant_vectors_path(c.root, c.table, name))) return true;
  return c.codec.has_value() && !fs.exists(segment_turboquant_path(c.root, c.table, name));
}

// The segment's BM25 image and terms (when `bm25`: the encoding of the
// index its rows give) and its embedded rows (when `vectors`: id and
// embedding only, rows without one left out), read in one pass over the
// columns they need.
struct SegmentColumns {
  std::optional<SegmentBm25> bm25;
  std::vector<storage::SegmentDocument> embedded;
};

core::Result<SegmentColumns> read_segment_columns(const std::string& path, bool bm25, bool vectors,
                                                  core::FileSystem& fs) {
  std::vector<std::string> fields{"id"};
  if (bm25) fields.emplace_back("text");
  if (vectors) fields.emplace_back("embedding");
  ASSIGN_OR_RETURN(std::unique_ptr<storage::SegmentReader> reader,
                   storage::open_segment_reader(path, storage::kSegmentReadBatchRows, fields, fs));
  SegmentColumns out;
  // The rows' texts, kept until the image is built from all of them at once
  // (the encoding of the index that adding them one by one would give).
  std::vector<std::pair<uint64_t, std::string>> texts;
  while (true) {
    ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader->next());
    if (batch == nullptr) break;
    if (bm25) {
      ASSIGN_OR_RETURN(auto pairs, storage::read_batch_id_text(*batch));
      if (texts.empty()) {
        texts = std::move(pairs);
      } else {
        texts.insert(texts.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
      }
    }
    if (vectors) {
      ASSIGN_OR_RETURN(auto rows, storage::read_batch_id_embedding(*batch));
      for (auto& [id, embedding] : rows) {
        if (!embedding) continue;
        storage::SegmentDocument d;
        d.id = id;
        d.embedding = std::move(embedding);
        out.embedded.push_back(std::move(d));
      }
    }
  }
  if (bm25) {
    std::vector<sparse::Bm25Document> docs;
    docs.reserve(texts.size());
    for (const auto& [id, text] : texts) docs.push_back({id, text});
    SegmentBm25 encoded;
    ASSIGN_OR_RETURN(encoded.image, sparse::build_qbm3_image(docs, &encoded.terms));
    out.bm25 = std::move(encoded);
  }
  return out;
}

// Writes each vector side file the segment lacks; an existing one is kept.
core::Status write_missing_vector_files(const JobContext& c, std::string_view name,
                                        const std::vector<storage::SegmentDocument>& docs) {
  core::FileSystem& fs = *c.fs;
  if (docs.empty()) return core::OkStatus();
  if (!fs.exists(segment_vectors_path(c.root, c.table, name))) {
    if (auto matrix = build_segment_vector_matrix(docs)) {
      RETURN_IF_ERROR(save_segment_vector_matrix(*c.handle, name, *matrix));
    }
  }
  if (!fs.exists(segment_quant_vectors_path(c.root, c.table, name))) {
    if (auto quant = build_segment_quant_snapshot(docs)) {
      RETURN_IF_ERROR(save_segment_quant_snapshot(*c.handle, name, *quant));
    }
  }
  if (c.codec && !fs.exists(segment_turboquant_path(c.root, c.table, name))) {
    if (auto codes = encode_segment_turboquant(docs, c.codec->first, c.codec->second)) {
      RETURN_IF_ERROR(save_segment_turboquant(*c.handle, name, *codes));
    }
  }
  return core::OkStatus();
}

// One job: the side files of one segment. A segment file that cannot be
// looked up gives no record and counts nothing.
JobResult build_segment_indexes(JobContext& c, size_t job, const std::string& name) {
  core::FileSystem& fs = *c.fs;
  const std::string path = segment_file_path(c.root, c.table, name);
  if (fs.stat(path).is_error()) return JobOutput();

  JobOutput out;
  SegmentBuildRecord record{name, c.bm25, 0};
  if (c.bm25 && !c.rebuild_bm25 && segment_sidecars_fresh(*c.handle, name, path, *c.build_manifest)) {
    record.sparse_done = true;
  } else {
    const bool vectors = c.vectors && vector_files_missing(c, name);
    if (c.bm25 || vectors) {
      ASSIGN_OR_RETURN(SegmentColumns columns, read_segment_columns(path, c.bm25, vectors, fs));
      if (vectors) RETURN_IF_ERROR(write_missing_vector_files(c, name, columns.embedded));
      if (columns.bm25) {
        ASSIGN_OR_RETURN(out.staged, stage_segment_bm25_files(c, name, std::move(*columns.bm25)));
        std::vector<std::string> temps;
        for (const StagedFile& f : out.staged) temps.push_back(f.temp_path);
        c.syncs->submit(job, std::move(temps));
      }
    }
  }
  record.parquet_mtime_secs = file_mtime_secs(path, fs);
  out.record = std::move(record);

  const uint32_t done = c.done.fetch_add(1, std::memory_order_relaxed) + 1;
  if (c.report_progress) {
    // Progress only: a failed write leaves an older count, which is harmless.
    std::lock_guard<std::mutex> lock(c.status_mu);
    core::ignore_error(c.phase_alone ? write_segment_phase_status(Table(c.root, c.table, fs), done, c.total, false)
                                     : write_build_phase_status(Table(c.root, c.table, fs),
                                                                IndexBuildPhase::SegmentBm25, done, c.total, false));
  }
  return out;
}

// The outcomes of one run of the jobs, in list order: each job's result and
// the syncs of the files it staged.
struct JobRun {
  std::vector<JobResult> results;
  std::vector<core::Status> synced;
};

// Runs the jobs of all listed segments on the ingest pool, with the syncs of
// their staged files on a blocking job beside them; returns once both are
// done.
core::Result<JobRun> run_segment_jobs(JobContext& c, const std::vector<std::string>& segments) {
  JobRun run;
  run.results.assign(segments.size(), JobResult(JobOutput()));
  BackgroundSyncs syncs(segments.size(), *c.fs);
  c.syncs = &syncs;
  std::string pool_error;
  core::run_blocking(2, [&](size_t job) {
    if (job == 1) {
      syncs.run();
      return;
    }
    try {
      detail::parallel_for_each_index(segments.size(), [&](size_t i) {
        run.results[i] = core::capture_exceptions([&] { return build_segment_indexes(c, i, segments[i]); });
      });
    } catch (const std::exception& e) {
      pool_error = e.what();
    }
    syncs.close();
  });
  c.syncs = nullptr;
  if (!pool_error.empty()) return core::Status::internal("index build pool: " + pool_error);
  run.synced = syncs.results();
  return run;
}

// The staged files of every job that succeeded are installed, whatever the
// others did, then the directory is synced once for all of them. Each file
// was synced before its rename, and until the rename its target keeps the
// old file (or none): a crash at any point leaves every side file old or
// new and whole, and the build manifest not yet written, so a resume
// rebuilds what is not fresh. Answers the first job's error in list order.
core::Status install_job_outputs(std::string_view root, std::string_view table, const JobRun& run,
                                 core::FileSystem& fs) {
  const std::vector<JobResult>& results = run.results;
  std::vector<core::Status> installed(results.size(), core::OkStatus());
  bool any_staged = false;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].is_ok()) continue;
    const std::vector<StagedFile>& staged = results[i]->staged;
    if (run.synced[i].is_ok()) {
      installed[i] = install_staged(staged, fs);
    } else {
      remove_staged(staged, fs);
      installed[i] = run.synced[i];
    }
    any_staged = any_staged || !staged.empty();
  }
  for (size_t i = 0; i < results.size(); ++i) {
    RETURN_IF_ERROR(results[i].status());
    RETURN_IF_ERROR(installed[i]);
  }
  if (any_staged) RETURN_IF_ERROR(fs.sync_dir(table_indexes_dir(root, table)));
  return core::OkStatus();
}

// The per-segment phase. `standalone`: it opens with the building status (0
// of N, marked as the phase alone, as are its progress writes) and closes
// with the ready one; inside run_index_build, which wrote the same opening
// status and writes the closing one after its last step, neither is
// written.
core::Status segment_phase(const Table& t, bool bm25, bool vectors, const storage::TableManifestFile& manifest,
                           bool standalone) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  const uint32_t total = static_cast<uint32_t>(std::min<size_t>(manifest.segments.size(), UINT32_MAX));
  IndexBuildManifest build_manifest = read_index_build_manifest(t);
  if (standalone) RETURN_IF_ERROR(write_segment_phase_status(t, 0, total));

  JobContext context;
  context.handle = &t;
  context.root = std::string(root);
  context.table = std::string(table);
  context.bm25 = bm25;
  context.vectors = vectors;
  context.total = total;
  context.build_manifest = &build_manifest;
  context.fs = &fs;
  context.phase_alone = standalone;
  if (vectors) context.codec = vector_codec_from_env();
  ASSIGN_OR_RETURN(JobRun run, run_segment_jobs(context, manifest.segments));
  RETURN_IF_ERROR(install_job_outputs(root, table, run, fs));
  for (JobResult& result : run.results) {
    if (!result->record.has_value()) continue;
    SegmentBuildRecord& record = *result->record;
    auto it = std::find_if(build_manifest.segments.begin(), build_manifest.segments.end(),
                           [&](const SegmentBuildRecord& r) { return r.segment == record.segment; });
    if (it != build_manifest.segments.end()) {
      *it = std::move(record);
    } else {
      build_manifest.segments.push_back(std::move(record));
    }
  }
  // Records of segments that compaction merged away would only grow the file.
  std::erase_if(build_manifest.segments, [&](const SegmentBuildRecord& r) {
    return std::find(manifest.segments.begin(), manifest.segments.end(), r.segment) == manifest.segments.end();
  });
  RETURN_IF_ERROR(write_index_build_manifest(t, build_manifest));
  return standalone ? write_build_ready_status(t) : core::OkStatus();
}

// Sets the manifest's segment id ranges from the listed segment files (see
// rebuild_segment_id_ranges); the files are read at once and the first error
// in list order answers.
core::Status set_segment_id_ranges(std::string_view root, std::string_view table,
                                   storage::TableManifestFile& manifest, core::FileSystem& fs) {
  using Bounds = std::optional<std::pair<uint64_t, uint64_t>>;
  std::vector<core::Result<Bounds>> bounds(manifest.segments.size(), Bounds());
  detail::parallel_for_each_index(manifest.segments.size(), [&](size_t i) {
    bounds[i] = core::capture_exceptions([&]() -> core::Result<Bounds> {
      const std::string path = segment_file_path(root, table, manifest.segments[i]);
      if (!fs.exists(path)) return Bounds();
      // One footer read for a segment with rows; the row count only tells an
      // empty segment from a read error.
      auto range = storage::read_segment_id_bounds(path, fs);
      if (range.is_ok()) return Bounds(*range);
      ASSIGN_OR_RETURN(uint64_t rows, storage::read_segment_row_count(path, fs));
      if (rows == 0) return Bounds();
      return range.status();
    });
  });
  for (const core::Result<Bounds>& b : bounds) RETURN_IF_ERROR(b.status());
  manifest.segment_id_ranges.clear();
  for (size_t i = 0; i < bounds.size(); ++i) {
    const Bounds& b = *bounds[i];
    if (b) storage::set_segment_id_range(manifest, manifest.segments[i], b->first, b->second);
  }
  return core::OkStatus();
}

}  // namespace

uint64_t file_mtime_secs(const std::string& path, core::FileSystem& fs) {
  auto info = fs.stat(path);
  if (info.is_error() || info->mtime_ns < 0) return 0;
  return static_cast<uint64_t>(info->mtime_ns / 1'000'000'000);
}

bool segment_sidecars_fresh(const Table& t, std::string_view segment, const std::string& segment_path,
                            const IndexBuildManifest& build_manifest) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  const std::string bm25 = segment_bm25_path(root, table, segment);
  if (!fs.exists(bm25) || !fs.exists(segment_lexicon_path(root, table, segment))) return false;
  if (sparse::probe_qbm3_version(bm25, fs) != std::optional<uint8_t>(2)) return false;
  const uint64_t segment_time = file_mtime_secs(segment_path, fs);
  for (const SegmentBuildRecord& r : build_manifest.segments) {
    if (r.segment != segment) continue;
    if (r.sparse_done && r.parquet_mtime_secs == segment_time) return true;
    break;
  }
  return file_mtime_secs(bm25, fs) >= segment_time;
}

bool segment_bm25_files_readable(const Table& t, std::string_view segment) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  if (sparse::probe_qbm3_version(segment_bm25_path(root, table, segment), fs) != sparse::kQbm3Version) {
    return false;
  }
  auto lexicon = fs.open_read(segment_lexicon_path(root, table, segment));
  if (lexicon.is_error()) return false;
  // The magic and the term count.
  char head[8];
  const core::Result<size_t> got = (*lexicon)->read_at(0, sizeof(head), head);
  return got.is_ok() && *got == sizeof(head) && std::string_view(head, 4) == "QLEX";
}

core::Status rebuild_segment_side_files(const Table& t, const std::vector<std::string>& segments) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  if (segments.empty()) return core::OkStatus();
  const IndexBuildManifest none;
  JobContext context;
  context.handle = &t;
  context.root = std::string(root);
  context.table = std::string(table);
  context.bm25 = true;
  context.vectors = true;
  context.total = static_cast<uint32_t>(std::min<size_t>(segments.size(), UINT32_MAX));
  context.build_manifest = &none;
  context.fs = &fs;
  context.codec = vector_codec_from_env();
  context.rebuild_bm25 = true;
  context.report_progress = false;
  ASSIGN_OR_RETURN(JobRun run, run_segment_jobs(context, segments));
  return install_job_outputs(root, table, run, fs);
}

core::Status build_all_segment_indexes(const Table& t, bool bm25, bool vectors) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  if (!bm25 && !vectors) return core::OkStatus();
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(root, table, fs));
  if (!manifest) return core::OkStatus();
  const BuildLock running = BuildLock::hold(t);
  core::Status st = segment_phase(t, bm25, vectors, *manifest, true);
  // A table is never left "building" by a phase that returned (CREATE INDEX
  // and compaction run it alone): searches would be refused until the next
  // build.
  if (!st.is_ok()) core::ignore_error(write_build_failed_status(t, st.message()));
  return st;
}

core::Status index_build_checkpoint(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(storage::wal_sync_flush_log(root, table, fs));
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(root, table, fs));
  if (!manifest) return core::OkStatus();
  return storage::wal_checkpoint(root, table, manifest->segments, table_segments_dir(root, table), fs).status();
}

core::Status rebuild_segment_id_ranges(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(root, table, fs));
  if (!manifest) return core::OkStatus();
  RETURN_IF_ERROR(set_segment_id_ranges(root, table, *manifest, fs));
  return storage::save_table_manifest(*manifest, table_manifest_path(root, table), fs);
}

core::Result<uint64_t> reload_table_texts(EngineDatabase& db, std::string_view table, uint32_t partitions) {
  core::FileSystem& fs = db.fs();
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(db.root(), table, fs));
  if (!manifest) return uint64_t{0};
  // Segments are read and converted a window of pool-size at a time (so at
  // most that many are held at once), then put into memory in list order.
  // After a read error the segments listed before the failing one are in.
  using Documents = std::vector<std::pair<uint64_t, runtime::DocumentInput>>;
  const std::vector<std::string>& segments = manifest->segments;
  const size_t window = ingest_thread_count();
  uint64_t count = 0;
  for (size_t first = 0; first < segments.size(); first += window) {
    const size_t n = std::min(window, segments.size() - first);
    std::vector<core::Result<Documents>> read(n, Documents());
    detail::parallel_for_each_index(n, [&](size_t k) {
      read[k] = core::capture_exceptions([&]() -> core::Result<Documents> {
        const std::string path = segment_file_path(db.root(), table, segments[first + k]);
        if (!fs.exists(path)) return Documents();
        ASSIGN_OR_RETURN(std::vector<storage::SegmentDocument> docs, storage::read_segment_docs(path, fs));
        Documents out;
        out.reserve(docs.size());
        for (storage::SegmentDocument& d : docs) {
          runtime::DocumentInput input;
          input.text = std::move(d.text);
          input.metadata = runtime::MetadataMap(std::make_move_iterator(d.metadata.begin()),
                                                std::make_move_iterator(d.metadata.end()));
          if (d.embedding && !d.embedding->empty()) input.embedding = std::move(d.embedding);
          out.emplace_back(d.id, std::move(input));
        }
        return out;
      });
    });
    for (core::Result<Documents>& docs : read) {
      RETURN_IF_ERROR(docs.status());
      for (auto& [id, input] : *docs) {
        runtime::corpus_upsert_document(db.open_table(table).corpus(), id, std::move(input), partitions);
        ++count;
      }
      docs = Documents();  // freed as soon as it is in
    }
  }
  return count;
}

core::Status run_index_build(EngineDatabase& db, std::string_view table, uint32_t partitions, bool reload_texts) {
  RETURN_IF_ERROR(validate_table_name(table));
  core::FileSystem& fs = db.fs();
  const std::string& root = db.root();
  const Table& handle = db.open_table(table);
  ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                   load_manifest_if_present(root, table, fs));
  // A table with a listed segment file missing is not built: the build
  // would index it without those rows and record the rest as its ranges.
  if (manifest) RETURN_IF_ERROR(find_missing_segment_files(db.open_table(table), *manifest));
  const uint32_t total =
      manifest ? static_cast<uint32_t>(std::min<size_t>(manifest->segments.size(), UINT32_MAX)) : 0;
  const BuildLock running = BuildLock::hold(handle);
  RETURN_IF_ERROR(write_build_phase_status(handle, IndexBuildPhase::SegmentBm25, 0, total));

  const auto steps = [&]() -> core::Status {
    RETURN_IF_ERROR(index_build_checkpoint(handle));
    // Vectors always: a segment whose documents never reached memory (a
    // bulk load) gets its vector files from its own embedding column.
    // The checkpoint leaves the manifest as it was loaded.
    if (manifest) RETURN_IF_ERROR(segment_phase(handle, true, true, *manifest, false));
    const bool segment_only = manifest && manifest->index_mode == storage::SegmentIndexMode::SegmentOnly;
    if (!segment_only) {
      RETURN_IF_ERROR(write_build_phase_status(handle, IndexBuildPhase::MergeBm25, total, total));
      // A table that was not loaded here gets its documents and indexes now;
      // the table-level files are never written from part of a table.
      const Table* t = db.find_table(table);
      const bool loaded = t != nullptr && t->loaded();
      RETURN_IF_ERROR(ensure_table_loaded(db, table));
      if (loaded) RETURN_IF_ERROR(load_table_indexes(db, table, partitions));
      RETURN_IF_ERROR(write_build_phase_status(handle, IndexBuildPhase::TableIndexes, total, total));
      RETURN_IF_ERROR(write_table_indexes(db, table, partitions));
      if (reload_texts) {
        RETURN_IF_ERROR(write_build_phase_status(handle, IndexBuildPhase::ReloadTexts, total, total));
        RETURN_IF_ERROR(reload_table_texts(db, table, partitions).status());
      }
      // The table-level writes may have saved the manifest.
      ASSIGN_OR_RETURN(manifest, load_manifest_if_present(root, table, fs));
    }
    if (!manifest) return core::OkStatus();
    // The route only narrows searches; without it every segment is asked.
    // The manifest is saved once, with the routed mode and the id ranges.
    if (segment_only) core::ignore_error(write_term_route_file(handle, *manifest));
    RETURN_IF_ERROR(set_segment_id_ranges(root, table, *manifest, fs));
    return storage::save_table_manifest(*manifest, table_manifest_path(root, table), fs);
  };
  if (core::Status st = steps(); !st.is_ok()) {
    core::ignore_error(write_build_failed_status(handle, st.message()));
    return st;
  }
  return write_build_ready_status(handle);
}

core::Status EngineDatabase::resume_index_build(std::string_view table, bool compact) {
  RETURN_IF_ERROR(validate_table_name(table));
  if (root_.empty()) return core::Status::invalid_argument("resume_index_build requires a local on-disk database");
  // A build writes its status under the table's directory: nothing is made
  // for a name that has no manifest.
  if (!fs().exists(table_manifest_path(root_, table))) return core::Status::not_found("table " + std::string(table) + " not found");
  RETURN_IF_ERROR(refuse_during_bulk_ingest(*this, table));
  RETURN_IF_ERROR(become_writer_resuming(table));
  const uint32_t partitions = table_partition_count(*this, table);
  if (Table* t = find_table(table)) t->clear_bulk_next_id();
  ASSIGN_OR_RETURN(bool segment_only, table_is_segment_only(Table(root_, table, fs())));
  RETURN_IF_ERROR(with_table_named(run_index_build(*this, table, partitions, !segment_only), table));
  if (compact) RETURN_IF_ERROR(with_table_named(auto_compact_if_needed(*this, table).status(), table));
  return core::OkStatus();
}

}  // namespace quivra::db
