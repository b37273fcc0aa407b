#include "db/compaction_driver.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/corpus_operations.h"
#include "core/byte_codec.h"
#include "sparse/qbm3.h"
#include "storage/segment_file.h"
#include "storage/wal.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/index_build.h"
#include "db/ingest.h"
#include "db/segment_presence.h"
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

// What forget_purged_documents did.
struct Forgotten {
  bool removed = false;     // documents left the corpus (and nodes its graphs)
  bool turboquant = false;  // the corpus had a TurboQuant list, which the removal dropped
  bool last_embeddings = false;  // the removal took the last documents with an embedding
};

// Whether some document of the corpus has an embedding: a walk up to the
// first that has one.
bool holds_an_embedding(const runtime::TableCorpus& corpus) {
  for (const auto& [id, doc] : corpus.documents) {
    if (doc.embedding.has_value()) return true;
  }
  return false;
}

// Takes the documents whose rows a run's merges left out of the table's
// corpus.
Forgotten forget_purged_documents(EngineDatabase& db, std::string_view table,
                                  const std::unordered_set<uint64_t>& purged) {
  runtime::TableCorpus* corpus = db.find_corpus(table);
  if (purged.empty() || corpus == nullptr) return {};
  const bool turboquant = !corpus->turboquant_segments.empty();
  size_t embedded = 0;
  if (runtime::corpus_remove_documents(*corpus, purged, &embedded) == 0) return {};
  return Forgotten{true, turboquant, embedded > 0 && !holds_an_embedding(*corpus)};
}

// A table whose last embeddings a run took away holds none: the next
// embedding added fixes its length again, whatever the old one was. Memory
// keeps the old length (the corpus's dimension, the state of the dense files
// written for it), so the table is loaded again as the files hold it now,
// as an object that opens the database then loads it. Cost: a load of the
// rows left, once, when the last embeddings go.
core::Status load_table_without_embeddings(EngineDatabase& db, std::string_view table) {
  Table& t = db.open_table(table);
  t.drop_corpus();
  t.reset_store_state();
  return ensure_table_loaded(db, table);
}

// Where each id of the segments a run added lies: the index of its segment,
// or none for an id the run left out. Ids close together (those of adds)
// are looked up in an array over their span, others in a hash map.
class MergedIdOwners {
 public:
  // False when an id is in two segments or twice in one.
  bool assign(const std::vector<std::vector<uint64_t>>& ids_by_segment) {
    uint64_t count = 0;
    uint64_t low = std::numeric_limits<uint64_t>::max();
    uint64_t high = 0;
    for (const std::vector<uint64_t>& ids : ids_by_segment) {
      count += ids.size();
      for (uint64_t id : ids) {
        low = std::min(low, id);
        high = std::max(high, id);
      }
    }
    if (count == 0) return true;
    low_ = low;
    dense_ = high - low < 8 * count + 1024;
    if (dense_) {
      owner_of_.assign(high - low + 1, 0);
      source_of_.assign(high - low + 1, 0);
    }
    for (size_t s = 0; s < ids_by_segment.size(); ++s) {
      for (uint64_t id : ids_by_segment[s]) {
        const auto owner = static_cast<uint32_t>(s + 1);
        if (dense_) {
          uint32_t& slot = owner_of_[id - low];
          if (slot != 0) return false;
          slot = owner;
        } else if (!sparse_owner_of_.emplace(id, owner).second) {
          return false;
        }
      }
    }
    return true;
  }

  // Records that `source` gave a posting of the kept id; false when another
  // source gave one before (the id would be in two sources).
  bool claim(uint64_t id, uint32_t source) {
    const uint32_t mark = source + 1;
    uint32_t& slot = dense_ ? source_of_[id - low_] : sparse_source_of_[id];
    if (slot != 0 && slot != mark) return false;
    slot = mark;
    return true;
  }

  // The segment index plus one, or 0 for none.
  uint32_t owner(uint64_t id) const {
    if (dense_) return id >= low_ && id - low_ < owner_of_.size() ? owner_of_[id - low_] : 0;
    const auto it = sparse_owner_of_.find(id);
    return it == sparse_owner_of_.end() ? 0 : it->second;
  }

