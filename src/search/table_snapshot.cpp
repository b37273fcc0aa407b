#include "search/table_snapshot.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include "core/parallelism.h"
#include "core/unicode.h"
#include "storage/storage_cache.h"
#include "storage/table_layout.h"
#include "db/deletes.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/segment_presence.h"
#include "db/segment_search.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::search {

namespace {

constexpr uint32_t kMinPartitions = 4;
// The storage cache keeps one parsed value per kind and file version; this
// kind is the search's own.
constexpr std::string_view kManifestKind = "search.table_manifest";

}  // namespace

// An answer about the table's index files, kept with the manifest version
// it was made for and the version of the "indexes" directory it was made
// from (whether some listed segment has its quantised vector file, whether
// a partition graph file exists). A file
// appears or goes only through its directory's entries, and every change of
// those gives the directory a new modification time; since the kernel takes
// those times from a coarse clock, an answer is kept only for a directory
// last changed well before the answer was made, so that no later change can
// leave the same time.
class IndexFilesAnswer {
 public:
  // The kept answer for the directory version `dir`, if any.
  std::optional<bool> get(const storage::FileStamp& dir) const {
    std::lock_guard lock(mu_);
    if (dir_ && *dir_ == dir) return answer_;
    return std::nullopt;
  }
  // Keeps `answer`, made from the directory version `dir` looked up at
  // `now_ns` (wall clock), when that version is old enough.
  void keep(const storage::FileStamp& dir, int64_t now_ns, bool answer) const {
    if (now_ns - dir.mtime_ns < kSettledNs) return;
    std::lock_guard lock(mu_);
    dir_ = dir;
    answer_ = answer;
  }

 private:
  static constexpr int64_t kSettledNs = 2'000'000'000;
  mutable std::mutex mu_;
  mutable std::optional<storage::FileStamp> dir_;  // guarded by mu_
  mutable bool answer_ = false;                    // guarded by mu_
};

// The manifest as the search parses it, once per version of the file, with
// what the search learnt of the table's files for that version.
struct SearchManifest {
  storage::TableManifestFile manifest;
  // The BM25 side file path of each listed segment, in list order.
  std::vector<std::string> bm25_paths;
  std::shared_ptr<db::SegmentTermMemo> terms = std::make_shared<db::SegmentTermMemo>();
  IndexFilesAnswer quantized_vectors;
  IndexFilesAnswer partition_graphs;  // whether a partition graph file exists
  IndexFilesAnswer diskann_index;     // whether the DiskANN graph file exists
};

namespace {

std::shared_ptr<SearchManifest> search_manifest_of(std::string_view root, std::string_view table,
                                                   storage::TableManifestFile manifest) {
  auto out = std::make_shared<SearchManifest>();
  out->bm25_paths.reserve(manifest.segments.size());
  for (const std::string& name : manifest.segments) out->bm25_paths.push_back(db::segment_bm25_path(root, table, name));
  out->manifest = std::move(manifest);
  return out;
}

// The table's manifest, parsed once per version of the file through the
// storage cache when there is one (then with its kept answers); null when
// the file does not exist. Errors: the read's and the parse's.
core::Result<std::shared_ptr<const SearchManifest>> read_manifest(std::string_view root, std::string_view table,
                                                                  storage::StorageCache* cache,
                                                                  core::FileSystem& fs) {
  using Manifest = std::shared_ptr<const SearchManifest>;
  const std::string path = db::table_manifest_path(root, table);
  if (cache != nullptr) {
    const std::string segments_dir = storage::table_segments_dir(root, table);
    auto parsed = cache->get_or_parse_segment_side_file(
        path, kManifestKind, [&](std::string_view text) -> core::Result<std::shared_ptr<const void>> {
          ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::parse_table_manifest(text));
          storage::migrate_legacy_manifest(manifest, segments_dir, fs);
          return std::shared_ptr<const void>(search_manifest_of(root, table, std::move(manifest)));
        });
    if (parsed.is_ok()) return std::static_pointer_cast<const SearchManifest>(std::move(parsed->value));
    // Otherwise the load below words the error.
  }
  core::Result<storage::TableManifestFile> manifest = storage::load_table_manifest(path, fs);
  if (manifest.is_not_found()) return Manifest();  // a missing file is no manifest
  RETURN_IF_ERROR(manifest);
  return Manifest(search_manifest_of(root, table, std::move(manifest).value()));
}

}  // namespace

core::Result<TableSnapshot> TableSnapshot::read(db::EngineDatabase& db, std::string_view table) {
  TableSnapshot s;
  s.root_ = db.root();
  s.table_ = std::string(table);
  s.fs_ = &db.fs();
  s.cache_ = db.storage_cache();
  if (!s.has_root()) {
    s.deleted_ = std::make_shared<const core::IdSet>();
    return s;
  }
  ASSIGN_OR_RETURN(s.deleted_, db::table_deleted_ids(db, table));
  // A manifest that exists but cannot be read or parsed is the table's
  // state lost: the search answers its error rather than guess the table.
  ASSIGN_OR_RETURN(s.search_manifest_, read_manifest(s.root_, table, db.storage_cache(), *s.fs_));
  if (s.search_manifest_ != nullptr) {
    s.manifest_ = std::shared_ptr<const storage::TableManifestFile>(s.search_manifest_,
                                                                    &s.search_manifest_->manifest);
    RETURN_IF_ERROR(db::check_segment_files(db, table, *s.manifest_));
  }
  return s;
}

TableSnapshot TableSnapshot::unbound() {
  TableSnapshot s;
  s.deleted_ = std::make_shared<const core::IdSet>();
  return s;
}

