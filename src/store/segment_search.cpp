/*
 * Answers table-level search questions from a table's manifest and side files: which segment
 * positions a query should visit, the BM25 hits of one segment with some document ids excluded,
 * and whether quantized vectors or a DiskANN index exist. select_segments_for_query tries the
 * term-route file when the manifest is in Routed mode, then the per-segment lexicons, and falls
 * back to every position. Side files are viewed through the storage cache's mapping when a cache
 * is given, else read whole through the file system. Positions index the manifest's segment list,
 * so a route file counts only when its own segment list matches that list exactly.
 */
#include "store/segment_search.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "sparse/lexicon.h"
#include "sparse/tokenizer.h"
#include "store/segment_ranges_internal.h"
#include "store/table_paths.h"
#include "store/term_route_file.h"

namespace quivra::store {
namespace {

// The bytes of a side file, kept alive by whichever owner holds them: the
// storage cache's mapping, or a copy read for this call.
struct SideFileBytes {
  // When set, view() reads from the mapping and `copy` stays empty; otherwise `copy` holds the
  // whole file.
  std::shared_ptr<const core::MappedFile> mapping;
  std::string copy;
  std::string_view view() const { return mapping ? mapping->view() : std::string_view(copy); }
};

// Maps the file through the cache; without a cache, or when the mapping
// fails, reads it whole. Errors: the read's.
core::Result<SideFileBytes> side_file_bytes(const std::string& path, storage::StorageCache* cache,
                                            core::FileSystem& fs) {
  SideFileBytes out;
  if (cache != nullptr) {
    auto mapping = cache->get_or_map_segment_bm25(path);
    // A failed mapping is not an error here; it falls through to the plain read below.
    if (mapping.is_ok()) {
      out.mapping = std::move(mapping).value();
      return out;
    }
  }
  ASSIGN_OR_RETURN(out.copy, fs.read_file(path));
  return out;
}

// Every position below `count` in order, e.g. count 3 gives {0, 1, 2}; count 0 gives an empty
// list.
std::vector<uint32_t> all_positions(uint32_t count) {
  std::vector<uint32_t> out(count);
  for (uint32_t p = 0; p < count; ++p) out[p] = p;
  return out;
}

// The routed answer: the route file's positions for the tokens when the file
// exists, is sound, was built from `segments` and lists some token; none to
// fall back to the lexicons.
core::Result<std::optional<std::vector<uint32_t>>> routed_positions(std::string_view root, std::string_view table,
                                                                    const std::vector<std::string>& segments,
                                                                    const std::vector<std::string>& tokens,
                                                                    storage::StorageCache* cache,
                                                                    core::FileSystem& fs) {
  const std::string path = table_route_path(root, table);
  // No route file means no routed answer, so the caller goes on to the lexicons.
  if (!fs.exists(path)) return std::optional<std::vector<uint32_t>>();
  ASSIGN_OR_RETURN(SideFileBytes bytes, side_file_bytes(path, cache, fs));
  auto route = sparse::open_route_table(bytes.view());
  // A route file that does not open is reported on stderr and skipped, so the query still runs
  // through the lexicons instead of failing.
  if (route.is_error()) {
    std::fprintf(stderr, "quivra: ignoring damaged term-route file %s: %s\n", path.c_str(),
                 route.message().c_str());
    return std::optional<std::vector<uint32_t>>();
  }
  // A route built for another segment list numbers other segments.
  if (route_file_segment_list(bytes.view()) != segments) return std::optional<std::vector<uint32_t>>();
  std::vector<uint32_t> positions = route_terms_to_segments(*route, tokens);
  // Tokens that the route file does not list give no positions; this also falls back rather than
  // visiting zero segments.
  if (positions.empty()) return std::optional<std::vector<uint32_t>>();
  return std::optional<std::vector<uint32_t>>(std::move(positions));
}

// The positions below `count` whose lexicon holds a token; a lexicon that
// does not parse keeps its segment, a missing one drops it.
core::Result<std::vector<uint32_t>> lexicon_positions(std::string_view root, std::string_view table,
                                                      const std::vector<std::string>& segments, uint32_t count,
                                                      const std::vector<std::string>& tokens,
                                                      storage::StorageCache* cache, core::FileSystem& fs) {
  std::vector<uint32_t> selected;
  // Positions at or past either the manifest's length or `count` are never selected.
  const size_t limit = std::min<size_t>(segments.size(), count);
  for (size_t p = 0; p < limit; ++p) {
    const std::string path = segment_lexicon_path(root, table, segments[p]);
    if (!fs.exists(path)) continue;
    ASSIGN_OR_RETURN(SideFileBytes bytes, side_file_bytes(path, cache, fs));
    auto lexicon = sparse::parse_lexicon(bytes.view());
    // A lexicon that fails to parse counts as a hit so its segment is still searched; the
    // short-circuit dereferences `lexicon` only once it has parsed.
    const bool hit = lexicon.is_error() || std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
                       return sparse::lexicon_contains(*lexicon, t);
                     });
    if (hit) selected.push_back(static_cast<uint32_t>(p));
  }
  return selected;
}