 private:
  bool dense_ = true;
  uint64_t low_ = 0;
  std::vector<uint32_t> owner_of_;
  std::unordered_map<uint64_t, uint32_t> sparse_owner_of_;
  std::vector<uint32_t> source_of_;
  std::unordered_map<uint64_t, uint32_t> sparse_source_of_;
};

// The kept postings of one segment a merge makes, term after term, held
// compactly until they are encoded: ids as offsets from the smallest id the
// segment owns (4 bytes) when its ids span less than 2^32, else whole (8
// bytes); term frequencies as one byte, those of kLargeTf and more as
// kLargeTf with the value beside (rare: a term repeated that often in one
// row). widen gives a term's list back as Bm25Posting entries.
//
// Thread-safety: widen may run on any number of threads once the postings
// are added; nothing else may run concurrently.
class MergedPostings {
 public:
  // Takes the ids of the segment's rows. REQUIRES: before any add.
  void own(const std::vector<uint64_t>& ids) {
    if (ids.empty()) return;
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    low_ = *low;
    narrow_ = *high - *low <= std::numeric_limits<uint32_t>::max();
  }

  void reserve(uint64_t postings, uint64_t terms) {
    if (narrow_) {
      offsets_.reserve(postings);
    } else {
      wide_ids_.reserve(postings);
    }
    tfs_.reserve(postings);
    terms_.reserve(terms);
  }

  // Appends a posting to the list of the term being gathered.
  // REQUIRES: `id` is one of the segment's ids.
  void add(uint64_t id, uint32_t tf) {
    if (narrow_) {
      offsets_.push_back(static_cast<uint32_t>(id - low_));
    } else {
      wide_ids_.push_back(id);
    }
    if (tf >= kLargeTf) {
      large_tfs_.emplace_back(tfs_.size(), tf);
      tfs_.push_back(kLargeTf);
    } else {
      tfs_.push_back(static_cast<uint8_t>(tf));
    }
    tokens_ += tf;
  }

  // The postings added since `first` (the size() before them) are those of
  // `term`. REQUIRES: terms in ascending order, each with postings.
  void start_term(std::string_view term, size_t first) { terms_.emplace_back(term, first); }

  size_t size() const { return tfs_.size(); }
  uint64_t tokens() const { return tokens_; }
  size_t term_count() const { return terms_.size(); }
  std::string_view term(size_t i) const { return terms_[i].first; }
  size_t term_size(size_t i) const { return term_end(i) - terms_[i].second; }

  // Replaces `postings` with the list of term i, in the order added.
  void widen(size_t i, sparse::Bm25PostingList& postings) const {
    const size_t begin = terms_[i].second;
    const size_t end = term_end(i);
    postings.resize(end - begin);
    auto large = std::lower_bound(large_tfs_.begin(), large_tfs_.end(), begin,
                                  [](const std::pair<size_t, uint32_t>& entry, size_t at) { return entry.first < at; });
    for (size_t k = begin; k < end; ++k) {
      uint32_t tf = tfs_[k];
      if (tf == kLargeTf) tf = (large++)->second;
      postings[k - begin] = sparse::Bm25Posting{narrow_ ? low_ + offsets_[k] : wide_ids_[k], tf};
    }
  }

 private:
  static constexpr uint8_t kLargeTf = 0xFF;

  size_t term_end(size_t i) const { return i + 1 < terms_.size() ? terms_[i + 1].second : tfs_.size(); }

  uint64_t low_ = 0;
  bool narrow_ = true;
  std::vector<uint32_t> offsets_;    // when narrow_: id - low_
  std::vector<uint64_t> wide_ids_;   // otherwise: the ids
  std::vector<uint8_t> tfs_;         // min(tf, kLargeTf)
  std::vector<std::pair<size_t, uint32_t>> large_tfs_;  // (posting, tf) of tfs of kLargeTf and more, in order
  std::vector<std::pair<std::string_view, size_t>> terms_;  // (term, first posting)
  uint64_t tokens_ = 0;
};

