// StorageCache: the per-database cache of things that are expensive to
// rebuild, within limits taken from the environment when the database opens
// (init_storage_cache):
//  - segment documents: the decoded documents of segment files, at most
//    `segment entries` files (LruCache);
//  - index files: read-only memory maps of whole index files, within the
//    index byte budget, each charged its length (ByteBudgetCache);
//  - segment BM25 side files: mapped QBM3 files (Bm25Sidecar), within a
//    second budget of the same size, each charged its length; beside them,
//    outside the budget, the small dictionary index of each file version
//    (sparse::Qbm3DictIndex), so that a side file loaded again after its
//    eviction is searched without parsing its dictionary again: a miss
//    costs the bytes the query's terms read, whatever the size of the file;
//    and, outside the budget too, the maps of the last kMaxKeptSideFileMaps
//    side file versions, so that a file the budget evicted is not mapped
//    again when a later query loads it (a map is backed by the file: the
//    kernel reclaims its pages as it needs, and a file small enough to be
//    read rather than mapped costs at most MappedFile::kCopiedBytes; what
//    the budget governs, the
//    files held as loaded, and the hit and miss counts are unchanged);
//  - mappings of further files the routed BM25 search asks for (the
//    term-route file, the lexicons), never evicted, each with the values
//    parsed from it (get_or_parse_segment_side_file);
//  - the texts of small files read at every query (a table's build status,
//    read_small_file), one per path, outside the budgets.
// Hit and miss counts of the first three are kept for the database's stats.
//
// Freshness: every entry is tied to the version of the file it was made
// from (device, inode, size, modification time), checked at every lookup, so
// a file replaced or removed under the same path is never served from the
// cache; a file whose stat fails counts as gone. The check is a stat, or,
// where the file system offers a change watch (core/change_watch.h), the
// last stat of the path for as long as the watch has seen nothing that could
// change the file: one read of the kernel's change events instead of a path
// walk per file. evict_* drop
// entries at once. The cache reads, stats and maps files through its
// FileSystem and never writes or deletes them.
//
// Memory maps are shared by reference counting: dropping an entry (eviction,
// replacement, the cache itself) only drops the cache's reference, and a map
// that a caller still holds stays readable until that caller lets go.
//
// Keys are paths compared by their components: "a//b", "a/./b" and "a/b/"
// are the same key as "a/b" (cache_path_key).
//
// Thread-safety: the segment BM25 cache and the mappings are each behind a
// read-write lock, so the worker threads of one query may call
// load_segment_bm25, get_or_map_segment_bm25, search_segment_bm25 and
// cache_hit_miss_totals at once; files are opened and mapped with no lock
// held, and a hit on a side file takes the shared lock only. A run of side
// files whose lookups need no stat, map or parse (load_segment_bm25_many)
// holds the checks', the side files' and the kept maps' locks together,
// taken in that order; nothing takes them in another. The hit and miss
// counters are atomics, so cache_hit_miss_totals may run at any time. Every
// other operation needs exclusive access to the cache (the binding serialises
// calls on a database).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/change_watch.h"
#include "core/file_system.h"
#include "core/mapped_file.h"
#include "core/status.h"
#include "storage/bm25_sidecar.h"
#include "storage/lru_cache.h"
#include "storage/segment_document.h"