// `sidecar`'s k best hits outside `excluded`. Asks for more hits than k until
// enough survive the exclusion or the segment has no more matches; hits come
// in one total order (score, then id), so the survivors are exactly the k
// best of the remaining documents.
core::CandidateSet search_excluding(const storage::Bm25Sidecar& sidecar, std::string_view query, uint64_t k,
                                    const storage::TombstoneSet* excluded) {
  // Without exclusions one plain search already gives the k best.
  if (excluded == nullptr || excluded->empty() || k == 0) return storage::search_segment_bm25(sidecar, query, k);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t excluded_count = excluded->size();
  // The first overshoot is capped by the number of excluded ids, e.g. k=10 with 100 excluded gives
  // extra=16 and asks for 26 hits.
  uint64_t extra = std::min<uint64_t>(excluded_count, std::max<uint64_t>(k, 16));
  while (true) {
    // Saturates at the largest uint64_t rather than wrapping when k is huge.
    const uint64_t want = k > kMax - extra ? kMax : k + extra;
    core::CandidateSet hits = storage::search_segment_bm25(sidecar, query, want);
    const size_t found = hits.size();
    core::candidate_set_exclude_ids(hits, *excluded);
    // Stops when enough hits survive, when the segment returned fewer than asked (it has no more),
    // or when the overshoot already covers every excluded id, since then at most `extra` hits can
    // have been removed.
    if (hits.size() >= k || found < want || extra >= excluded_count) {
      if (hits.size() > k) hits = core::candidate_set_slice(hits, 0, static_cast<size_t>(k));
      return hits;
    }
    // Doubles the overshoot until it would pass half the excluded count, then jumps to the full
    // count: with 100 excluded, 16 becomes 32, 64, then 100.
    extra = extra > excluded_count / 2 ? excluded_count : extra * 2;
  }
}

}  // namespace

core::Result<storage::QueryMode> table_query_mode(std::string_view root, std::string_view table,
                                                  core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, detail::load_manifest_if_present(root, table, fs));
  // A table without a manifest reads as SegmentFanout.
  return manifest ? manifest->query_mode : storage::QueryMode::SegmentFanout;
}

core::Result<std::vector<std::optional<std::string>>> list_segment_bm25_paths(std::string_view root,
                                                                              std::string_view table,
                                                                              core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, detail::load_manifest_if_present(root, table, fs));
  std::vector<std::optional<std::string>> paths;
  if (!manifest) return paths;
  paths.reserve(manifest->segments.size());
  for (const std::string& name : manifest->segments) {
    std::string path = segment_bm25_path(root, table, name);
    // A missing sidecar leaves nullopt in place, so entry i still matches manifest segment i.
    paths.push_back(fs.exists(path) ? std::optional<std::string>(std::move(path)) : std::nullopt);
  }
  return paths;
}

