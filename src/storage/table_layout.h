// Where every file of a database lives, in one place. A database is a root
// directory; each table is the directory root/<table> with
//   manifest.json          the table manifest
//   _search_log.ndjson     the search log
//   segments/              segment files seg_NNNNN.parquet
//   wal/                   flush.jsonl, compaction.jsonl, checkpoint.json
//   indexes/               the table-level index files (bm25.bin, sparse.bin,
//                          hnsw.bin, diskann.bin, vectors.bin, bm25.route.bin,
//                          shard_NN.hnsw.bin, tombstones.bin, build status)
//                          and the side files of each segment, named by the
//                          segment's stem S: S.bm25.bin, S.bm25.lex.bin,
//                          S.vectors.bin, S.vectors.q.bin, S.vectors.tq.bin
// and materialized views live in root/_views/<view>/data.json.
//
// The path functions only join names: they never touch the file system and
// never fail. Names that come from outside are checked before they are
// joined: table names by the database's name check, segment names by
// is_segment_file_name.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::storage {

// a / b as std::filesystem::path joins them (b absolute: b; a empty or
// ending in "/": no separator added), without building path objects: the
// paths of a query's segments are formed on every search. The one join of
// the layout; every path below is made with it.
std::string join_path(std::string_view a, std::string_view b);

// The stem of a segment file name: the name without a final ".parquet"
// (case-sensitive), else the whole name. "seg_00001.parquet" -> "seg_00001",
// ".parquet" -> "", "part.pq" -> "part.pq".
std::string_view segment_file_stem(std::string_view segment);

// The prefix that names one of a table's files in an error about it:
// "table {table}: {path}: ", for Status::with_prefix.
std::string table_file_error_prefix(std::string_view table, std::string_view path);
// The same for a file found by its path alone: the table is the directory
// `levels` directories up from the file (1: the file lies in the table's
// directory, as "manifest.json" does; 2: in one of its directories).
std::string table_file_error_prefix_of(std::string_view path, int levels);

std::string table_dir(std::string_view root, std::string_view table);
std::string table_manifest_path(std::string_view root, std::string_view table);
std::string table_segments_dir(std::string_view root, std::string_view table);
std::string table_indexes_dir(std::string_view root, std::string_view table);
std::string table_wal_dir(std::string_view root, std::string_view table);
std::string segment_file_path(std::string_view root, std::string_view table, std::string_view segment);
std::string search_log_path(std::string_view root, std::string_view table);

// Files of the table's "wal" directory.
std::string wal_flush_log_path(std::string_view root, std::string_view table);
std::string wal_compaction_log_path(std::string_view root, std::string_view table);
std::string wal_checkpoint_path(std::string_view root, std::string_view table);

// Files of the table's "indexes" directory.
std::string table_tombstones_path(std::string_view root, std::string_view table);
std::string build_status_path(std::string_view root, std::string_view table);
std::string build_manifest_path(std::string_view root, std::string_view table);
// "build.lock": the lock a table's index build holds while it runs.
std::string build_lock_path(std::string_view root, std::string_view table);
std::string table_bm25_path(std::string_view root, std::string_view table);
std::string table_route_path(std::string_view root, std::string_view table);
std::string table_sparse_path(std::string_view root, std::string_view table);
std::string table_hnsw_path(std::string_view root, std::string_view table);
std::string table_diskann_path(std::string_view root, std::string_view table);
std::string table_vectors_path(std::string_view root, std::string_view table);
// "shard_" + the partition zero-padded to two digits + ".hnsw.bin".
std::string partition_graph_file_name(uint32_t partition);
std::string partition_graph_path(std::string_view root, std::string_view table, uint32_t partition);
// The partition of a partition graph file name: "shard_", one or more ASCII
// digits within 32 bits, ".hnsw.bin"; none for any other name.
std::optional<uint32_t> parse_partition_graph_file_name(std::string_view name);

// The side files of one segment, named by segment_file_stem(segment).
std::string segment_bm25_path(std::string_view root, std::string_view table, std::string_view segment);
std::string segment_lexicon_path(std::string_view root, std::string_view table, std::string_view segment);
std::string segment_vectors_path(std::string_view root, std::string_view table, std::string_view segment);
std::string segment_quant_vectors_path(std::string_view root, std::string_view table, std::string_view segment);
std::string segment_turboquant_path(std::string_view root, std::string_view table, std::string_view segment);
// All five, in the order above.
std::vector<std::string> segment_side_file_paths(std::string_view root, std::string_view table,
                                                 std::string_view segment);

// root/"_views", root/"_views"/<view> and its "data.json".
std::string views_dir(std::string_view root);
std::string view_dir(std::string_view root, std::string_view view);
std::string view_data_path(std::string_view root, std::string_view view);

}  // namespace quivra::storage