namespace quivra::storage {

// ---------------------------------------------------------------- settings

inline constexpr uint64_t kDefaultCacheSegmentEntries = 32;
inline constexpr uint64_t kDefaultCacheIndexBytes = 256ull << 20;
inline constexpr uint64_t kMinAutoCacheIndexBytes = 256ull << 20;
inline constexpr uint64_t kDefaultAutoCacheCapBytes = 8ull << 30;

struct CacheConfig {
  uint64_t segment_entries = kDefaultCacheSegmentEntries;
  uint64_t index_budget_bytes = kDefaultCacheIndexBytes;
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

// Whole numbers are read as set, untrimmed: an optional "+" and digits
// within 64 bits; anything else counts as unset.
//  - segment entries: QUIVRA_CACHE_SEGMENT_ENTRIES, else 32; 0 becomes 1.
//  - budget: QUIVRA_CACHE_INDEX_BYTES (at least 1024) when set; else, when
//    QUIVRA_CACHE_AUTO is "1" or "true" in any letter case,
//    QUIVRA_CACHE_INDEX_FRACTION (a decimal float, default 0.2, also for a
//    value that is not a number) x 2^32 bytes, truncated and saturating,
//    clamped to [256 MiB, QUIVRA_CACHE_AUTO_CAP_BYTES (default 8 GiB)]; a
//    cap below 256 MiB counts as 256 MiB. Otherwise 256 MiB.
CacheConfig cache_config_from_env();

struct NumaPrefetch {
  uint32_t numa_node = 0;
  bool prefetch = true;
  friend bool operator==(const NumaPrefetch&, const NumaPrefetch&) = default;
};

// numa_node: QUIVRA_NUMA_NODE as a whole number within 32 bits, else 0.
// prefetch: true when QUIVRA_PREFETCH is unset or not UTF-8; otherwise true
// exactly for "true", "yes" or "1" in any ASCII letter case.
NumaPrefetch cache_numa_prefetch_from_env();

// The key of a path: components joined by single "/", without "."
// components (a leading "./" is kept as "."), without a trailing "/".
std::string cache_path_key(std::string_view path);

struct HitMiss {
  uint64_t hits = 0;
  uint64_t misses = 0;
  friend bool operator==(const HitMiss&, const HitMiss&) = default;
};

// What a segment BM25 side file costs against the budget: the file's length,
// or 64 MiB when it cannot be looked up (the file was removed, say).
inline constexpr uint64_t kUnknownFileBudgetBytes = 64ull << 20;
uint64_t file_size_for_budget(const std::string& path, core::FileSystem& fs = core::default_file_system());

// ------------------------------------------------------------------ cache

class StorageCache {
 public:
  // An empty cache of at most `segment_entries` decoded segments (0 counts as
  // 1) and `index_budget_bytes` (at least 1024) of index maps, and as much
  // again of side files. Reads no environment and writes nothing: the
  // database's cache comes from init_storage_cache. REQUIRES: `fs` outlives
  // the cache.
  StorageCache(uint64_t segment_entries, uint64_t index_budget_bytes, NumaPrefetch settings = {},
               core::FileSystem& fs = core::default_file_system());
  ~StorageCache();
  StorageCache(const StorageCache&) = delete;
  StorageCache& operator=(const StorageCache&) = delete;

  // Settings that the search pipeline copies into its per-query setup.
  uint32_t numa_node() const { return numa_node_; }
  bool prefetch() const { return prefetch_; }

  // A read-only map of the whole index file, from the cache when the file
  // has not changed since it was mapped; a new map is cached, charged its
  // length. Errors: the operating system's texts; nothing is cached.
  core::Result<std::shared_ptr<const core::MappedFile>> get_or_map_index_file(const std::string& path);

  // The documents of a segment file, as the caller's own copy (changing it
  // never changes what a later call returns). A miss reads the file
  // (read_segment_docs) and caches a copy; a read error is returned and
  // nothing is cached.
  core::Result<std::vector<SegmentDocument>> load_segment_docs_cached(const std::string& path);

  // The parsed side file. A hit (same file version) runs under the shared
  // lock with no counting and no reordering (peek_segment_bm25). Otherwise a
  // counted lookup under the exclusive lock, which on a hit makes the entry
  // the most recently used; on a miss the file is mapped with no lock held
  // and inserted, charged its length. Its dictionary is indexed once per
  // file version (index_bm25_sidecar, kept beside the cache) and searched
  // through that index (open_bm25_sidecar_indexed). A file
  // that cannot be looked up (a failed stat: it is gone, say) drops its
  // entry and is opened directly, neither counted nor cached.
  // Errors: the operating system's texts and open_bm25_sidecar's; nothing
  // is cached then. Thread-safe (see the file comment).
  core::Result<std::shared_ptr<const Bm25Sidecar>> load_segment_bm25(const std::string& path);

  // load_segment_bm25 for the run of files of one query, in order: the
  // change events are taken in once for all of them (what changed before the
  // call is seen by every lookup). One answer per path; none for a path that
  // is none.
  std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>> load_segment_bm25_many(
      const std::vector<std::optional<std::string>>& paths);
  // load_segment_bm25_many looking up each file on its own, with the locks
  // taken per step: the same answers, counts and cache order (the form the
  // batched lookups are checked against).
  std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>> load_segment_bm25_each(
      const std::vector<std::optional<std::string>>& paths);

  // A shared map of the file, for the routed BM25 search. Entries are not
  // counted and only replaced (a newer version of the file) or dropped by
  // evict_index_file. Two callers that miss at once both map the file; the
  // later insertion stays cached, and both maps stay valid for their
  // holders. Thread-safe.
  core::Result<std::shared_ptr<const core::MappedFile>> get_or_map_segment_bm25(const std::string& path);

