// Table settings in the manifest, what a table has on disk, the table list
// of a database, dropping a table's files, and the DDL reply texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/parallelism.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using core::ColumnType;
using core::ColumnTypeSpec;
using storage::TypedColumn;
using test_util::read_text;
using test_util::write_text;

// Each test gets a fresh temporary root, so tables and manifests never carry over between tests;
// most tests use a table named "t".
class TableSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_util::fresh_temp_dir("quivra_settings"); }

  // Loads a table's manifest, recording a failure and returning a default manifest if loading
  // fails, so callers can compare fields directly.
  storage::TableManifestFile manifest(const std::string& table = "t") {
    auto m = storage::load_table_manifest(table_manifest_path(root_, table));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : storage::TableManifestFile{};
  }

  // A manifest listing `segments` segments (no files).
  void write_manifest_with_segments(const std::string& table, uint32_t segments) {
    // Segment numbers start at 1, so a count of 3 lists segment_file_name(1) to (3). Only the
    // manifest is saved, and that is enough for the partition-count test.
    storage::TableManifestFile m;
    for (uint32_t n = 1; n <= segments; ++n) {
      storage::upsert_segment(m, storage::SegmentMeta{storage::segment_file_name(n), n, n, 0, n, 0, 1, 1, 0});
    }
    // A fatal assertion here only leaves this helper; the calling test goes on and fails at its
    // own checks.
    ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, table)));
  }

  core::FileSystem& fs_ = core::default_file_system();
  std::string root_;
};

// ensure_table_manifest writes a default manifest only when none exists; an existing one is left
// byte for byte, even one with a non-default segment_workers.
TEST_F(TableSettingsTest, EnsureManifestCreatesTheDefaultAndKeepsAnExistingOne) {
  ASSERT_OK(ensure_table_manifest(Table(root_, "t", fs_)));
  EXPECT_EQ(manifest(), storage::TableManifestFile{});
  const std::string hand_written = "{\"schema_version\":1,\"segments\":[],\"segment_workers\":3}";
  write_text(table_manifest_path(root_, "t"), hand_written);
  ASSERT_OK(ensure_table_manifest(Table(root_, "t", fs_)));
  EXPECT_EQ(read_text(table_manifest_path(root_, "t")), hand_written);
}

TEST_F(TableSettingsTest, ColumnTypesAreReplacedOrMatchedIgnoringCase) {
  // Setting an empty type list on a table without a manifest writes nothing, not even a default
  // manifest.
  ASSERT_OK(set_table_column_types(Table(root_, "t", fs_), {}));
  EXPECT_FALSE(fs::exists(table_manifest_path(root_, "t")));

  ASSERT_OK(set_table_column_types(Table(root_, "t", fs_),
                                   {{"price", {ColumnType::Int, std::nullopt}}, {"Emb", {ColumnType::Vector, 3}}}));
  // "Price" matches the stored "price" ignoring case; the type is replaced in place and the stored
  // spelling kept.
  ASSERT_OK(set_column_type(Table(root_, "t", fs_), "Price", {ColumnType::Float, std::nullopt}));
  // A new name from set_column_type is stored lowercased and appended, while
  // set_table_column_types kept "Emb" as given.
  ASSERT_OK(set_column_type(Table(root_, "t", fs_), "NewCol", {ColumnType::Date, std::nullopt}));
  const std::vector<TypedColumn> expected = {{"price", {ColumnType::Float, std::nullopt}},
                                             {"Emb", {ColumnType::Vector, 3}},
                                             {"newcol", {ColumnType::Date, std::nullopt}}};
  EXPECT_EQ(read_column_types(Table(root_, "t", fs_)), expected);
  // A missing or unparseable manifest reads as no typed columns rather than as an error.
  EXPECT_TRUE(read_column_types(Table(root_, "missing", fs_)).empty());
  write_text(table_manifest_path(root_, "broken"), "{");
  EXPECT_TRUE(read_column_types(Table(root_, "broken", fs_)).empty());

  // Declaring a reserved name is refused and changes nothing.
  EXPECT_ERROR_TEXT(set_column_type(Table(root_, "t", fs_), "ID", {ColumnType::Int, std::nullopt}),
                    "typed column name `id` is reserved");
  EXPECT_EQ(read_column_types(Table(root_, "t", fs_)), expected);
}