// The merged_segment_bm25 of the segments the run added, from the postings
// files its sources left and the ids of the added segments' rows; none when
// a file or a row count cannot be read.
std::optional<std::vector<SegmentBm25>> merged_bm25_images(
    EngineDatabase& db, std::string_view table, const std::vector<storage::SegmentMeta>& sources_before,
    const storage::CompactionResult& result) {
  core::FileSystem& fs = db.fs();
  const std::string& root = db.root();
  // The ids of the added rows; a row with an embedding leaves the segment to
  // the index build, which makes its vector files from the rows.
  std::vector<std::vector<uint64_t>> ids(result.added.size());
  for (size_t s = 0; s < result.added.size(); ++s) {
    auto reader = storage::open_segment_reader(segment_file_path(root, table, result.added[s]),
                                               storage::kSegmentReadBatchRows, {"id", "embedding"}, fs);
    if (reader.is_error()) return std::nullopt;
    while (true) {
      core::Result<std::shared_ptr<arrow::RecordBatch>> batch = (*reader)->next();
      if (batch.is_error()) return std::nullopt;
      if (*batch == nullptr) break;
      auto rows = storage::read_batch_id_embedding(**batch);
      if (rows.is_error()) return std::nullopt;
      for (const auto& [id, embedding] : *rows) {
        if (embedding.has_value() && !embedding->empty()) return std::nullopt;
        ids[s].push_back(id);
      }
    }
  }
  std::vector<MergeSourceBm25> sources;
  for (const std::string& source : result.removed) {
    const auto meta = std::find_if(sources_before.begin(), sources_before.end(),
                                   [&](const storage::SegmentMeta& m) { return m.file == source; });
    if (meta == sources_before.end()) return std::nullopt;
    // Mapped, not read: the files are large and were written moments ago,
    // so their pages are in the page cache; a copy would fault in and fill
    // fresh memory of the same size. Postings files are only ever replaced
    // whole, never rewritten in place, so the mapping stays readable.
    core::Result<std::shared_ptr<const core::MappedFile>> mapping =
        fs.map_file(segment_bm25_path(root, table, source));
    if (mapping.is_error()) return std::nullopt;
    sources.emplace_back(std::move(mapping).value(), meta->row_count);
  }
  return merged_segment_bm25(std::move(sources), ids);
}