bool TableSnapshot::segment_only() const {
  return manifest_ && manifest_->index_mode == storage::SegmentIndexMode::SegmentOnly;
}

const std::vector<std::string>& TableSnapshot::segment_names() const {
  static const std::vector<std::string> kNone;
  return manifest_ ? manifest_->segments : kNone;
}

uint64_t TableSnapshot::segment_count() const { return manifest_ ? manifest_->segments.size() : 0; }

std::optional<storage::IdRange> TableSnapshot::segment_id_span() const {
  if (!manifest_) return std::nullopt;
  return db::manifest_segment_id_span(*manifest_);
}

std::optional<std::string> TableSnapshot::segment_name(uint32_t position) const {
  if (!manifest_ || position >= manifest_->segments.size()) return std::nullopt;
  return manifest_->segments[position];
}

uint32_t TableSnapshot::partitions() const {
  const uint64_t segments = segment_count();
  return static_cast<uint32_t>(std::clamp<uint64_t>(segments, kMinPartitions, UINT32_MAX));
}

uint32_t TableSnapshot::segment_workers() const {
  if (manifest_ && manifest_->segment_workers) return core::clamp_worker_threads(*manifest_->segment_workers);
  return available_parallelism();
}

uint32_t TableSnapshot::available_parallelism() const {
  if (!available_parallelism_) available_parallelism_ = core::available_parallelism_clamped();
  return *available_parallelism_;
}

uint32_t TableSnapshot::explain_segment_workers() const {
  if (!has_root()) return 1;
  return segment_workers();
}

core::ColumnType TableSnapshot::declared_type(std::string_view field) const {
  core::ColumnType type = core::ColumnType::Text;
  if (!manifest_) return type;
  const std::string wanted = core::ascii_lower(field);
  for (const storage::TypedColumn& c : manifest_->column_types) {
    if (core::ascii_lower(c.name) == wanted) type = c.type.column_type;
  }
  return type;
}

std::optional<std::string> TableSnapshot::segment_bm25_path(uint32_t position) const {
  const std::span<const std::string> paths = segment_bm25_paths();
  if (position >= paths.size()) return std::nullopt;
  return paths[position];
}

std::span<const std::string> TableSnapshot::segment_bm25_paths() const {
  if (search_manifest_ == nullptr) return {};
  return search_manifest_->bm25_paths;
}

bool TableSnapshot::has_segment_bm25() {
  if (!segment_bm25_) {
    const std::span<const std::string> paths = segment_bm25_paths();
    segment_bm25_ =
        std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return fs_->exists(path); });
    if (!*segment_bm25_ && segment_count() != 0) note_missing_file();
  }
  return *segment_bm25_;
}

std::shared_ptr<db::SegmentTermMemo> TableSnapshot::term_memo() const {
  return search_manifest_ != nullptr ? search_manifest_->terms : nullptr;
}

bool TableSnapshot::merged_away() const {
  if (!has_root() || !manifest_) return false;
  return db::segments_merged_away(db::Table(root_, table_, *fs_), manifest_->segments, cache_);
}

const std::optional<TableSnapshot::DirVersion>& TableSnapshot::indexes_dir_version() {
  if (!indexes_dir_looked_) {
    indexes_dir_looked_ = true;
    const auto dir = fs_->stat(storage::table_indexes_dir(root_, table_));
    if (dir.is_ok()) {
      const int64_t now_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      indexes_dir_ = DirVersion{storage::file_stamp_of(*dir), now_ns};
    }
  }
  return indexes_dir_;
}

bool TableSnapshot::kept_index_files_answer(const IndexFilesAnswer SearchManifest::*answer,
                                            const std::function<bool()>& probe) {
  // The files' directory as it is before they are probed: a change after
  // this look gives it another version, which the next search sees.
  const std::optional<DirVersion>& dir = indexes_dir_version();
  if (search_manifest_ == nullptr || !dir) return probe();
  const IndexFilesAnswer& kept = (*search_manifest_).*answer;
  if (const std::optional<bool> known = kept.get(dir->stamp)) return *known;
  const bool found = probe();
  kept.keep(dir->stamp, dir->seen_ns, found);
  return found;
}

bool TableSnapshot::has_quantized_vectors() {
  if (quantized_vectors_) return *quantized_vectors_;
  if (!manifest_) {
    quantized_vectors_ = false;
    return false;
  }
  quantized_vectors_ = kept_index_files_answer(&SearchManifest::quantized_vectors, [&] {
    const bool found =
        std::any_of(manifest_->segments.begin(), manifest_->segments.end(), [&](const std::string& name) {
          return fs_->exists(db::segment_quant_vectors_path(root_, table_, name));
        });
    if (!found && segment_count() != 0) note_missing_file();
    return found;
  });
  return *quantized_vectors_;
}

bool TableSnapshot::has_partition_graphs() {
  // The answer reads the directory's entries only, so it holds for as long
  // as the directory keeps its version.
  return kept_index_file_flag(partition_graphs_, &SearchManifest::partition_graphs, [&] {
    return db::table_has_sharded_hnsw(db::Table(root_, table_, *fs_)).value_or(false);
  });
}

bool TableSnapshot::has_diskann_index() {
  return kept_index_file_flag(diskann_index_, &SearchManifest::diskann_index, [&] {
    return db::table_has_diskann_index(db::Table(root_, table_, *fs_));
  });
}

bool TableSnapshot::kept_index_file_flag(std::optional<bool>& flag, const IndexFilesAnswer SearchManifest::*answer,
                                         const std::function<bool()>& probe) {
  if (!flag) flag = has_root() && kept_index_files_answer(answer, probe);
  return *flag;
}

}  // namespace quivra::search