TEST_F(TableSettingsTest, SegmentWorkersAreStoredAndReadWithinOneToThirtyTwo) {
  // A count of 0 is refused as InvalidArgument even under a root that does not exist, so the range
  // check comes before any lookup.
  EXPECT_ERROR_KIND(store_segment_workers(Table(root_ + "/nowhere", "t", fs_), 0), core::StatusKind::InvalidArgument,
                    "segment_workers must be >= 1");
  // A table without a manifest is NotFound, and no table directory is created. Reading it falls
  // back to the clamped available parallelism.
  EXPECT_ERROR_KIND(store_segment_workers(Table(root_, "t", fs_), 2), core::StatusKind::NotFound, "table t not found");
  EXPECT_FALSE(fs::exists(table_dir(root_, "t")));
  EXPECT_EQ(manifest_segment_workers(Table(root_, "t", fs_)).value_or(0), core::available_parallelism_clamped());

  ASSERT_OK(ensure_table_manifest(Table(root_, "t", fs_)));
  ASSERT_OK(store_segment_workers(Table(root_, "t", fs_), 2));
  EXPECT_EQ(manifest().segment_workers, 2u);
  EXPECT_EQ(manifest_segment_workers(Table(root_, "t", fs_)).value_or(0), 2u);
  // Storing 64 saves 32, the upper end of the 1 to 32 range.
  ASSERT_OK(store_segment_workers(Table(root_, "t", fs_), 64));
  EXPECT_EQ(manifest().segment_workers, 32u);

  struct Case {
    uint32_t stored, read;
  };
  // Reading clamps values that were written past the setter: a stored 0 reads as 1 and a stored 64
  // reads as 32.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{64, 32}}) {
    storage::TableManifestFile m = manifest();
    m.segment_workers = c.stored;
    ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, "t")));
    EXPECT_EQ(manifest_segment_workers(Table(root_, "t", fs_)).value_or(0), c.read) << c.stored;
  }
  write_text(table_manifest_path(root_, "t"), "not json");
  // Unlike read_column_types, an unreadable manifest is an error here.
  EXPECT_TRUE(manifest_segment_workers(Table(root_, "t", fs_)).is_error());
}

// The partition count is the listed segment count raised to at least 4: 2 segments give 4, 6 give
// 6, and a table with no manifest gives 4.
TEST_F(TableSettingsTest, PartitionCountIsTheSegmentCountAtLeastFour) {
  EXPECT_EQ(manifest_partition_count(Table(root_, "none", fs_)).value_or(0), 4u);
  struct Case {
    uint32_t segments, partitions;
  };
  for (const Case& c : {Case{0, 4}, Case{2, 4}, Case{4, 4}, Case{6, 6}, Case{9, 9}}) {
    write_manifest_with_segments("t" + std::to_string(c.segments), c.segments);
    EXPECT_EQ(manifest_partition_count(Table(root_, "t" + std::to_string(c.segments), fs_)).value_or(0), c.partitions);
  }
  write_text(table_manifest_path(root_, "bad"), "[");
  // A manifest that does not parse as expected is an error, not the default of 4.
  EXPECT_TRUE(manifest_partition_count(Table(root_, "bad", fs_)).is_error());
}

TEST_F(TableSettingsTest, SegmentOnlyModeAndTypeRewrite) {
  // A table with no manifest at all reports not segment-only.
  ASSERT_OK_AND_ASSIGN(bool before, table_is_segment_only(Table(root_, "t", fs_)));
  EXPECT_FALSE(before);
  ASSERT_OK(mark_table_segment_only(Table(root_, "t", fs_)));
  ASSERT_OK_AND_ASSIGN(bool after, table_is_segment_only(Table(root_, "t", fs_)));
  EXPECT_TRUE(after);

  // A base-schema segment needs a rewrite once typed columns are declared;
  // a missing file is skipped.
  storage::TableManifestFile m = manifest();
  // seg_00001 is listed but never written; the rewrite check skips it, so only seg_00002 decides
  // the answers below.
  storage::register_segment_file(m, "seg_00001.parquet");
  storage::register_segment_file(m, "seg_00002.parquet");
  ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, "t")));
  ASSERT_OK(storage::write_segment_file(segment_file_path(root_, "t", "seg_00002.parquet"),
                                        {storage::SegmentDocument{1, "x", {{"year", "2020"}}, std::nullopt}},
                                        std::nullopt, {}));
  // With no declared column types, a segment written without types needs no rewrite.
  ASSERT_OK_AND_ASSIGN(bool untyped, segments_need_type_rewrite(Table(root_, "t", fs_)));
  EXPECT_FALSE(untyped);
  ASSERT_OK(set_column_type(Table(root_, "t", fs_), "year", {ColumnType::Int, std::nullopt}));
  ASSERT_OK_AND_ASSIGN(bool typed, segments_need_type_rewrite(Table(root_, "t", fs_)));
  EXPECT_TRUE(typed);
  // Rewriting the segment with year typed as int matches the declarations, so the need goes away.
  ASSERT_OK(storage::write_segment_file(segment_file_path(root_, "t", "seg_00002.parquet"),
                                        {storage::SegmentDocument{1, "x", {{"year", "2020"}}, std::nullopt}},
                                        std::nullopt, {{"year", {ColumnType::Int, std::nullopt}}}));
  ASSERT_OK_AND_ASSIGN(bool rewritten, segments_need_type_rewrite(Table(root_, "t", fs_)));
  EXPECT_FALSE(rewritten);

  // A typed segment needs a rewrite again when a declared type changes or a
  // new column is declared.
  ASSERT_OK(set_column_type(Table(root_, "t", fs_), "year", {ColumnType::Float, std::nullopt}));
  // Changing a declared type makes the typed segment stale again.
  ASSERT_OK_AND_ASSIGN(bool retyped, segments_need_type_rewrite(Table(root_, "t", fs_)));
  EXPECT_TRUE(retyped);
  ASSERT_OK(set_column_type(Table(root_, "t", fs_), "year", {ColumnType::Int, std::nullopt}));
  // With year back to int, the newly declared lang is absent from the segment, which still forces
  // a rewrite.
  ASSERT_OK(set_column_type(Table(root_, "t", fs_), "lang", {ColumnType::Text, std::nullopt}));
  ASSERT_OK_AND_ASSIGN(bool widened, segments_need_type_rewrite(Table(root_, "t", fs_)));
  EXPECT_TRUE(widened);
}

