// BM25 over the segment files of a table: which segments a query must visit,
// where each segment's block-max postings file is, and the search of one such
// file through the database's storage cache.
//
// Segments are named by position: the 0-based index of a file in the
// manifest's `segments` list. The selection, the term-route file and the
// positional search all speak of positions, never of the number in a file
// name.
//
// Selection (select_segments_for_query): a query without tokens, or a table
// of fewer than two segments, visits every position. A routed table asks its
// term-route file, which is trusted only when the segment list recorded in it
// equals the manifest's list (term_route_file.h); a route file that is stale
// is passed over silently and the lexicons answer. The lexicon test keeps
// the segments whose lexicon holds a query token: a segment without a lexicon
// is left out, one whose terms do not parse as text (a term cut inside a
// character) is kept. When nothing is kept, every position below the count
// is visited. With a storage cache the manifest, the route file and the
// lexicons are mapped through it and each parsed once per version of the
// file, so a query neither reads nor parses a file whole; the answers are
// those of reading the files.
//
// Damage: a route file, lexicon or BM25 side file that is not laid out as
// this store writes it is never read as if it were sound (a cut or changed
// file would otherwise leave segments or postings out of the answer without
// a word). Route files and lexicons are checked whole once per version of
// the file; a BM25 side file's dictionary once per version, and the list of
// each term a query reads when the term is first read from that version
// (so a search pays for what it reads, not for the whole file). The
// selection answers "table {table}: {path}: {reader's text}" (kind
// corruption) for a damaged route file or lexicon, and a search of a damaged
// BM25 side file fails (search_segment_bm25_cached,
// search_segments_bm25_cached).
//
// Searching: cache entries are tied to the version of the file they were
// parsed from (the storage cache checks it at every lookup), so a rebuilt or
// replaced side file is never served stale. A search may leave out a set of
// ids (the table's deleted ids): it then still answers the k best of the
// remaining documents. A query over several segments shares the k-th score
// found so far among them (search_segments_bm25_cached), which lets a segment
// skip postings and blocks, or be skipped whole, that cannot enter the
// merged top k.
//
// Every operation here only reads files. Missing files are answers, not
// errors: no manifest, no side file, no lexicon, no route file.
//
// Thread-safety: no shared state besides the storage cache, whose own locks
// let the worker threads of one query search at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/candidate.h"
#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "sparse/qbm3_search.h"
#include "sparse/term_route.h"
#include "storage/bm25_sidecar.h"
#include "storage/segment_file.h"
#include "storage/storage_cache.h"
#include "storage/table_manifest.h"
#include "storage/tombstones.h"

namespace quivra::db {

// The query mode of the table's manifest; "segment_fanout" without one.
core::Result<storage::QueryMode> table_query_mode(const Table& table);

// The ids the manifest's listed segments may hold: from the smallest to the
// largest id of their recorded ranges. None when it lists no segment, or
// when a listed segment's range is unknown (an entry registered without its
// bounds may hold any id).
std::optional<storage::IdRange> manifest_segment_id_span(const storage::TableManifestFile& manifest);

// One entry per manifest segment, in manifest order: the path of its BM25
// side file when that file exists, else none. Empty without a manifest.
core::Result<std::vector<std::optional<std::string>>> list_segment_bm25_paths(const Table& table);

// The positions listed for any of the tokens, ascending, each once.
std::vector<uint32_t> route_terms_to_segments(const sparse::RouteTable& route,
                                              const std::vector<std::string>& tokens);

// The ascending positions a BM25 query must search among 0 .. count-1 (see
// the file comment). `cache` may be null: the files are then read whole.
// Errors: the manifest's (except in the single-segment test, which counts
// an unreadable manifest as `count` segments), the read errors of the route
// file and of lexicons, and their damage (see the file comment).
core::Result<std::vector<uint32_t>> select_segments_for_query(const Table& table, uint32_t count,
                                                              std::string_view query, storage::StorageCache* cache);

// What the segments' BM25 files of one table hold for the tokens of earlier
// queries (their postings headers and block bounds, find_qbm3_term), so that
// a token queried again is looked up once for all segments instead of in
// every file's dictionary, and its block headers are not walked again. One
// memo per version of the manifest. An answer is tied to the version of the
// file it was read from: to its dictionary index when it has one (so it
// serves every later mapping of that version), else to the parsed file (a
// reloaded file is read again). A replaced file is read again; the memo
// never keeps a file or its index alive, and stays within 32 MiB (more
// empties it).
// Thread-safe.
class SegmentTermMemo {
 public:
  // What each sidecar (null: none) holds for each token: the answer for
  // sidecar i and token t at i * tokens.size() + t.
  std::vector<sparse::Qbm3FoundTermPtr> find(
      const std::vector<std::shared_ptr<const storage::Bm25Sidecar>>& sidecars,
      const std::vector<const sparse::Qbm3SearchAids*>& aids, const std::vector<std::string>& tokens);