// Writes the BM25 side files of the segments the run added from those of
// its sources (merged_bm25_images), before the sources' files go; answers
// whether every one was written. The index build that follows finds them
// fresh and keeps them; whatever is not written here (a doubt, rows with
// embeddings, an encoding or write error) is made from the rows.
bool write_merged_bm25_files(EngineDatabase& db, std::string_view table,
                             const std::vector<storage::SegmentMeta>& sources_before,
                             const storage::CompactionResult& result) {
  if (result.added.empty()) return true;
  std::optional<std::vector<SegmentBm25>> merged = merged_bm25_images(db, table, sources_before, result);
  if (!merged) return false;
  bool written = true;
  for (size_t s = 0; s < merged->size(); ++s) {
    written = core::capture_exceptions([&] {
                return write_segment_bm25_files(db.open_table(table), result.added[s], std::move((*merged)[s]));
              }).is_ok() &&
              written;
  }
  return written;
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
  // A merge changes no embedding: the graphs in memory lost only the purged
  // documents' nodes, which their files' logs take; nothing is rebuilt.
  RETURN_IF_ERROR(ensure_table_loaded(db, table));
  RETURN_IF_ERROR(update_table_indexes_after_add(db, table, AddedDocuments{}));
  if (by_share) return core::OkStatus();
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
  // A listed segment file that is missing stops the run before anything is
  // merged or removed: no merge may lose the rows the manifest lists it for.
  {
    ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest, load_manifest_if_present(root, table, fs));
    if (manifest) RETURN_IF_ERROR(find_missing_segment_files(db.open_table(table), *manifest));
  }

  // A run that stops on an error: every listed segment that lacks side files
  // (none should, as merged segments get theirs before they are listed) has
  // them built before the error is answered, so no listed segment is left
  // out of segment BM25 searches in the meantime.
  const auto stopped = [&](core::Status st) -> core::Status {
    if (!options.build_segment_indexes) return st;
    auto manifest = load_manifest_if_present(root, table, fs);
    if (manifest.is_ok() && manifest->has_value()) {
      core::ignore_error(restore_segment_side_files(db, table, **manifest).status());
    }
    return st;
  };

  // A merge leaves out the rows of every deleted id in its group, and those
  // ids leave the deleted-id list; the documents then leave memory, with
  // everything that names them (postings, edges, graph nodes), or they would
  // come back in every search, fetch and count. Deleted documents of
  // segments that no group merges stay in memory and in the graphs, as a
  // load of those segments finds them: the files a run leaves hold the
  // table, so the next open builds and writes nothing. The journal names
  // the ids each merge left out before the manifest that drops their rows
  // is saved; they leave memory once the run ends, whichever way it ends.
  std::unordered_set<uint64_t> purged;
  const auto journal = [&](const storage::WalCompactionRecord& record) -> core::Status {
    RETURN_IF_ERROR(storage::wal_append_compaction(root, table, record, fs));
    purged.insert(record.purged.begin(), record.purged.end());
    return core::OkStatus();
  };
  // The sources' row counts, for the side files made from theirs.
  std::vector<storage::SegmentMeta> sources_before;
  if (options.build_segment_indexes) {
    auto manifest = load_manifest_if_present(root, table, fs);
    if (manifest.is_ok() && manifest->has_value()) sources_before = (*manifest)->segment_meta;
  }
  // A merged segment has its side files before a manifest lists it: a
  // reader beside (or after a crash, before anything repairs) never finds a
  // listed segment that segment BM25 or dense searches of the segment files
  // would leave out. From the sources' postings when they vouch for them,
  // else from the merged rows, with the vector files. A bulk finish's
  // passes leave them to the index build that follows.
  const auto before_listed = [&](const std::vector<std::string>& sources, const std::string& merged) -> core::Status {
    if (!options.build_segment_indexes) return core::OkStatus();
    storage::CompactionResult group;
    group.removed = sources;
    group.added = {merged};
    bool written = false;
    core::ignore_error(core::capture_exceptions([&] {
      written = write_merged_bm25_files(db, table, sources_before, group);
      return core::OkStatus();
    }));
    if (written) return core::OkStatus();
    return rebuild_segment_side_files(t, {merged});
  };
  auto compacted = storage::compact_table(root, table, config, mode, fs, {}, journal, before_listed);
  forget_deleted_ids(db, table);
  const Forgotten forgotten = forget_purged_documents(db, table, purged);
  const bool turboquant = forgotten.turboquant;
  // The dense files take that removal before the run ends, whichever way it
  // ends (write_files_after_compaction when it goes through): their bases
  // are written again without the purged nodes and rows, so that the files
  // hold the graphs memory holds and no later load has a removal to replay.
  const auto files_take_removal = [&]() -> core::Status {
    return forgotten.removed && options.write_table_files ? sync_dense_files(db, table) : core::OkStatus();
  };
  // A run that stops on an error after the removal.
  const auto stopped_after_removal = [&](core::Status st) -> core::Status {
    core::ignore_error(files_take_removal());
    return stopped(std::move(st));
  };
  // The TurboQuant list the removal dropped comes back from the files the
  // run left (the merged segments' files lack the purged rows).
  const auto restore_turboquant = [&]() -> core::Status {
    return turboquant ? reinstall_turboquant_segments(db, table) : core::OkStatus();
  };
  if (compacted.is_error()) {
    core::ignore_error(restore_turboquant());
    return stopped_after_removal(compacted.status());
  }
  storage::CompactionResult result = std::move(compacted).value();
  // Nothing merged: no row left out, nothing left memory.
  if (result.merges == 0) return result;

  bool retired = false;
  for (const std::string& segment : result.removed) {
    auto removed = retire_segment(db, table, segment);
    if (removed.is_error()) return stopped_after_removal(removed.status());
    retired = retired || *removed;
  }
  // Durable before the log that names them goes.
  if (retired) {
    if (core::Status st = fs.sync_dir(table_indexes_dir(root, table)); st.is_error()) {
      return stopped_after_removal(st);
    }
  }
  for (const std::string& segment : result.added) {
    db.storage_cache()->evict_segment_docs(segment_file_path(root, table, segment));
  }
  if (options.build_segment_indexes) {
    if (core::Status st = build_all_segment_indexes(t, true, true); st.is_error()) {
      core::ignore_error(files_take_removal());
      return st;
    }
  }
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
  // The length of the embeddings is looked for again in what the run left.
  db.open_table(table).forget_embedding_dim();
  if (forgotten.last_embeddings) RETURN_IF_ERROR(load_table_without_embeddings(db, table));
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
  RETURN_IF_ERROR(refuse_during_bulk_ingest(db, table));
  RETURN_IF_ERROR(db.become_writer());
  return with_table_named(compact_and_reindex_table(db, table,
                                                    full ? storage::CompactionMode::Full : storage::CompactionMode::Forced,
                                                    storage::CompactionConfig::from_env()),
                          table);
}