TEST_F(TableSettingsTest, IndexKindsFollowTheFilesOnDisk) {
  ASSERT_OK_AND_ASSIGN(auto none, list_index_kinds_on_disk(Table(root_, "t", fs_)));
  EXPECT_TRUE(none.empty());
  storage::TableManifestFile m;
  storage::register_segment_file(m, "seg_00001.parquet");
  ASSERT_OK(storage::save_table_manifest(m, table_manifest_path(root_, "t")));
  // Each file only has to exist; the content "x" is never parsed.
  for (const std::string& path :
       {table_bm25_path(root_, "t"), table_sparse_path(root_, "t"), table_vectors_path(root_, "t"),
        table_hnsw_path(root_, "t"), table_diskann_path(root_, "t"),
        segment_bm25_path(root_, "t", "seg_00001.parquet"), segment_vectors_path(root_, "t", "seg_00001.parquet"),
        partition_graph_path(root_, "t", 0)}) {
    write_text(path, "x");
  }
  ASSERT_OK_AND_ASSIGN(auto all, list_index_kinds_on_disk(Table(root_, "t", fs_)));
  // Kinds come back in sorted order. The partition graph file is reported as segment_hnsw, and
  // segment side files count for segments the manifest lists.
  EXPECT_EQ(all, (std::vector<std::string>{"bm25", "diskann", "hnsw", "segment_bm25", "segment_hnsw",
                                           "segment_vectors", "sparse", "vectors"}));

  // Side files of a segment the manifest does not list do not count; a
  // file that merely looks like a shard does not either.
  fs::remove(segment_bm25_path(root_, "t", "seg_00001.parquet"));
  // seg_00009 is not in the manifest, so its BM25 file adds nothing and segment_bm25 disappears.
  write_text(segment_bm25_path(root_, "t", "seg_00009.parquet"), "x");
  fs::remove(partition_graph_path(root_, "t", 0));
  // Removing the partition graph drops segment_hnsw, and a shard-like file name does not bring it
  // back.
  write_text(table_indexes_dir(root_, "t") + "/shard_x.hnsw.bin", "x");
  ASSERT_OK_AND_ASSIGN(auto some, list_index_kinds_on_disk(Table(root_, "t", fs_)));
  EXPECT_EQ(some, (std::vector<std::string>{"bm25", "diskann", "hnsw", "segment_vectors", "sparse", "vectors"}));
}

