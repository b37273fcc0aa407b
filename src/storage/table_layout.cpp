/*
 * Builds the paths of a table's files under a database root. The table directory holds the
 * manifest, the search log, and the segments, indexes and wal directories. Each segment's side
 * files sit in the indexes directory, named from the segment's file stem plus a suffix. Every path
 * goes through join_path, so an absolute name passes through unchanged and an empty root yields
 * the bare name. Partition graph names carry a shard number of at least two digits that
 * parse_partition_graph_file_name reads back, and views live under "_views".
 */
#include "storage/table_layout.h"

#include "core/file_system.h"
#include "core/number_text.h"

namespace quivra::storage {
namespace {

// The named file inside the table's indexes directory: root "db", table "t" and name "sparse.bin"
// give "db/t/indexes/sparse.bin".
std::string indexes_file(std::string_view root, std::string_view table, std::string_view name) {
  return join_path(table_indexes_dir(root, table), name);
}

// The segment's name without ".parquet", plus the suffix, in the indexes directory: "s1.parquet"
// with ".bm25.bin" gives ".../indexes/s1.bm25.bin", and a segment without that extension keeps its
// whole name.
std::string side_file(std::string_view root, std::string_view table, std::string_view segment,
                      std::string_view suffix) {
  std::string name(segment_file_stem(segment));
  name += suffix;
  return indexes_file(root, table, name);
}

}  // namespace

// An empty `a` or an absolute `b` returns `b` alone. Otherwise a "/" is added only when `a` does
// not already end in one, so "a/" + "b" and "a" + "b" both give "a/b". back() is reached only with
// `a` non-empty.
std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty() || b.starts_with('/')) return std::string(b);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Strips one trailing ".parquet"; the name ".parquet" alone gives an empty stem.
std::string_view segment_file_stem(std::string_view segment) {
  constexpr std::string_view kExt = ".parquet";
  if (segment.size() >= kExt.size() && segment.substr(segment.size() - kExt.size()) == kExt) {
    return segment.substr(0, segment.size() - kExt.size());
  }
  return segment;
}

// Table "t" and path "db/t/x.bin" give "table t: db/t/x.bin: ".
std::string table_file_error_prefix(std::string_view table, std::string_view path) {
  std::string prefix = "table ";
  prefix.append(table).append(": ").append(path).append(": ");
  return prefix;
}

// Climbs `levels` parent directories from the path and takes the last component of what remains as
// the table: "db/t/indexes/x.bin" with levels 2 leaves "db/t", so the table is "t". With no '/'
// left, find_last_of gives npos, npos + 1 wraps to 0, and the whole of dir is the name.
std::string table_file_error_prefix_of(std::string_view path, int levels) {
  std::string dir(path);
  for (int i = 0; i < levels; ++i) dir = core::parent_dir(dir);
  return table_file_error_prefix(std::string_view(dir).substr(dir.find_last_of('/') + 1), path);
}

std::string table_dir(std::string_view root, std::string_view table) { return join_path(root, table); }
std::string table_manifest_path(std::string_view root, std::string_view table) {
  return join_path(table_dir(root, table), "manifest.json");
}
std::string table_segments_dir(std::string_view root, std::string_view table) {
  return join_path(table_dir(root, table), "segments");
}
std::string table_indexes_dir(std::string_view root, std::string_view table) {
  return join_path(table_dir(root, table), "indexes");
}
std::string table_wal_dir(std::string_view root, std::string_view table) { return join_path(table_dir(root, table), "wal"); }
std::string segment_file_path(std::string_view root, std::string_view table, std::string_view segment) {
  return join_path(table_segments_dir(root, table), segment);
}
std::string search_log_path(std::string_view root, std::string_view table) {
  return join_path(table_dir(root, table), "_search_log.ndjson");
}

std::string wal_flush_log_path(std::string_view root, std::string_view table) {
  return join_path(table_wal_dir(root, table), "flush.jsonl");
}
std::string wal_compaction_log_path(std::string_view root, std::string_view table) {
  return join_path(table_wal_dir(root, table), "compaction.jsonl");
}
std::string wal_checkpoint_path(std::string_view root, std::string_view table) {
  return join_path(table_wal_dir(root, table), "checkpoint.json");
}

std::string table_tombstones_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "tombstones.bin");
}
std::string build_status_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "build_status.json");
}
std::string build_manifest_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "build_manifest.json");
}
std::string build_lock_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "build.lock");
}
std::string table_bm25_path(std::string_view root, std::string_view table) { return indexes_file(root, table, "bm25.bin"); }
std::string table_route_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "bm25.route.bin");
}
std::string table_sparse_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "sparse.bin");
}
std::string table_hnsw_path(std::string_view root, std::string_view table) { return indexes_file(root, table, "hnsw.bin"); }
std::string table_diskann_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "diskann.bin");
}
std::string table_vectors_path(std::string_view root, std::string_view table) {
  return indexes_file(root, table, "vectors.bin");
}

// Pads to at least two digits: partition 3 gives "shard_03.hnsw.bin", while 123 gives
// "shard_123.hnsw.bin".
std::string partition_graph_file_name(uint32_t partition) {
  std::string digits = std::to_string(partition);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return "shard_" + digits + ".hnsw.bin";
}

std::string partition_graph_path(std::string_view root, std::string_view table, uint32_t partition) {
  return indexes_file(root, table, partition_graph_file_name(partition));
}

std::optional<uint32_t> parse_partition_graph_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "shard_";
  constexpr std::string_view kSuffix = ".hnsw.bin";
  // The strict size test leaves at least one character between "shard_" and ".hnsw.bin", so digits
  // is never empty and front() below is valid.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // A leading non-digit such as a sign is rejected before parse_u32 sees the text;
  // "shard_03.hnsw.bin" hands it "03".
  if (digits.front() < '0' || digits.front() > '9') return std::nullopt;
  return core::parse_u32(digits);
}

std::string segment_bm25_path(std::string_view root, std::string_view table, std::string_view segment) {
  return side_file(root, table, segment, ".bm25.bin");
}
std::string segment_lexicon_path(std::string_view root, std::string_view table, std::string_view segment) {
  return side_file(root, table, segment, ".bm25.lex.bin");
}
std::string segment_vectors_path(std::string_view root, std::string_view table, std::string_view segment) {
  return side_file(root, table, segment, ".vectors.bin");
}
std::string segment_quant_vectors_path(std::string_view root, std::string_view table, std::string_view segment) {
  return side_file(root, table, segment, ".vectors.q.bin");
}
std::string segment_turboquant_path(std::string_view root, std::string_view table, std::string_view segment) {
  return side_file(root, table, segment, ".vectors.tq.bin");
}

// The five side files of one segment, in a fixed order: BM25, lexicon, vectors, quantised vectors,
// turboquant.
std::vector<std::string> segment_side_file_paths(std::string_view root, std::string_view table,
                                                 std::string_view segment) {
  return {segment_bm25_path(root, table, segment), segment_lexicon_path(root, table, segment),
          segment_vectors_path(root, table, segment), segment_quant_vectors_path(root, table, segment),
          segment_turboquant_path(root, table, segment)};
}

// Views sit under "_views" in the root, beside the tables, each with its data in data.json.
std::string views_dir(std::string_view root) { return join_path(root, "_views"); }
std::string view_dir(std::string_view root, std::string_view view) { return join_path(views_dir(root), view); }
std::string view_data_path(std::string_view root, std::string_view view) {
  return join_path(view_dir(root, view), "data.json");
}

}  // namespace quivra::storage
