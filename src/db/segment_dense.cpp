/*
 * Scans the exact vector files of a table's segments for dense search, reads the exact vectors of
 * given ids, and finds a table's embedding dimension. Each file is parsed once into a
 * SegmentVectorFile (a matrix view plus whether its ids ascend), through the storage cache when
 * one is given and otherwise read whole for the call. load_segment_dense_rows hands it out
 * together with the owner that keeps its bytes alive. search_segments_dense runs one job per
 * segment, each keeping its k best live rows, then merges all rows and keeps the first k distinct
 * ids. The other lookups walk segments in manifest order, and an absent vector file sets a missing
 * flag instead of failing.
 */
#include "db/segment_dense.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "runtime/corpus_operations.h"
#include "simd/dot_rows.h"
#include "simd/kernel_table.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/segment_ranges_internal.h"
#include "db/table_settings.h"
#include "db/table_paths.h"
#include "vector/dense_order.h"

namespace quivra::db {
namespace {

// The storage cache keeps one parsed value per kind and file version.
constexpr std::string_view kVectorFileKind = "store.segment_vectors";

// Runs once per file version when the cache is used. It decides `ascending` here so that every
// later find_rows on the same parsed file can pick binary search without looking at the ids again.
// A matrix decode error returns before anything is allocated, and the result is type-erased, so
// callers cast it back to SegmentVectorFile.
core::Result<std::shared_ptr<const void>> parse_vector_file(std::string_view bytes) {
  ASSIGN_OR_RETURN(vector::VectorMatrixView matrix, vector::VectorMatrixView::read(bytes));
  auto file = std::make_shared<SegmentVectorFile>();
  const std::span<const uint64_t> ids = matrix.ids();
  file->ascending = std::is_sorted(ids.begin(), ids.end());
  file->matrix = std::move(matrix);
  return std::shared_ptr<const void>(std::move(file));
}

// One scored row of a segment: `segment` and `row` order equal scores.
struct DenseRow {
  uint64_t id;
  float score;
  size_t segment;
  size_t row;
};

// A strict weak order for sorting. The dense score order decides first, and only when neither
// score comes before the other do the segment index and then the row index break the tie. This
// keeps the merged order the same however the jobs were scheduled; for example, equal scores from
// segments 2 and 0 put segment 0's row first.
bool dense_row_before(const DenseRow& a, const DenseRow& b) {
  if (vector::dense_score_before(a.score, b.score)) return true;
  if (vector::dense_score_before(b.score, a.score)) return false;
  return a.segment != b.segment ? a.segment < b.segment : a.row < b.row;
}

// Leaves at most k rows, sorted best first. partial_sort is used only when there are more than k
// rows, so the sorting cost follows k; with k equal to the row count, the full sort runs.
void keep_best(std::vector<DenseRow>& rows, size_t k) {
  if (k < rows.size()) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k), rows.end(), dense_row_before);
    rows.resize(k);
  } else {
    std::sort(rows.begin(), rows.end(), dense_row_before);
  }
}

// The k best rows of one segment's file, none of them excluded.
std::vector<DenseRow> scan_segment(const SegmentVectorFile& file, size_t segment, std::span<const float> query,
                                   size_t k, const storage::TombstoneSet* excluded) {
  const vector::VectorMatrixView& m = file.matrix;
  // A matrix whose row length differs from the query's answers no rows rather than an error, as
  // does an empty one.
  if (m.dim() != query.size() || m.rows() == 0) return {};
  std::vector<float> scores(m.rows());
  // Bit for bit dot_f32 per row, several rows at a time; the sizes are
  // those the matrix was checked against.
  core::ignore_error(simd::dot_f32_rows(query, m.values(), m.dim(), scores));
  const std::span<const uint64_t> ids = m.ids();
  std::vector<DenseRow> rows;
  rows.reserve(m.rows());
  for (size_t r = 0; r < m.rows(); ++r) {
    // Deleted ids are dropped before keep_best, so each segment answers up to k live rows and not
    // k rows of which some are later discarded.
    if (excluded != nullptr && !excluded->empty() && excluded->count(ids[r]) != 0) continue;
    rows.push_back(DenseRow{ids[r], scores[r], segment, r});
  }
  keep_best(rows, k);
  return rows;
}