core::Result<std::optional<storage::CompactionResult>> auto_compact_if_needed(EngineDatabase& db,
                                                                              std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  const storage::CompactionConfig config = storage::CompactionConfig::from_env();
  CompactionDriverOptions options;
  options.table_files_by_share = true;
  // A run's merged segment can complete a group of its own tier: the runs go
  // on until the policy asks for none, so the write that set them off pays
  // for them rather than the next one (a one-document add after a large
  // one). Every run that merges lowers the segment count, so they end.
  std::optional<storage::CompactionResult> all;
  while (true) {
    ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                     load_manifest_if_present(db.root(), table, db.fs()));
    if (!manifest || !storage::should_compact(*manifest, config)) break;
    ASSIGN_OR_RETURN(storage::CompactionResult result,
                     compact_and_reindex_table(db, table, storage::CompactionMode::Auto, config, options));
    if (result.merges == 0) break;
    if (!all) {
      all = std::move(result);
      continue;
    }
    // A segment an earlier run added and this one merged away is neither.
    for (const std::string& name : result.removed) {
      const auto added = std::find(all->added.begin(), all->added.end(), name);
      if (added == all->added.end()) {
        all->removed.push_back(name);
        continue;
      }
      all->added_segments.erase(all->added_segments.begin() + (added - all->added.begin()));
      all->added.erase(added);
    }
    all->added.insert(all->added.end(), result.added.begin(), result.added.end());
    all->added_segments.insert(all->added_segments.end(), result.added_segments.begin(),
                               result.added_segments.end());
    all->merges += result.merges;
    all->segments_after = result.segments_after;
  }
  return all;
}