// The table list holds table directories with a regular "manifest.json"
// under an acceptable name, and the views; nothing else counts.
TEST_F(TableSettingsTest, TableListAndDrop) {
  // Each entry below is a near miss that must not be listed: a plain file, a directory without a
  // manifest, a manifest that is a directory, a hidden name, and a symlinked table.
  write_text(root_ + "/plain_file", "x");
  fs::create_directories(root_ + "/no_manifest/segments");
  ASSERT_OK(ensure_table_manifest(Table(root_, "docs", fs_)));
  ASSERT_OK(ensure_table_manifest(Table(root_, "both", fs_)));
  fs::create_directories(root_ + "/dir_manifest/manifest.json");
  fs::create_directories(root_ + "/.hidden");
  write_text(root_ + "/.hidden/manifest.json", "{}");
  fs::create_symlink(table_dir(root_, "docs"), root_ + "/linked");
  // "both" is both a table and a view. "not_a_view" has no data.json, and "view_link" is a
  // symlink, so neither is listed.
  write_text(view_dir(root_, "both") + "/data.json", "{}");
  write_text(view_dir(root_, "view1") + "/data.json", "{}");
  fs::create_directories(view_dir(root_, "not_a_view"));
  fs::create_directory_symlink(view_dir(root_, "view1"), view_dir(root_, "view_link"));

  ASSERT_OK_AND_ASSIGN(auto names, list_table_directories(root_, fs_));
  // The names are sorted, and "both" appears once although it is both a table and a view.
  EXPECT_EQ(names, (std::vector<std::string>{"both", "docs", "view1"}));
  ASSERT_OK_AND_ASSIGN(auto missing_root, list_table_directories(root_ + "/missing", fs_));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(missing_root.empty());

  // A name that is a view and a table: only the view goes.
  ASSERT_OK(drop_table_files(root_, "both", fs_));
  EXPECT_FALSE(fs::exists(view_dir(root_, "both")));
  EXPECT_TRUE(fs::exists(table_manifest_path(root_, "both")));
  ASSERT_OK(drop_table_files(root_, "both", fs_));
  EXPECT_FALSE(fs::exists(table_dir(root_, "both")));
  // A directory without a manifest is not a table and stays; a missing
  // name is no error.
  ASSERT_OK(drop_table_files(root_, "no_manifest", fs_));
  EXPECT_TRUE(fs::exists(root_ + "/no_manifest/segments"));
  ASSERT_OK(drop_table_files(root_, "never", fs_));
  // The name is validated before anything on disk is touched, so a name with a separator cannot
  // reach outside the root.
  EXPECT_ERROR_TEXT(drop_table_files(root_, "../x", fs_), "invalid table name `../x`: holds a path separator");
}

TEST(DdlTexts, DescribeShowCreateAndAlterReplies) {
  const std::vector<TypedColumn> columns = {{"year", {ColumnType::Int, std::nullopt}},
                                            {"emb", {ColumnType::Vector, 768}}};
  // The segments and segment_workers lines are left out when nullopt, while an absent vector_dim
  // and an empty index list print "none". The column_types section appears only when columns
  // exist, with each column indented two spaces.
  EXPECT_EQ(render_describe_text("docs", 3, 4, 4, 2, {"bm25", "hnsw"}, {{"year", {ColumnType::Int, std::nullopt}}}),
            "table: docs\nrows: 3\nvector_dim: 4\nsegments: 4\nsegment_workers: 2\nindexes: bm25, hnsw\n"
            "column_types:\n  year int");
  EXPECT_EQ(render_describe_text("t", 0, std::nullopt, std::nullopt, std::nullopt, {}, {}),
            "table: t\nrows: 0\nvector_dim: none\nindexes: none");
  EXPECT_EQ(render_describe_text("t", 1, std::nullopt, 6, std::nullopt, {}, columns),
            "table: t\nrows: 1\nvector_dim: none\nsegments: 6\nindexes: none\ncolumn_types:\n  year int\n"
            "  emb vector(768)");

  // Columns go in parentheses, comma separated, in the order given; with no columns the
  // parentheses are left out.
  EXPECT_EQ(render_create_table_text("docs", columns, "HYBRID"),
            "CREATE TABLE docs (year int, emb vector(768)) USING HYBRID");
  EXPECT_EQ(render_create_table_text("docs", {}, "HYBRID"), "CREATE TABLE docs USING HYBRID");

  const ColumnTypeSpec year{ColumnType::Int, std::nullopt};
  // The reply keeps the column's spelling as passed. The flag adds the COMPACT hint, and a
  // compaction message, when given, replaces the hint after "; ".
  EXPECT_EQ(render_alter_column_reply("docs", "Year", year, false, std::nullopt), "ok: set column Year type int on docs");
  EXPECT_EQ(render_alter_column_reply("docs", "Year", year, true, std::nullopt),
            "ok: set column Year type int on docs (run COMPACT TABLE docs FULL to rewrite segments)");
  EXPECT_EQ(render_alter_column_reply("docs", "Year", year, true, std::string("compacted 3 -> 1 segments")),
            "ok: set column Year type int on docs; compacted 3 -> 1 segments");
}

}  // namespace
}  // namespace quivra::db