// The rows of those of `wanted` (ascending) that the file holds, id -> the
// first row holding it: by binary search when the ids ascend, else in one
// pass over them.
std::vector<std::pair<uint64_t, size_t>> find_rows(const SegmentVectorFile& file, std::span<const uint64_t> wanted) {
  const std::span<const uint64_t> ids = file.matrix.ids();
  std::vector<std::pair<uint64_t, size_t>> out;
  // lower_bound lands on the first row holding the id, even when an id repeats, and the output
  // follows `wanted`, so it is ascending.
  if (file.ascending) {
    for (uint64_t id : wanted) {
      const auto it = std::lower_bound(ids.begin(), ids.end(), id);
      if (it != ids.end() && *it == id) out.emplace_back(id, static_cast<size_t>(it - ids.begin()));
    }
    return out;
  }
  // erase succeeds only on the first sighting of an id, so a repeated id keeps its first row, and
  // the pass stops once every wanted id is found. The sort makes the output ascending by id, like
  // the binary-search branch.
  std::unordered_set<uint64_t> missing(wanted.begin(), wanted.end());
  for (size_t r = 0; r < ids.size() && !missing.empty(); ++r) {
    if (missing.erase(ids[r]) != 0) out.emplace_back(ids[r], r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

core::Result<SegmentDenseRows> load_segment_dense_rows(const Table& t, std::string_view segment,
                                                       storage::StorageCache* cache) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  const std::string path = segment_vectors_path(root, table, segment);
  // A file that is absent at this look gives a null file rather than an error.
  if (!fs.exists(path)) return SegmentDenseRows{};
  auto read = [&]() -> core::Result<SegmentDenseRows> {
    SegmentDenseRows out;
    if (cache != nullptr) {
      ASSIGN_OR_RETURN(storage::StorageCache::ParsedSideFile parsed,
                       cache->get_or_parse_segment_side_file(path, kVectorFileKind, parse_vector_file));
      out.owner = std::move(parsed.mapping);
      out.file = std::static_pointer_cast<const SegmentVectorFile>(std::move(parsed.value));
      return out;
    }
    // The matrix view points into *bytes; storing the shared string as `owner` keeps those bytes
    // alive as long as `file`, and moving the shared_ptr does not move the string.
    auto bytes = std::make_shared<std::string>();
    ASSIGN_OR_RETURN(*bytes, fs.read_file(path));
    ASSIGN_OR_RETURN(std::shared_ptr<const void> file, parse_vector_file(*bytes));
    out.owner = std::move(bytes);
    out.file = std::static_pointer_cast<const SegmentVectorFile>(std::move(file));
    return out;
  };
  core::Result<SegmentDenseRows> rows = read();
  // Gone since the look: as absent as a file that never was.
  if (rows.is_not_found()) return SegmentDenseRows{};
  // Any other error gets a prefix naming the table and the file.
  return std::move(rows).with_prefix(table_file_error_prefix(table, path));
}

core::Result<core::CandidateSet> search_segments_dense(const Table& t, const std::vector<std::string>& segments,
                                                       std::span<const float> query, size_t k,
                                                       const storage::TombstoneSet* excluded,
                                                       storage::StorageCache* cache, const SegmentJobRunner* runner,
                                                       bool* missing) {
  if (k == 0 || query.empty() || segments.empty()) return core::CandidateSet{};
  // A deleted id never takes a place, and an id held by two segments takes
  // one: each segment answers k live rows and the merge drops repeats.
  std::vector<core::Result<std::vector<DenseRow>>> found(segments.size(), std::vector<DenseRow>());
  // One flag per job: each writes only its own.
  std::vector<char> absent(segments.size(), 0);
  const auto job = [&](size_t s) {
    found[s] = core::capture_exceptions([&]() -> core::Result<std::vector<DenseRow>> {
      ASSIGN_OR_RETURN(SegmentDenseRows rows, load_segment_dense_rows(t, segments[s], cache));
      if (!rows.file) {
        absent[s] = 1;
        return std::vector<DenseRow>();
      }
      return scan_segment(*rows.file, s, query, k, excluded);
    });
  };
  // A single segment runs on this thread even when a runner is given.
  if (runner != nullptr && segments.size() > 1) {
    (*runner)(segments.size(), job);
  } else {
    for (size_t s = 0; s < segments.size(); ++s) job(s);
  }
  // Only ever sets the flag and never clears it, so a caller's earlier `true` survives.
  if (missing != nullptr && std::find(absent.begin(), absent.end(), 1) != absent.end()) *missing = true;
  std::vector<DenseRow> all;
  // Errors are checked in list order, so the reported error is the first failing segment's in the
  // list, not the first to fail in time.
  for (core::Result<std::vector<DenseRow>>& rows : found) {
    RETURN_IF_ERROR(rows.status());
    all.insert(all.end(), rows->begin(), rows->end());
  }
  std::sort(all.begin(), all.end(), dense_row_before);
  core::CandidateSet out = core::candidate_set_with_capacity(std::min(k, all.size()));
  std::unordered_set<uint64_t> listed;
  // After sorting, an id's first occurrence is its best rank, and `listed` skips later copies. For
  // example, with k 2, if id 7 comes first from segment 0 and again second from segment 1, the
  // second copy is skipped and the next distinct id takes place two.
  for (const DenseRow& r : all) {
    if (out.size() == k) break;
    if (listed.insert(r.id).second) core::candidate_set_push(out, r.id, r.score);
  }
  return out;
}

core::Result<std::unordered_map<uint64_t, std::vector<float>>> load_segment_exact_vectors(
    const Table& t, const storage::TableManifestFile& manifest, std::span<const uint64_t> ids,
    storage::StorageCache* cache, bool* missing) {
  std::unordered_map<uint64_t, std::vector<float>> vectors;
  // Sorting and deduplicating is required: ids_within binary-searches `wanted` and set_difference
  // needs sorted input.
  std::vector<uint64_t> wanted(ids.begin(), ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (const detail::SegmentSpan& span : detail::manifest_segment_spans(manifest)) {
    if (wanted.empty()) break;
    const std::vector<uint64_t> subset = detail::ids_within(span, wanted);
    if (subset.empty()) continue;
    ASSIGN_OR_RETURN(SegmentDenseRows rows, load_segment_dense_rows(t, span.file, cache));
    // The ids stay wanted, so a later segment in the list can still supply them.
    if (!rows.file) {
      if (missing != nullptr) *missing = true;
      continue;
    }
    const vector::VectorMatrixView& m = rows.file->matrix;
    const std::span<const float> values = m.values();
    std::vector<uint64_t> taken;
    for (const auto& [id, row] : find_rows(*rows.file, subset)) {
      // The values are row-major, so a row starts at row × dim; for dim 4, row 3 covers values 12
      // to 15.
      const auto first = values.begin() + static_cast<std::ptrdiff_t>(row * m.dim());
      vectors.emplace(id, std::vector<float>(first, first + m.dim()));
      taken.push_back(id);
    }
    std::vector<uint64_t> rest;
    // `taken` ascends because find_rows answers in id order. Dropping the taken ids means a later
    // segment never replaces the first holder's row.
    std::set_difference(wanted.begin(), wanted.end(), taken.begin(), taken.end(), std::back_inserter(rest));
    wanted = std::move(rest);
  }
  return vectors;
}

namespace {

// The dimension of the first of the manifest's segments that has a vector
// file; `missing` set when a segment had none (or its file went before it
// was read).
core::Result<std::optional<size_t>> segments_vector_dimension(const Table& handle,
                                                              const storage::TableManifestFile& manifest,
                                                              storage::StorageCache* cache, bool& missing) {
  for (const std::string& segment : manifest.segments) {
    const std::string quant_path = segment_quant_vectors_path(handle.root(), handle.name(), segment);
    // The quantised file is tried first and only its header is read (an empty id list). A
    // not-found there falls through to the exact file, while any other error is returned.
    if (handle.fs().exists(quant_path)) {
      core::Result<vector::QuantSnapshot> header =
          read_quant_vector_rows(handle, quant_path, std::span<const uint64_t>(), cache);
      if (header.is_ok()) return std::optional<size_t>(header->dim);
      if (!header.is_not_found()) return header.status();
    }
    ASSIGN_OR_RETURN(SegmentDenseRows rows, load_segment_dense_rows(handle, segment, cache));
    if (rows.file) return std::optional<size_t>(rows.file->matrix.dim());
    // A segment with neither file is noted and the next one is tried.
    missing = true;
  }
  return std::optional<size_t>();
}

}  // namespace

core::Result<std::optional<size_t>> table_vector_dimension(const EngineDatabase& db, std::string_view table) {
  if (std::optional<size_t> dim = runtime::corpus_vector_dim(db.find_corpus(table))) return dim;
  // With an empty root no files are looked at, and the answer is none.
  if (db.root().empty()) return std::optional<size_t>();
  RETURN_IF_ERROR(validate_table_name(table));
  storage::StorageCache* cache = db.storage_cache();
  const Table handle(db.root(), table, db.fs());
  // Each attempt reloads the manifest, so a retry sees the segment list left by a compaction that
  // ran beside it.
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(std::optional<storage::TableManifestFile> manifest,
                     load_manifest_if_present(db.root(), table, db.fs()));
    if (!manifest) return std::optional<size_t>();
    bool missing = false;
    core::Result<std::optional<size_t>> dim = segments_vector_dimension(handle, *manifest, cache, missing);
    // No dimension found past a segment whose files went, or an error: the
    // segments may have been merged away beside.
    const bool doubtful = dim.is_error() || (!dim->has_value() && missing);
    // The result is returned when it is trustworthy, when the attempts are used up, or when the
    // listed segments were not merged away, so the doubt has no compaction to explain it;
    // otherwise the loop looks again.
    if (!doubtful || attempt == kReadAttempts || !segments_merged_away(handle, manifest->segments, cache)) {
      return dim;
    }
  }
}

}  // namespace quivra::db