  // What a caller made of a mapped side file: the map and the value built
  // from its bytes, which may refer into them (they live as long as `mapping`).
  struct ParsedSideFile {
    std::shared_ptr<const core::MappedFile> mapping;
    std::shared_ptr<const void> value;
  };
  using SideFileParser = std::function<core::Result<std::shared_ptr<const void>>(std::string_view bytes)>;

  // get_or_map_segment_bm25 together with the value `parse` builds from the
  // mapped bytes, kept with the mapping under `kind` (one value per kind and
  // file version), so that a file is parsed once per version rather than at
  // every use. A parse error is returned and nothing is kept; parsing runs
  // with no lock held. The caller reads the value as the type its parser
  // made for that kind. Thread-safe.
  core::Result<ParsedSideFile> get_or_parse_segment_side_file(const std::string& path, std::string_view kind,
                                                              const SideFileParser& parse);

  // The whole text of the small file at `path` as it is now: the text kept
  // from the last read while the file is unchanged, else read again and
  // kept. Unchanged means, where the change watch gives a mark for the path,
  // no event on it at all (a rewrite in place that a stat cannot tell is
  // read again too), otherwise the same version (the freshness check of
  // every entry). For
  // the few small files a query reads every time (a table's build status):
  // one text per path, never evicted, outside the budgets and the hit and
  // miss counts. A file that cannot be looked up is read directly and
  // nothing is kept. Errors: FileSystem::read_file's; nothing is kept but,
  // where the watch gives a mark for it, a file's absence (the not-found
  // error), answered again until an entry of its directory changes.
  // Thread-safe.
  core::Result<std::shared_ptr<const std::string>> read_small_file(const std::string& path);

  // The version of the file at `path` as a stat would tell it now (none:
  // absent or not stat-able), without a stat while the change watch shows
  // nothing happened to the path since the last look, an absent path too.
  // Thread-safe.
  std::optional<FileStamp> file_stamp(const std::string& path) const { return current_stamp(path); }

  // The calls of read_small_file so far (the files the per-query checks
  // asked for). Thread-safe.
  uint64_t small_file_asks() const { return small_file_asks_.load(std::memory_order_relaxed); }

  // Marks for the files at `paths`, present or absent, taken now, before the
  // caller looks at them: while unchanged(marks) answers true, nothing has
  // happened to any of them since (no write, replacement or removal, no
  // creation of an absent one), so what the caller made of its look still
  // holds, with no look at them again. None where the change watch gives no
  // mark for one of them (no watch, a relative path, a child made by fork):
  // the caller then looks at the files each time. Thread-safe.
  std::optional<std::vector<core::ChangeMark>> mark_files(std::span<const std::string> paths) const;
  // One read of the change events, then whether every mark is still
  // current (the marks brought to the present count of events). Thread-safe
  // for distinct `marks`.
  bool unchanged(std::vector<core::ChangeMark>& marks) const;

  // Drop the entries of a path that a compaction removed or replaced:
  // evict_segment_docs the segment documents; evict_index_file the index
  // map, the parsed side file, its dictionary index and the routed mapping.
  // No counter changes.
  void evict_segment_docs(const std::string& path);
  void evict_index_file(const std::string& path);

  // The sums of the hit and miss counters of the segment documents, the
  // index files and the side files. Thread-safe.
  HitMiss cache_hit_miss_totals() const;

  // Read-only views for inspection (tests, stats). REQUIRES: no concurrent
  // mutation of the same part.
  const LruCache<std::vector<SegmentDocument>>& segment_parquet() const { return segment_parquet_; }
  const ByteBudgetCache<core::MappedFile>& index_blobs() const { return index_blobs_; }
  // Under the shared lock: (used bytes, entries) of the side-file cache.
  std::pair<uint64_t, size_t> segment_bm25_usage() const;
  // Under the shared lock: the side-file cache's keys, least recently used
  // first.
  std::vector<std::string> segment_bm25_keys() const;
  // (bytes, entries) of the side files' dictionary indexes.
  std::pair<uint64_t, size_t> segment_bm25_index_usage() const;

  // The dictionary indexes are kept within this many bytes, each charged its
  // size and the most its kept terms may take (more empties them).
  static constexpr uint64_t kMaxDictIndexBytes = 256ull << 20;
  // The side file maps kept past the budget: at most this many files (more
  // drop the least recently used half).
  static constexpr size_t kMaxKeptSideFileMaps = 4096;
  // The number of side file maps kept now.
  size_t kept_side_file_maps() const;