std::optional<std::vector<SegmentBm25>> merged_segment_bm25(std::vector<MergeSourceBm25> sources,
                                                            const std::vector<std::vector<uint64_t>>& ids) {
  for (const std::vector<uint64_t>& rows : ids) {
    if (rows.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  MergedIdOwners owners;
  if (!owners.assign(ids)) return std::nullopt;

  // Each source's dictionary, walked in step with the others' (all are in
  // ascending byte order, as the writer leaves them). A source's lists are
  // read with every check of the writer's layout: a damaged length or count
  // would otherwise decode as shifted ids or term frequencies, which the
  // merged file would then hold as fresh.
  struct Source {
    sparse::Qbm3View view;
    std::optional<sparse::Qbm3ListReader> lists;
    size_t next = 0;
  };
  std::vector<Source> walks(sources.size());
  for (size_t s = 0; s < sources.size(); ++s) {
    core::Result<sparse::Qbm3View> view = sparse::parse_qbm3_header(sources[s].bytes());
    if (view.is_error() || view->doc_count != sources[s].row_count) return std::nullopt;
    walks[s].view = std::move(view).value();
    core::Result<sparse::Qbm3ListReader> lists =
        sparse::Qbm3ListReader::make(walks[s].view, sparse::Qbm3ListChecks::AsWritten);
    if (lists.is_error()) return std::nullopt;
    walks[s].lists.emplace(std::move(lists).value());
  }
  // The merged terms are copied out of the sources, which go before the
  // encoding; the sources' term bytes bound them, so the copies never move.
  std::string term_bytes;
  {
    uint64_t bound = 0;
    for (const Source& w : walks) {
      for (const sparse::Qbm3DictEntry& entry : w.view.dict) bound += entry.term_len;
    }
    term_bytes.reserve(bound);
  }

  std::vector<MergedPostings> targets(ids.size());
  for (size_t s = 0; s < ids.size(); ++s) targets[s].own(ids[s]);
  // The lists are sized once from the dictionaries: a merge of large sources
  // moves tens of millions of postings, and growing the lists by doubling
  // copies and touches all of them again. With one merged segment every
  // kept posting lands in it; the sources' document frequencies bound them
  // (each at most the source's rows, and a source's postings at one per bit
  // of its file, so a damaged count cannot ask for much). Several merged
  // segments share that bound, so their lists grow as they fill.
  if (targets.size() == 1) {
    uint64_t postings = 0;
    uint64_t terms = 0;
    for (size_t s = 0; s < walks.size(); ++s) {
      uint64_t listed = 0;
      for (const sparse::Qbm3DictEntry& entry : walks[s].view.dict) {
        listed += std::min<uint64_t>(entry.doc_freq, sources[s].row_count);
      }
      postings += std::min<uint64_t>(listed, 8 * static_cast<uint64_t>(walks[s].view.bytes.size()));
      terms += walks[s].view.dict.size();
    }
    targets.front().reserve(postings, terms);
  }
  std::vector<size_t> starts(targets.size());
  while (true) {
    // The smallest term any dictionary has next.
    std::optional<std::string_view> term;
    for (const Source& w : walks) {
      if (w.next < w.view.dict.size() && (!term || w.view.term(w.next) < *term)) term = w.view.term(w.next);
    }
    if (!term) break;
    if (term->size() >= std::numeric_limits<uint16_t>::max()) return std::nullopt;
    for (size_t t = 0; t < targets.size(); ++t) starts[t] = targets[t].size();
    for (size_t s = 0; s < walks.size(); ++s) {
      Source& w = walks[s];
      if (w.next >= w.view.dict.size() || w.view.term(w.next) != *term) continue;
      const core::Result<sparse::Qbm3ListSpan> list = w.lists->span(w.next++);
      if (list.is_error()) return std::nullopt;
      const core::Status read = w.lists->read(*list, [&](const sparse::Qbm3Block& block) {
        for (uint32_t j = 0; j < block.count; ++j) {
          const uint64_t id = block.ids[j];
          const uint32_t owner = owners.owner(id);
          if (owner == 0) continue;
          if (!owners.claim(id, static_cast<uint32_t>(s))) return core::Status::corruption("id in two sources");
          targets[owner - 1].add(id, block.tfs[j]);
        }
        return core::OkStatus();
      });
      if (read.is_error()) return std::nullopt;
    }
    const size_t at = term_bytes.size();
    term_bytes.append(*term);
    const std::string_view copy(term_bytes.data() + at, term->size());
    for (size_t t = 0; t < targets.size(); ++t) {
      if (targets[t].size() > starts[t]) targets[t].start_term(copy, starts[t]);
    }
  }
  walks = {};
  sources = {};

  std::vector<SegmentBm25> out(targets.size());
  for (size_t s = 0; s < targets.size(); ++s) {
    MergedPostings& t = targets[s];
    std::vector<sparse::Qbm3FilledTermInput> terms(t.term_count());
    for (size_t i = 0; i < terms.size(); ++i) {
      terms[i] = sparse::Qbm3FilledTermInput{t.term(i), static_cast<uint32_t>(t.term_size(i))};
    }
    const auto doc_count = static_cast<uint32_t>(ids[s].size());
    const float avg_doc_len =
        doc_count == 0 ? 0.0f : static_cast<float>(t.tokens()) / static_cast<float>(doc_count);
    // The postings go once widened, before the image is put together.
    core::Result<std::string> image = sparse::encode_qbm3_sorted_terms(
        terms, [&t](size_t i, sparse::Bm25PostingList& postings) { t.widen(i, postings); },
        [&t] { t = MergedPostings(); }, doc_count, avg_doc_len, &out[s].terms);
    if (image.is_error()) return std::nullopt;
    out[s].image = std::move(image).value();
  }
  return out;
}

}  // namespace quivra::db