 private:
  struct Slot {
    std::weak_ptr<const void> sidecar;  // the file's dictionary index, or the parsed file
    sparse::Qbm3FoundTermPtr found;
    uint64_t bytes = 0;
  };
  std::shared_mutex mu_;
  // token -> the file's index (or parsed file) -> what it holds for the token
  std::unordered_map<std::string, std::unordered_map<const void*, Slot>> by_token_;  // guarded by mu_
  uint64_t bytes_ = 0;                                         // guarded by mu_
};

// One query's segment work, with the manifest read once: the positions of
// select_segments_for_query and, for each, the path of its BM25 side file
// (none for a position past the manifest's segments), with the table's term
// memo, and whether the selection found a listed segment's lexicon missing
// (that segment was left out). The BM25 side files are not looked up here: a
// search of a path whose file is missing answers the empty set. Errors:
// those of the selection, and the manifest's.
struct SegmentSearchPlan {
  std::vector<uint32_t> positions;
  std::vector<std::optional<std::string>> paths;  // one per position
  std::shared_ptr<SegmentTermMemo> terms;         // null without a manifest
  bool lexicon_missing = false;
};
core::Result<SegmentSearchPlan> plan_segment_bm25_search(const Table& table, uint32_t count, std::string_view query,
                                                         storage::StorageCache* cache);
// The same plan over `manifest`, the one the caller's search works from
// (nothing else of the table's manifest is read), with `bm25_paths` the
// BM25 side file path of each of its segments (segment_bm25_path, in list
// order) and `terms` as its term memo (may be null).
core::Result<SegmentSearchPlan> plan_segment_bm25_search(const Table& table, const storage::TableManifestFile& manifest,
                                                         std::span<const std::string> bm25_paths,
                                                         std::shared_ptr<SegmentTermMemo> terms, uint32_t count,
                                                         std::string_view query, storage::StorageCache* cache);

// The parsed side file, mapped without any cache. Errors: the mapping's, and
// "invalid BM25 sidecar at {path} (expected QBM3): {reason}; re-run:
// quivra-ingest resume" for bytes that are not a QBM3 file.
core::Result<storage::Bm25Sidecar> open_segment_bm25_file(const std::string& path, core::FileSystem& fs);

// At most k hits of one segment BM25 file, best first (score descending,
// ties by smaller id), none of them in `excluded`. A missing file gives the
// empty set. With a cache the parsed file is taken from and kept in its
// segment BM25 part; without one it is opened for this call only. Errors:
// those of open_segment_bm25_file, which words the damage of a query term's
// list the same way.
core::Result<core::CandidateSet> search_segment_bm25_cached(const std::string& path, std::string_view query,
                                                            uint64_t k, storage::StorageCache* cache,
                                                            core::FileSystem& fs,
                                                            const storage::TombstoneSet* excluded = nullptr);

// One query over several segment BM25 files (`paths`, none for a segment
// without one), none of the hits in `excluded`, sharing the top_k-th score
// of the answers found so far as the floor of the next search (a file whose
// score bound lies below it is not searched at all):
//  - `top`: the best top_k rows of all files (score descending, ties by
//    smaller id, NaN last), the same as merging every file's
//    search_segment_bm25_cached(k) answer and keeping the top_k best;
//  - `answers`, one per path: that file's best k rows at or above the floor
//    it was searched with, ranked, perhaps with rows below it; exactly its
//    search_segment_bm25_cached(k) answer while `floor_used` is false.
// top_k may exceed k. The files are loaded and their queries prepared on
// this thread, then searched in descending order of their bounds: on this
// thread too, or, when a runner is given and the files' work is large, each
// file after the first ones (those that set the floor) one of its jobs,
// which may run on several threads at once. Either way their tokens are
// looked up through `terms` when given (the plan's memo), and the answers
// are the same. A missing file answers nothing, listed in `missing`; so does
// one that cannot be opened (a mapping error, or a damaged file) or whose
// list of a query term is damaged, listed in `failures` with the error as
// the mapping or the reader words it (the file not named in it).
struct SegmentBm25Failure {
  std::string path;
  core::Status error;
};
struct SegmentsBm25Hits {
  core::CandidateSet top;
  std::vector<core::CandidateSet> answers;
  bool floor_used = false;
  std::vector<SegmentBm25Failure> failures;  // in the order of `paths`
  std::vector<std::string> missing;          // in the order of `paths`
};
// Runs job(0) .. job(count - 1), each once, and returns when all are done.
using SegmentJobRunner = std::function<void(size_t count, const std::function<void(size_t)>& job)>;
SegmentsBm25Hits search_segments_bm25_cached(const std::vector<std::optional<std::string>>& paths,
                                             std::string_view query, uint64_t k, uint64_t top_k,
                                             storage::StorageCache* cache, core::FileSystem& fs,
                                             const storage::TombstoneSet* excluded = nullptr,
                                             const SegmentJobRunner* runner = nullptr,
                                             SegmentTermMemo* terms = nullptr);

// search_segments_bm25_cached, except that when the answers hold top_k rows
// or fewer every file the floor may have cut short (fewer than k rows) is
// searched again without one, and `floor_used` is false: the answers are
// then each file's whole answer. So the answers, merged and cut to their
// best top_k rows when there are more, are always what the files' whole
// answers give, and no file is loaded twice.
SegmentsBm25Hits search_segments_bm25_whole(const std::vector<std::optional<std::string>>& paths,
                                            std::string_view query, uint64_t k, uint64_t top_k,
                                            storage::StorageCache* cache, core::FileSystem& fs,
                                            const storage::TombstoneSet* excluded = nullptr,
                                            const SegmentJobRunner* runner = nullptr,
                                            SegmentTermMemo* terms = nullptr);

// search_segment_bm25_cached on the BM25 side file of the segment at
// `position`; the empty set without a manifest or for a position past its
// segments. Errors: the manifest's and the search's.
core::Result<core::CandidateSet> search_segment_bm25_at(const Table& table, uint32_t position, std::string_view query,
                                                        uint64_t k, storage::StorageCache* cache,
                                                        const storage::TombstoneSet* excluded = nullptr);

// The table's "diskann.bin" exists. Never fails.
bool table_has_diskann_index(const Table& table);

}  // namespace quivra::db