 private:
  // A read-only map of the whole file and the version it was made from; no
  // version when the file changed while it was being mapped (the map is
  // then not cached).
  struct StampedMap {
    std::shared_ptr<const core::MappedFile> mapping;
    std::optional<FileStamp> stamp;
  };

  // The version of the file now at `path`; none when it cannot be looked up.
  // Answered from the last stat of the path while the change watch (when
  // the file system gives one) has seen nothing that could change the file;
  // otherwise by a stat.
  std::optional<FileStamp> current_stamp(const std::string& path) const;
  // current_stamp when the caller has just taken in the change events
  // (take_changes): the watch is not read again.
  std::optional<FileStamp> stamp_after_take(const std::string& path) const;
  // Reads the change events queued so far; the watch, null without one.
  core::ChangeWatch* take_changes() const;
  core::Result<std::shared_ptr<const Bm25Sidecar>> load_segment_bm25_stamped(const std::string& path,
                                                                              const std::optional<FileStamp>& current);
  // The dictionary index of the mapped side file `bytes` of `key`, made
  // from `stamp`: the kept one for that version, else made now (no lock
  // held) and kept. Errors: index_bm25_sidecar's; nothing is kept.
  core::Result<std::shared_ptr<const sparse::Qbm3DictIndex>> dict_index_for(const std::string& key,
                                                                          const FileStamp& stamp,
                                                                          std::string_view bytes);
  // A map of the side file at `path` (`key`) made from the version
  // `current`: the kept one when there is one for that version, else a new
  // map (map_file), kept when its version is known.
  core::Result<StampedMap> kept_or_map_side_file(const std::string& key, const std::string& path,
                                                 const std::optional<FileStamp>& current);
  void forget_kept_map(const std::string& key);
  // The side file opened from the kept map of `key` when it is `mapping`
  // and its index is of this generation; else null.
  std::shared_ptr<const Bm25Sidecar> kept_opened(const std::string& key,
                                                 const std::shared_ptr<const core::MappedFile>& mapping) const;
  // Keeps `opened` beside the kept map of `key` when that map is `mapping`.
  void keep_opened(const std::string& key, const std::shared_ptr<const core::MappedFile>& mapping,
                   std::shared_ptr<const Bm25Sidecar> opened, uint64_t generation);
  // One path of load_segment_bm25_many, on its own.
  core::Result<std::shared_ptr<const Bm25Sidecar>> load_one_of_many(const std::string& path,
                                                                    core::ChangeWatch* watch);
  // Serves paths[from], paths[from + 1], ... in order under one hold of the
  // locks while each is answered by its last check (the change watch having
  // seen nothing that could change it) and is held, in the cache, or opened
  // beside its kept map: the answers, counts
  // and cache order of load_one_of_many. Returns the first it cannot serve
  // so (paths.size() when none).
  size_t serve_run(const std::vector<std::optional<std::string>>& paths, size_t from, core::ChangeWatch& watch,
                   std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>>& out);
  std::optional<FileStamp> stat_stamp(const std::string& path) const;
  core::ChangeWatch* change_watch() const;
  void forget_check(const std::string& path);
  core::Result<StampedMap> map_file(const std::string& path) const;

  // Counted lookups (hit or miss) and insertions of the decoded segments and
  // the index maps, under normalised keys (cache_path_key) for the file
  // version `current` or `stamp`.
  std::shared_ptr<const std::vector<SegmentDocument>> get_segment_docs(const std::string& key,
                                                                       const std::optional<FileStamp>& current);
  void put_segment_docs(const std::string& key, std::vector<SegmentDocument> docs, const FileStamp& stamp);
  std::shared_ptr<const core::MappedFile> get_index_blob(const std::string& key,
                                                         const std::optional<FileStamp>& current);
  // Charged the mapping's length.
  void put_index_blob(const std::string& key, std::shared_ptr<const core::MappedFile> mapping,
                      const FileStamp& stamp);
  // The parsed side file of `key` made from `current`, under the shared lock;
  // no counting, no reordering.
  std::shared_ptr<const Bm25Sidecar> peek_segment_bm25(const std::string& key,
                                                       const std::optional<FileStamp>& current) const;

  core::FileSystem& fs_;
  LruCache<std::vector<SegmentDocument>> segment_parquet_;
  ByteBudgetCache<core::MappedFile> index_blobs_;

  mutable std::shared_mutex bm25_mu_;
  ByteBudgetCache<Bm25Sidecar> segment_bm25_cache_;  // guarded by bm25_mu_

  mutable std::atomic<uint64_t> small_file_asks_{0};

