// The table directory layout: every file name of a table directory, and the
// one join they are made with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/table_layout.h"

namespace quivra::storage {
namespace {

// The join gives the bytes std::filesystem::path gives for every shape of
// root a caller hands in (the logs' and the manifest's paths were made with
// it), so no file moves.
TEST(TableLayout, JoinMatchesFilesystemPaths) {
  // Roots cover the empty string, trailing and doubled slashes, a lone "/", and relative "." and
  // ".." forms, so each join must agree with std::filesystem in every one of those shapes.
  for (const std::string root : {"", "r", "r/", "/db", "/db/", "/", "a//", "./x", "../up"}) {
    // Names include an empty name and one with a trailing slash, both of which
    // std::filesystem::path keeps in its output.
    for (const std::string name : {"t", "t/", "wal", "a.b", ""}) {
      EXPECT_EQ(join_path(root, name), (std::filesystem::path(root) / name).string()) << root << " + " << name;
    }
    // An absolute name replaces the root entirely, as std::filesystem::path's operator/ does, so
    // "r" + "/abs" gives "/abs".
    EXPECT_EQ(join_path(root, "/abs"), "/abs") << root;
    // The composite helpers must also match a chain of std::filesystem joins for every root shape
    // above.
    EXPECT_EQ(wal_flush_log_path(root, "t"), (std::filesystem::path(root) / "t" / "wal" / "flush.jsonl").string());
    EXPECT_EQ(table_manifest_path(root, "t"), (std::filesystem::path(root) / "t" / "manifest.json").string());
  }
}

// Side files of a segment are named from its stem and placed under indexes/, while the segment
// itself lives under segments/.
TEST(TableLayout, SegmentStemsAndSideFiles) {
  struct Case {
    std::string segment, stem;
  };
  // Only one exact, lowercase ".parquet" suffix is stripped. ".parquet" alone gives an empty stem,
  // "seg_7.PARQUET" and "parquet" keep their whole name, and "x.parquet.parquet" loses just one
  // suffix.
  for (const Case& c : {Case{"seg_00001.parquet", "seg_00001"}, Case{".parquet", ""},
                        Case{"seg_7.PARQUET", "seg_7.PARQUET"}, Case{"part.pq", "part.pq"},
                        Case{"parquet", "parquet"}, Case{"x.parquet.parquet", "x.parquet"}}) {
    EXPECT_EQ(segment_file_stem(c.segment), c.stem) << c.segment;
  }
  EXPECT_EQ(segment_bm25_path("root", "docs", "seg_00012.parquet"), "root/docs/indexes/seg_00012.bm25.bin");
  EXPECT_EQ(segment_lexicon_path("root", "docs", "seg_00012.parquet"), "root/docs/indexes/seg_00012.bm25.lex.bin");
  // A name without the ".parquet" suffix keeps its full text, so "part.pq" becomes
  // "part.pq.vectors.bin".
  EXPECT_EQ(segment_vectors_path("root", "docs", "part.pq"), "root/docs/indexes/part.pq.vectors.bin");
  EXPECT_EQ(segment_quant_vectors_path("root", "docs", "seg_00012.parquet"),
            "root/docs/indexes/seg_00012.vectors.q.bin");
  EXPECT_EQ(segment_turboquant_path("root", "docs", "seg_00012.parquet"),
            "root/docs/indexes/seg_00012.vectors.tq.bin");
  EXPECT_EQ(segment_file_path("/db", "docs", "seg_00001.parquet"), "/db/docs/segments/seg_00001.parquet");
}

TEST(TableLayout, TableFilesAndPartitionGraphs) {
  EXPECT_EQ(table_manifest_path("r", "t"), "r/t/manifest.json");
  EXPECT_EQ(table_bm25_path("r", "t"), "r/t/indexes/bm25.bin");
  EXPECT_EQ(table_route_path("r", "t"), "r/t/indexes/bm25.route.bin");
  EXPECT_EQ(table_sparse_path("r", "t"), "r/t/indexes/sparse.bin");
  EXPECT_EQ(table_hnsw_path("r", "t"), "r/t/indexes/hnsw.bin");
  EXPECT_EQ(table_diskann_path("r", "t"), "r/t/indexes/diskann.bin");
  EXPECT_EQ(table_vectors_path("r", "t"), "r/t/indexes/vectors.bin");
  EXPECT_EQ(table_tombstones_path("r", "t"), "r/t/indexes/tombstones.bin");
  EXPECT_EQ(build_status_path("r", "t"), "r/t/indexes/build_status.json");
  EXPECT_EQ(build_manifest_path("r", "t"), "r/t/indexes/build_manifest.json");
  EXPECT_EQ(search_log_path("r", "t"), "r/t/_search_log.ndjson");
  EXPECT_EQ(view_dir("r", "v"), "r/_views/v");
  EXPECT_EQ(view_data_path("r", "v"), "r/_views/v/data.json");
  EXPECT_EQ(table_segments_dir("r", "t"), "r/t/segments");
  EXPECT_EQ(table_wal_dir("r", "t"), "r/t/wal");
  EXPECT_EQ(wal_flush_log_path("r", "t"), "r/t/wal/flush.jsonl");
  EXPECT_EQ(wal_compaction_log_path("r", "t"), "r/t/wal/compaction.jsonl");
  EXPECT_EQ(wal_checkpoint_path("r", "t"), "r/t/wal/checkpoint.json");

  struct Case {
    uint32_t partition;
    std::string file;
  };
  // Partition numbers are zero-padded to at least two digits (0 → "00", 3 → "03") and printed in
  // full above that, up to UINT32_MAX.
  for (const Case& c : {Case{0, "shard_00.hnsw.bin"}, Case{3, "shard_03.hnsw.bin"}, Case{12, "shard_12.hnsw.bin"},
                        Case{100, "shard_100.hnsw.bin"}, Case{4294967295u, "shard_4294967295.hnsw.bin"}}) {
    EXPECT_EQ(partition_graph_path("r", "t", c.partition), "r/t/indexes/" + c.file);
    // Parsing inverts the path naming, so the padded forms "shard_00" and "shard_03" read back as
    // 0 and 3.
    EXPECT_EQ(parse_partition_graph_file_name(c.file), c.partition) << c.file;
  }
  // Rejected names are: no digits, a non-digit character, an extra suffix, a missing "shard_"
  // prefix, a value one past UINT32_MAX, and a sign.
  for (const char* other : {"shard_.hnsw.bin", "shard_1a.hnsw.bin", "shard_01.hnsw.bin.tmp", "hnsw.bin",
                            "shard_4294967296.hnsw.bin", "shard_-1.hnsw.bin"}) {
    EXPECT_EQ(parse_partition_graph_file_name(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quivra::storage