std::vector<uint32_t> route_terms_to_segments(const sparse::RouteTable& route,
                                              const std::vector<std::string>& tokens) {
  std::vector<uint32_t> out;
  for (const std::string& token : tokens) {
    std::optional<std::vector<uint32_t>> listed = sparse::lookup_route_term(route, token);
    if (listed) out.insert(out.end(), listed->begin(), listed->end());
  }
  // Tokens can list the same segment; sorting then unique merges them, e.g. {2, 0} and {0, 5} give
  // {0, 2, 5}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

core::Result<std::vector<uint32_t>> select_segments_for_query(std::string_view root, std::string_view table,
                                                              uint32_t count, std::string_view query,
                                                              storage::StorageCache* cache,
                                                              core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(table));
  const std::vector<std::string> tokens = sparse::tokenize_text(query);
  // A query with no tokens has nothing to route on, so every segment is visited.
  if (tokens.empty()) return all_positions(count);

  const std::string manifest_path = table_manifest_path(root, table);
  // Without a manifest a count below 2 answers {0}, even when count is 0.
  if (!fs.exists(manifest_path)) return count < 2 ? std::vector<uint32_t>{0} : all_positions(count);
  auto loaded = storage::load_table_manifest(manifest_path, fs);
  // The single-segment test counts an unreadable manifest as `count`
  // segments; past it the load error is the answer.
  const size_t segments = loaded.is_ok() ? loaded->segments.size() : count;
  // A single segment needs no routing, so {0} is returned before any side file is read.
  if (segments < 2) return std::vector<uint32_t>{0};
  if (loaded.is_error()) return loaded.status();
  const storage::TableManifestFile& manifest = *loaded;

  if (manifest.query_mode == storage::QueryMode::Routed) {
    ASSIGN_OR_RETURN(auto routed, routed_positions(root, table, manifest.segments, tokens, cache, fs));
    // A nullopt routed answer falls through to the lexicon scan below.
    if (routed) return std::move(*routed);
  }
  ASSIGN_OR_RETURN(std::vector<uint32_t> selected,
                   lexicon_positions(root, table, manifest.segments, count, tokens, cache, fs));
  // No lexicon holding any token sends the query to every segment rather than to none.
  return selected.empty() ? all_positions(count) : selected;
}

core::Result<storage::Bm25Sidecar> open_segment_bm25_file(const std::string& path, core::FileSystem& fs) {
  // Mapping errors pass through unchanged; only a sidecar that fails to open gets the longer
  // message below.
  ASSIGN_OR_RETURN(std::shared_ptr<const core::MappedFile> mapping, fs.map_file(path));
  auto sidecar = storage::open_bm25_sidecar(std::move(mapping));
  if (sidecar.is_error()) {
    return core::Error("invalid BM25 sidecar at " + path + " (expected QBM3): " + sidecar.message() +
                       "; re-run: quivra-ingest resume");
  }
  return std::move(sidecar).value();
}

core::Result<core::CandidateSet> search_segment_bm25_cached(const std::string& path, std::string_view query,
                                                            uint64_t k, storage::StorageCache* cache,
                                                            core::FileSystem& fs,
                                                            const storage::TombstoneSet* excluded) {
  // A segment without a BM25 sidecar yields no hits instead of an error.
  if (!fs.exists(path)) return core::CandidateSet{};
  if (cache != nullptr) {
    auto cached = cache->load_segment_bm25(path);
    if (cached.is_ok()) return search_excluding(**cached, query, k, excluded);
    // The cache does not tell a mapping failure from a damaged file; the
    // uncached open below words the error (or succeeds when the file was
    // replaced in between).
  }
  ASSIGN_OR_RETURN(storage::Bm25Sidecar sidecar, open_segment_bm25_file(path, fs));
  return search_excluding(sidecar, query, k, excluded);
}

core::Result<core::CandidateSet> search_segment_bm25_at(std::string_view root, std::string_view table,
                                                        uint32_t position, std::string_view query, uint64_t k,
                                                        storage::StorageCache* cache, core::FileSystem& fs,
                                                        const storage::TombstoneSet* excluded) {
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, detail::load_manifest_if_present(root, table, fs));
  // A missing manifest or a position past its segment list yields no hits.
  if (!manifest || position >= manifest->segments.size()) return core::CandidateSet{};
  return search_segment_bm25_cached(segment_bm25_path(root, table, manifest->segments[position]), query, k, cache,
                                    fs, excluded);
}

core::Result<bool> table_has_segment_quantized_vectors(std::string_view root, std::string_view table,
                                                       core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, detail::load_manifest_if_present(root, table, fs));
  if (!manifest) return false;
  // True once any one segment has a quantized-vector file.
  return std::any_of(manifest->segments.begin(), manifest->segments.end(), [&](const std::string& name) {
    return fs.exists(segment_quant_vectors_path(root, table, name));
  });
}

bool table_has_diskann_index(std::string_view root, std::string_view table, core::FileSystem& fs) {
  // An invalid table name answers false instead of an error.
  return validate_table_name(table).is_ok() && fs.exists(table_diskann_path(root, table));
}

}  // namespace quivra::store