  struct StampedMapping {
    std::shared_ptr<const core::MappedFile> mapping;
    FileStamp stamp;
    // kind -> value parsed from `mapping` (get_or_parse_segment_side_file).
    std::map<std::string, std::shared_ptr<const void>, std::less<>> parsed;
  };
  struct StampedDictIndex {
    std::shared_ptr<const sparse::Qbm3DictIndex> index;
    FileStamp stamp;
    uint64_t bytes = 0;
  };
  mutable std::shared_mutex dict_mu_;
  std::unordered_map<std::string, StampedDictIndex> dict_indexes_;  // guarded by dict_mu_
  uint64_t dict_index_bytes_ = 0;                                    // guarded by dict_mu_

  // Side file maps kept past the budget (kept_or_map_side_file), with the
  // tick of their last use.
  struct KeptMap {
    std::shared_ptr<const core::MappedFile> mapping;
    FileStamp stamp;
    std::atomic<uint64_t> used{0};
    // The side file opened from `mapping` through its dictionary index as
    // kept in generation `index_generation` of dict_indexes_; every later
    // miss of this version shares it, each load through a handle of its own
    // (handle_of). Null until the first such miss.
    std::shared_ptr<const Bm25Sidecar> opened;
    uint64_t index_generation = 0;
  };
  mutable std::shared_mutex kept_mu_;
  std::unordered_map<std::string, KeptMap> kept_maps_;  // guarded by kept_mu_
  std::atomic<uint64_t> kept_tick_{0};
  // Grows whenever dict_indexes_ is emptied, so that no opened side file
  // outlives the index it was opened through in the kept maps.
  std::atomic<uint64_t> dict_generation_{0};

  mutable std::shared_mutex mappings_mu_;
  std::map<std::string, StampedMapping> segment_bm25_mappings_;  // guarded by mappings_mu_

  // The last stat of each path looked up, with the change mark taken just
  // before it (current_stamp).
  struct Checked {
    FileStamp stamp;
    core::ChangeMark mark;
    // The side file parsed from this version, while it lives (a shortcut
    // past the side-file cache for a run of lookups).
    std::weak_ptr<const Bm25Sidecar> sidecar;
  };
  mutable std::once_flag watch_once_;
  mutable std::shared_ptr<core::ChangeWatch> watch_;
  mutable std::shared_mutex checked_mu_;
  mutable std::unordered_map<std::string, Checked> checked_;  // guarded by checked_mu_
  // Paths found absent, each with a mark of its absence (ChangeWatch::
  // mark_absent): while it stays current the path still names nothing.
  // Never also in checked_. Guarded by checked_mu_.
  mutable std::unordered_map<std::string, core::ChangeMark> absent_;

  // The texts of read_small_file by key, each with the version it was read
  // from and, where the change watch gives one, the mark taken before it.
  struct SmallFile {
    std::optional<core::ChangeMark> mark;
    FileStamp stamp;
    std::shared_ptr<const std::string> text;
    std::optional<core::Status> missing;  // the read's not-found error: the file is absent (a mark's)
  };
  // A kept entry's answer: its text, or the not-found error of an absent file.
  static core::Result<std::shared_ptr<const std::string>> kept_answer(const SmallFile& file);
  // Keeps that the file at `path` (cache key `key`) is absent, with the
  // read's error, when the watch gives a mark for its absence.
  void keep_absence(const std::string& path, const std::string& key, const core::Status& missing);
  mutable std::shared_mutex small_files_mu_;
  std::unordered_map<std::string, SmallFile> small_files_;  // guarded by small_files_mu_

  uint32_t numa_node_ = 0;
  bool prefetch_ = true;
};

// The database's cache: limits from cache_config_from_env(), numa_node and
// prefetch from cache_numa_prefetch_from_env(). Writes "quivra: index cache
// budget {budget} bytes (segment entries {entries})" and a line feed to
// standard error when QUIVRA_CACHE_DEBUG or else QUIVRA_CACHE_AUTO is "1" or
// "true" in any letter case. REQUIRES: `fs` outlives the cache.
std::unique_ptr<StorageCache> init_storage_cache(core::FileSystem& fs = core::default_file_system());

// The free forms with an optional cache: without one, the file is simply
// mapped or read through `fs` (with one, through the cache's file system).
core::Result<std::shared_ptr<const core::MappedFile>> get_or_map_index_file(
    const std::string& path, StorageCache* cache, core::FileSystem& fs = core::default_file_system());
core::Result<std::vector<SegmentDocument>> load_segment_docs_cached(
    const std::string& path, StorageCache* cache, core::FileSystem& fs = core::default_file_system());

}  // namespace quivra::storage
