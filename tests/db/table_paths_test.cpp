#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

TEST(TablePaths, SegmentStemsAndSideFiles) {
  struct Case {
    std::string segment, stem;
  };
  for (const Case& c : {Case{"seg_00001.parquet", "seg_00001"}, Case{".parquet", ""},
                        Case{"seg_7.PARQUET", "seg_7.PARQUET"}, Case{"part.pq", "part.pq"},
                        Case{"parquet", "parquet"}, Case{"x.parquet.parquet", "x.parquet"}}) {
    EXPECT_EQ(segment_file_stem(c.segment), c.stem) << c.segment;
  }
  EXPECT_EQ(segment_bm25_path("root", "docs", "seg_00012.parquet"), "root/docs/indexes/seg_00012.bm25.bin");
  EXPECT_EQ(segment_lexicon_path("root", "docs", "seg_00012.parquet"), "root/docs/indexes/seg_00012.bm25.lex.bin");
  EXPECT_EQ(segment_vectors_path("root", "docs", "part.pq"), "root/docs/indexes/part.pq.vectors.bin");
  EXPECT_EQ(segment_quant_vectors_path("root", "docs", "seg_00012.parquet"),
            "root/docs/indexes/seg_00012.vectors.q.bin");
  EXPECT_EQ(segment_turboquant_path("root", "docs", "seg_00012.parquet"),
            "root/docs/indexes/seg_00012.vectors.tq.bin");
  EXPECT_EQ(segment_file_path("/db", "docs", "seg_00001.parquet"), "/db/docs/segments/seg_00001.parquet");
}

TEST(TablePaths, TableFilesAndPartitionGraphs) {
  EXPECT_EQ(table_manifest_path("r", "t"), "r/t/manifest.json");
  EXPECT_EQ(table_bm25_path("r", "t"), "r/t/indexes/bm25.bin");
  EXPECT_EQ(table_route_path("r", "t"), "r/t/indexes/bm25.route.bin");
  EXPECT_EQ(table_sparse_path("r", "t"), "r/t/indexes/sparse.bin");
  EXPECT_EQ(table_hnsw_path("r", "t"), "r/t/indexes/hnsw.bin");
  EXPECT_EQ(table_diskann_path("r", "t"), "r/t/indexes/diskann.bin");
  EXPECT_EQ(table_vectors_path("r", "t"), "r/t/indexes/vectors.bin");
  EXPECT_EQ(tombstones_path("r", "t"), "r/t/indexes/tombstones.bin");
  EXPECT_EQ(build_status_path("r", "t"), "r/t/indexes/build_status.json");
  EXPECT_EQ(build_manifest_path("r", "t"), "r/t/indexes/build_manifest.json");
  EXPECT_EQ(search_log_path("r", "t"), "r/t/_search_log.ndjson");
  EXPECT_EQ(view_dir("r", "v"), "r/_views/v");

  struct Case {
    uint32_t partition;
    std::string file;
  };
  for (const Case& c : {Case{0, "shard_00.hnsw.bin"}, Case{3, "shard_03.hnsw.bin"}, Case{12, "shard_12.hnsw.bin"},
                        Case{100, "shard_100.hnsw.bin"}, Case{4294967295u, "shard_4294967295.hnsw.bin"}}) {
    EXPECT_EQ(partition_graph_path("r", "t", c.partition), "r/t/indexes/" + c.file);
    EXPECT_EQ(parse_partition_graph_file_name(c.file), c.partition) << c.file;
  }
  for (const char* other : {"shard_.hnsw.bin", "shard_1a.hnsw.bin", "shard_01.hnsw.bin.tmp", "hnsw.bin",
                            "shard_4294967296.hnsw.bin", "shard_-1.hnsw.bin"}) {
    EXPECT_EQ(parse_partition_graph_file_name(other), std::nullopt) << other;
  }
}

// One table of names: what is accepted, and the reason given for each name
// that is refused (every refusal names the name).
TEST(TableNames, AcceptedAndRefused) {
  for (const std::string& ok :
       {std::string("docs"), std::string("a"), std::string("Docs.v2"), std::string("my table"),
        std::string("caf\xc3\xa9"), std::string("x_"), std::string(255, 'n'), std::string("catalog.json2"),
        std::string("a..b")}) {
    EXPECT_OK(validate_table_name(ok));
  }
  struct Case {
    std::string name, error;
  };
  const Case refused[] = {
      {"", "invalid table name ``: empty"},
      {std::string(256, 'n'), "invalid table name `" + std::string(256, 'n') + "`: longer than 255 bytes"},
      {"bad\xff", "invalid table name `bad\xef\xbf\xbd`: not valid UTF-8"},
      {"a/b", "invalid table name `a/b`: holds a path separator"},
      {"a\\b", "invalid table name `a\\b`: holds a path separator"},
      {std::string("nul\0x", 5), "invalid table name `nul\\x00x`: holds a control character"},
      {"tab\there", "invalid table name `tab\\x09here`: holds a control character"},
      {"del\x7f", "invalid table name `del\\x7f`: holds a control character"},
      {"c1\xc2\x85", "invalid table name `c1\xc2\x85`: holds a control character"},
      {".", "invalid table name `.`: reserved"},
      {"..", "invalid table name `..`: reserved"},
      {"catalog.json", "invalid table name `catalog.json`: reserved"},
      {"catalog.json.tmp", "invalid table name `catalog.json.tmp`: reserved"},
      {"_views", "invalid table name `_views`: starts with `_` or `.`"},
      {".hidden", "invalid table name `.hidden`: starts with `_` or `.`"},
  };
  for (const Case& c : refused) EXPECT_ERROR_TEXT(validate_table_name(c.name), c.error);
}

}  // namespace
}  // namespace quivra::db
