// The table manifest: exact text, strict loading with its error texts,
// migration, normalised saving and the editing operations.
#include "storage/table_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/env.h"

namespace quivra::storage {
namespace {

namespace fs = std::filesystem;
using core::ColumnType;

using quivra::test_util::read_text;

using quivra::test_util::write_text;

// Each test gets its own temporary directory as dir_, and all paths below are for a table named
// "docs" inside it.
class ManifestTest : public test_util::TempDirTest {
 protected:
  std::string manifest_path() const { return table_manifest_path(dir_, "docs"); }
  std::string segment_path(const std::string& name) const {
    return (fs::path(table_segments_dir(dir_, "docs")) / name).string();
  }
};

// The exact text of a default manifest uses two-space indentation, null for an unset worker count
// and compression, and schema_version 1. It has no high-water keys.
constexpr const char* kNewManifestText = R"({
  "schema_version": 1,
  "segments": [],
  "segment_workers": null,
  "compression": null,
  "index_mode": "merged",
  "segment_id_ranges": [],
  "query_mode": "segment_fanout",
  "segment_meta": [],
  "column_types": []
})";

TEST(ManifestPaths, Joins) {
  EXPECT_EQ(table_manifest_path("/db", "t"), "/db/t/manifest.json");
  // A trailing slash on the root yields the same path as without it.
  EXPECT_EQ(table_manifest_path("/db/", "t"), "/db/t/manifest.json");
  EXPECT_EQ(table_segments_dir("rel", "t"), "rel/t/segments");
}

// Saving the default manifest must produce kNewManifestText byte for byte and must load back equal
// to what was saved.
TEST_F(ManifestTest, NewManifestTextAndRoundTrip) {
  const TableManifestFile manifest;
  ASSERT_OK(save_table_manifest(manifest, manifest_path()));  // the table directory is created
  EXPECT_EQ(read_text(manifest_path()), kNewManifestText);
  // Neither of the two likely temporary names next to the manifest may remain after a save.
  EXPECT_FALSE(fs::exists(manifest_path() + ".tmp"));
  EXPECT_FALSE(fs::exists(fs::path(manifest_path()).replace_extension("json.tmp")));
  ASSERT_OK_AND_ASSIGN(auto loaded, load_table_manifest(manifest_path()));
  EXPECT_EQ(loaded, manifest);
}

// Setting column types raises the saved schema_version to 4. The segments list and
// segment_id_ranges come from the upserted metadata. The high-water marks come from the largest
// max_id (150) and the largest segment number in the names (seg_00002 → 2).
TEST_F(ManifestTest, FullManifestText) {
  TableManifestFile m;
  m.segment_workers = 4;
  m.compression = core::CompressionConfig{true, 65536};
  m.index_mode = SegmentIndexMode::SegmentOnly;
  m.query_mode = QueryMode::Routed;
  // SegmentMeta fields in order, as the saved text shows: file, min_id, max_id, tier, generation,
  // created_at, byte_size, row_count, deleted_count.
  upsert_segment(m, SegmentMeta{"seg_00001.parquet", 1, 100, 0, 1, 1700000000, 4096, 100, 2});
  upsert_segment(m, SegmentMeta{"seg_00002.parquet", 101, 150, 1, 2, 1700000100, 8192, 50, 0});
  // The column name holding a quote must come out escaped as "na\"me", and the vector type is
  // written as "vector:3".
  ASSERT_OK(set_column_types(m, {{"price", {ColumnType::Int, std::nullopt}},
                                 {"emb", {ColumnType::Vector, 3}},
                                 {"na\"me", {ColumnType::Text, std::nullopt}}}));
  ASSERT_OK(save_table_manifest(m, manifest_path()));
  EXPECT_EQ(read_text(manifest_path()), R"({
  "schema_version": 4,
  "segments": [
    "seg_00001.parquet",
    "seg_00002.parquet"
  ],
  "segment_workers": 4,
  "compression": {
    "enabled": true,
    "block_size": 65536
  },
  "index_mode": "segment_only",
  "segment_id_ranges": [
    {
      "file": "seg_00001.parquet",
      "min_id": 1,
      "max_id": 100
    },
    {
      "file": "seg_00002.parquet",
      "min_id": 101,
      "max_id": 150
    }
  ],
  "query_mode": "routed",
  "segment_meta": [
    {
      "file": "seg_00001.parquet",
      "min_id": 1,
      "max_id": 100,
      "tier": 0,
      "generation": 1,
      "created_at": 1700000000,
      "byte_size": 4096,
      "row_count": 100,
      "deleted_count": 2
    },
    {
      "file": "seg_00002.parquet",
      "min_id": 101,
      "max_id": 150,
      "tier": 1,
      "generation": 2,
      "created_at": 1700000100,
      "byte_size": 8192,
      "row_count": 50,
      "deleted_count": 0
    }
  ],
  "column_types": [
    [
      "price",
      "int"
    ],
    [
      "emb",
      "vector:3"
    ],
    [
      "na\"me",
      "text"
    ]
  ],
  "high_water_doc_id": 150,
  "high_water_segment": 2
})");
  ASSERT_OK_AND_ASSIGN(auto loaded, load_table_manifest(manifest_path()));
  // The loaded manifest equals the normalised copy, not m itself, because saving writes the
  // normalised form (for example, schema_version 4 and the high-water marks).
  EXPECT_EQ(loaded, normalized_for_save(m));
  EXPECT_EQ(loaded.schema_version, 4u);
}

// A reader of a manifest this process just wrote takes the manifest it was
// written from instead of parsing the text again, and gets what the parse
// gives; any other text is parsed.
TEST_F(ManifestTest, AManifestJustWrittenIsReadAsItsParseWithoutOne) {
  TableManifestFile m;
  m.segment_workers = 2;
  m.compression = core::CompressionConfig{false, 0};
  upsert_segment(m, SegmentMeta{"seg_00004.parquet", 7, 9, 2, 5, 1700000200, 123, 3, 1});
  upsert_segment(m, SegmentMeta{"seg_00001.parquet", 0, 6, 0, 1, 1700000000, 99, 7, 0});
  std::vector<TypedColumn> columns;
  // Each non-vector type gets a column whose name has a non-ASCII character and a quote, so
  // escaping is exercised for every type name.
  for (ColumnType type : {ColumnType::Text, ColumnType::Int, ColumnType::Float, ColumnType::Bool, ColumnType::Date,
                          ColumnType::Timestamp, ColumnType::Json, ColumnType::Uuid}) {
    columns.push_back({"c\u00e9 \"" + std::string(core::column_type_name(type)), {type, std::nullopt}});
  }
  columns.push_back({"V\n", {ColumnType::Vector, 384}});
  ASSERT_OK(set_column_types(m, columns));
  ASSERT_OK(save_table_manifest(m, manifest_path()));
  const std::string text = read_text(manifest_path());

  // table_manifest_text_parses counts real text parses. Both loading the file and parsing its
  // exact text leave it unchanged here.
  const uint64_t parses = table_manifest_text_parses();
  ASSERT_OK_AND_ASSIGN(auto loaded, load_table_manifest(manifest_path()));
  ASSERT_OK_AND_ASSIGN(auto read, parse_table_manifest(text));
  EXPECT_EQ(table_manifest_text_parses(), parses);
  // parse_table_manifest_text parses every time and adds one to the counter. Together with the
  // spaced text below, that makes the two counted parses.
  ASSERT_OK_AND_ASSIGN(auto parsed, parse_table_manifest_text(text));
  EXPECT_EQ(parsed, normalized_for_save(m));
  EXPECT_EQ(loaded, parsed);
  EXPECT_EQ(read, parsed);

  // The same manifest in another text is parsed.
  ASSERT_OK_AND_ASSIGN(auto spaced, parse_table_manifest(text + "\n"));
  EXPECT_EQ(table_manifest_text_parses(), parses + 2);
  EXPECT_EQ(spaced, parsed);
  // A text only like one written is parsed, and its own errors stand.
  std::string edited = text;
  // The replaced span is exactly the 20 bytes of "\"segment_workers\": 2". Its value becomes "-",
  // which must fail to parse.
  edited.replace(edited.find("\"segment_workers\": 2"), 20, "\"segment_workers\": -");
  EXPECT_TRUE(parse_table_manifest(edited).is_error());

  // A column held otherwise than it reads back (a length on a number
  // column, a name that is no UTF-8) is read as another process reads it.
  for (const TypedColumn& odd :
       {TypedColumn{"n", {ColumnType::Int, 5}}, TypedColumn{"\xff", {ColumnType::Text, std::nullopt}}}) {
    TableManifestFile held;
    held.column_types = {odd};
    ASSERT_OK(save_table_manifest(held, manifest_path()));
    const std::string odd_text = read_text(manifest_path());
    const uint64_t before = table_manifest_text_parses();
    const auto loaded_odd = load_table_manifest(manifest_path());
    // Loading such a file counts one parse, so the load reads the text rather than reusing the
    // manifest it was saved from.
    EXPECT_EQ(table_manifest_text_parses(), before + 1);
    const auto parsed_odd = parse_table_manifest_text(odd_text);
    // The load may succeed or fail, but it must agree with a fresh parse of the same text. When
    // both succeed, the results must be equal.
    ASSERT_EQ(loaded_odd.is_ok(), parsed_odd.is_ok());
    if (parsed_odd.is_ok()) {
      EXPECT_EQ(*loaded_odd, *parsed_odd);
    }
  }
}

// The high-water marks outlive the segments that set them: removing every
// segment and saving keeps them, a lower value never replaces a higher one,
// and the next free segment number follows the larger of mark and names.
TEST_F(ManifestTest, HighWaterMarksAreNeverLowered) {
  TableManifestFile m;
  // This segment holds ids 40 to 59, so high_water_doc_id becomes 59 and high_water_segment
  // becomes 7 from the name seg_00007.
  upsert_segment(m, SegmentMeta{"seg_00007.parquet", 40, 59, 0, 1, 0, 10, 20, 0});
  // A segment with min_id and max_id both 0 adds nothing above the marks set by seg_00007.
  upsert_segment(m, SegmentMeta{"seg_00003.parquet", 0, 0, 0, 2, 0, 10, 0, 0});  // no rows recorded
  ASSERT_OK(save_table_manifest(m, manifest_path()));
  ASSERT_OK_AND_ASSIGN(auto loaded, load_table_manifest(manifest_path()));
  EXPECT_EQ(loaded.high_water_doc_id, 59u);
  EXPECT_EQ(loaded.high_water_segment, 7u);
  // The next free segment number is 7 + 1 = 8.
  EXPECT_EQ(next_free_segment_number(loaded), 8u);

  remove_segment(loaded, "seg_00007.parquet");
  remove_segment(loaded, "seg_00003.parquet");
  ASSERT_OK(save_table_manifest(loaded, manifest_path()));
  ASSERT_OK_AND_ASSIGN(auto emptied, load_table_manifest(manifest_path()));
  EXPECT_TRUE(emptied.segments.empty());
  EXPECT_EQ(emptied.high_water_doc_id, 59u);
  EXPECT_EQ(emptied.high_water_segment, 7u);
  EXPECT_EQ(next_free_segment_number(emptied), 8u);

  // seg_00002 with max_id 9 is below both marks, so saving it leaves them at 59 and 7.
  upsert_segment(emptied, SegmentMeta{"seg_00002.parquet", 5, 9, 0, 3, 0, 10, 5, 0});
  ASSERT_OK(save_table_manifest(emptied, manifest_path()));
  ASSERT_OK_AND_ASSIGN(auto lowered, load_table_manifest(manifest_path()));
  EXPECT_EQ(lowered.high_water_doc_id, 59u);
  EXPECT_EQ(lowered.high_water_segment, 7u);

  TableManifestFile full;
  full.high_water_segment = UINT32_MAX;
  // When the mark is already UINT32_MAX, there is no next number and the result is nullopt. An
  // empty manifest starts at 1.
  EXPECT_EQ(next_free_segment_number(full), std::nullopt);
  EXPECT_EQ(next_free_segment_number(TableManifestFile{}), 1u);
}

TEST(ManifestParse, DefaultsUnknownKeysAndAlternativeForms) {
  // Only schema_version and segments are required, and surrounding whitespace is accepted. The
  // rest take their defaults.
  ASSERT_OK_AND_ASSIGN(auto minimal,
                       parse_table_manifest(" \n\t{\"schema_version\":1,\"segments\":[]}\r\n "));
  EXPECT_EQ(minimal, TableManifestFile{});

  // An unknown key may repeat ("zz" appears twice) and is ignored. Unknown keys inside records,
  // such as "extra" and "level", are ignored too. index_mode may be written as an object keyed by
  // the variant.
  ASSERT_OK_AND_ASSIGN(auto m, parse_table_manifest(R"({"zz":{"a":[1,{"b":null}]},"zz":3,"schema_version":3,
      "segments":["seg_00001.parquet"],"segment_workers":null,
      "segment_meta":[{"file":"seg_00001.parquet","extra":[1,2],"min_id":1,"max_id":9}],
      "compression":{"level":3,"enabled":true,"block_size":7},
      "index_mode":{"segment_only":null},"query_mode":"routed",
      "column_types":[["Price","FLOAT"],["v","vector:3"],["b","blob"]]})"));
  EXPECT_EQ(m.schema_version, 3u);
  EXPECT_EQ(m.segments, std::vector<std::string>{"seg_00001.parquet"});
  EXPECT_FALSE(m.segment_workers.has_value());
  // Fields absent from a metadata record take their defaults, so only file, min_id and max_id are
  // set.
  EXPECT_EQ(m.segment_meta, (std::vector<SegmentMeta>{SegmentMeta{"seg_00001.parquet", 1, 9}}));
  EXPECT_EQ(m.compression, (core::CompressionConfig{true, 7}));
  EXPECT_EQ(m.index_mode, SegmentIndexMode::SegmentOnly);
  EXPECT_EQ(m.query_mode, QueryMode::Routed);
  // Type names match without regard to case ("FLOAT" → Float), and an unknown name such as "blob"
  // reads as Text.
  EXPECT_EQ(m.column_types, (std::vector<TypedColumn>{{"Price", {ColumnType::Float, std::nullopt}},
                                                      {"v", {ColumnType::Vector, 3}},
                                                      {"b", {ColumnType::Text, std::nullopt}}}));
  // Unknown keys are gone, the type texts normalised, in the saved text.
  const std::string text = table_manifest_text(normalized_for_save(m));
  EXPECT_EQ(text.find("zz"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"float\""), std::string::npos);
  EXPECT_NE(text.find("\"vector:3\""), std::string::npos);

  // Records given as arrays of their values in key order.
  ASSERT_OK_AND_ASSIGN(auto arrays, parse_table_manifest(
                                        R"([2, ["seg_00001.parquet"], 8, null, "merged",
                                            [["seg_00001.parquet", 5, 6]], "segment_fanout",
                                            [["seg_00001.parquet", 5, 6, 1]]])"));
  EXPECT_EQ(arrays.schema_version, 2u);
  EXPECT_EQ(arrays.segment_workers, 8u);
  EXPECT_EQ(arrays.segment_id_ranges, (std::vector<SegmentIdRange>{{"seg_00001.parquet", 5, 6}}));
  // The fourth element of a positional SegmentMeta is tier, so [file, 5, 6, 1] gives tier 1.
  EXPECT_EQ(arrays.segment_meta, (std::vector<SegmentMeta>{SegmentMeta{"seg_00001.parquet", 5, 6, 1}}));
}

TEST(ManifestParse, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Column numbers count bytes from 1 on the line. For "index_mode":"Merged", 34 bytes of head
  // plus 13 for the key and colon plus 8 for the quoted value reach 55, the closing quote of the
  // rejected string.
  const std::string head = R"({"schema_version":1,"segments":[],)";  // 34 bytes
  // Range and sign errors ("-1", 2^32, tier 256) are reported as invalid value, while floats,
  // strings and booleans are reported as invalid type. 1e2 is shown as `100.0`.
  const std::vector<Case> cases = {
      {R"({"schema_version":1})", "missing field `segments` at line 1 column 19"},
      {head + R"("index_mode":"Merged"})",
       "unknown variant `Merged`, expected `merged` or `segment_only` at line 1 column 55"},
      {head + R"("query_mode":"x"})",
       "unknown variant `x`, expected `segment_fanout` or `routed` at line 1 column 50"},
      {head + R"("index_mode":null})", "expected value at line 1 column 48"},
      {head + R"("index_mode":7})", "expected value at line 1 column 48"},
      {head + R"("segment_meta":null})", "invalid type: null, expected a sequence at line 1 column 53"},
      {R"({"schema_version":1,"segments":null})",
       "invalid type: null, expected a sequence at line 1 column 35"},
      {R"({"schema_version":-1,"segments":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":4294967296,"segments":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schema_version":1.5,"segments":[]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"schema_version":1e2,"segments":[]})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 21"},
      {R"({"schema_version":"1","segments":[]})",
       "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {R"({"schema_version":1,"schema_version":2,"segments":[]})",
       "duplicate field `schema_version` at line 1 column 36"},
      {head + R"("column_types":[["a","int","x"]]})", "trailing characters at line 1 column 62"},
      {head + R"("column_types":[["a"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 55"},
      {head + R"("column_types":["a"]})",
       "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 53"},
      {head + R"("column_types":[["a",5]]})",
       "invalid type: integer `5`, expected a string at line 1 column 56"},
      {head + R"("segment_meta":[{"min_id":1,"max_id":2}]})", "missing field `file` at line 1 column 72"},
      {head + R"("segment_meta":[{"file":"seg_1.parquet","min_id":1,"max_id":2,"tier":256}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 106"},
      {head + R"("segment_meta":[true]})",
       "invalid type: boolean `true`, expected struct SegmentMeta at line 1 column 54"},
      {head + R"("segment_id_ranges":[{}]})", "missing field `file` at line 1 column 56"},
      {head + R"("compression":{"enabled":true}})", "missing field `block_size` at line 1 column 63"},
      {head + R"("compression":{"enabled":1,"block_size":2}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 60"},
      {R"({"schema_version":1,"segments":["../x"]})",
       "invalid value: string \"../x\", expected a segment file name at line 1 column 38"},
      {head + R"("segment_id_ranges":[{"file":"/etc/passwd","min_id":1,"max_id":2}]})",
       "invalid value: string \"/etc/passwd\", expected a segment file name at line 1 column 76"},
      {R"([1])", "invalid length 1, expected struct TableManifestFile with 11 elements at line 1 column 3"},
      {R"("x")", "invalid type: string \"x\", expected struct TableManifestFile at line 1 column 3"},
      {R"({"schema_version":1,"segments":[]} {})", "trailing characters at line 1 column 36"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Each text's error must match exactly, including the line and column position.
  for (const Case& c : cases) {
    EXPECT_ERROR_TEXT(parse_table_manifest(c.text), c.error);
  }
  // 200 nested arrays under an unknown key must still be rejected, even though unknown keys are
  // otherwise ignored.
  const std::string deep = head + "\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const auto st = parse_table_manifest(deep);
  ASSERT_TRUE(st.is_error());
  // The rfind(…, 0) == 0 check tests for a prefix, so only the start of the message is fixed.
  EXPECT_EQ(st.message().rfind("recursion limit exceeded", 0), 0u) << st.message();
}

// A schema-1 manifest without segment_meta gets a metadata record for each listed segment, in list
// order, when loaded.
TEST_F(ManifestTest, LegacyManifestIsMigratedOnLoad) {
  write_text(manifest_path(), R"({"schema_version":1,
    "segments":["seg_00001.parquet","seg_00002.parquet"],
    "segment_id_ranges":[{"file":"seg_00001.parquet","min_id":1,"max_id":50}]})");
  // seg_00001's file on disk is 1234 bytes, which becomes its byte_size. seg_00002 has no file and
  // gets 0.
  write_text(segment_path("seg_00001.parquet"), std::string(1234, 'x'));
  ASSERT_OK_AND_ASSIGN(auto m, load_table_manifest(manifest_path()));
  ASSERT_EQ(m.segment_meta.size(), 2u);
  const uint64_t now = core::unix_time_secs().value();
  // created_at is the load time, allowing up to 5 seconds between the load and this check.
  EXPECT_LE(now - m.segment_meta[0].created_at, 5u);
  EXPECT_EQ(m.segment_meta[0],
            (SegmentMeta{"seg_00001.parquet", 1, 50, 0, 0, m.segment_meta[0].created_at, 1234, 0, 0}));
  // seg_00002 has no id range, so its ids are 0 and 0. It shares seg_00001's created_at, so both
  // records carry one timestamp.
  EXPECT_EQ(m.segment_meta[1],
            (SegmentMeta{"seg_00002.parquet", 0, 0, 0, 0, m.segment_meta[0].created_at, 0, 0, 0}));
  // All migrated generations are 0, so the next generation is 1.
  EXPECT_EQ(next_generation(m), 1u);
  // Nothing was written back.
  EXPECT_EQ(read_text(manifest_path()).find("segment_meta"), std::string::npos);

  ASSERT_OK(save_table_manifest(m, manifest_path()));
  ASSERT_OK_AND_ASSIGN(auto saved, load_table_manifest(manifest_path()));
  // Saving metadata without column types writes schema_version 2. It also writes an id range for
  // every segment, including the 0–0 range of seg_00002.
  EXPECT_EQ(saved.schema_version, 2u);
  EXPECT_EQ(saved.segment_meta, m.segment_meta);
  EXPECT_EQ(saved.segment_id_ranges,
            (std::vector<SegmentIdRange>{{"seg_00001.parquet", 1, 50}, {"seg_00002.parquet", 0, 0}}));
}

TEST_F(ManifestTest, EveryListedSegmentKeepsItsMetadata) {
  // seg_00002 is listed but has no metadata: it gets some, in list order.
  write_text(manifest_path(), R"({"schema_version":2,
    "segments":["seg_00001.parquet","seg_00002.parquet","seg_00003.parquet"],
    "segment_meta":[{"file":"seg_00003.parquet","min_id":7,"max_id":8,"generation":3},
                    {"file":"seg_00001.parquet","min_id":1,"max_id":2,"generation":1},
                    {"file":"seg_00009.parquet","min_id":9,"max_id":9,"generation":9}]})");
  ASSERT_OK_AND_ASSIGN(auto m, load_table_manifest(manifest_path()));
  std::vector<std::string> files;
  for (const auto& meta : m.segment_meta) files.push_back(meta.file);
  // Listed segments come first in list order, with seg_00002 given a new record. Metadata for the
  // unlisted seg_00009 is kept after them.
  EXPECT_EQ(files, (std::vector<std::string>{"seg_00001.parquet", "seg_00002.parquet", "seg_00003.parquet",
                                             "seg_00009.parquet"}));
  EXPECT_EQ(m.segment_meta[2].generation, 3u);
  // The saved segments list is rebuilt from the metadata order, so seg_00009 becomes listed.
  EXPECT_EQ(normalized_for_save(m).segments, files);

  // In memory, a listed name without metadata drops out of the saved copy.
  TableManifestFile in_memory;
  in_memory.segments = {"seg_00001.parquet", "seg_00002.parquet"};
  in_memory.segment_meta = {SegmentMeta{"seg_00002.parquet"}};
  // Only names that have metadata survive into the saved list, so seg_00001 is dropped here.
  EXPECT_EQ(normalized_for_save(in_memory).segments, std::vector<std::string>{"seg_00002.parquet"});
}

TEST(ManifestSave, SchemaVersionRules) {
  struct Case {
    uint32_t stored;
    bool meta;
    bool types;
    uint32_t want;
  };
  // With metadata, the saved version is 2 without types and 4 with them, whatever was stored (9 →
  // 4). Without metadata, types raise a lower version to 4 but keep a higher one (7 stays 7). With
  // neither, the stored value stays.
  const Case cases[] = {
      {4, true, false, 2}, {7, false, true, 7},  {1, false, true, 4}, {5, false, true, 5},
      {9, true, true, 4},  {3, false, false, 3}, {1, true, false, 2},
  };
  for (const Case& c : cases) {
    TableManifestFile m;
    m.schema_version = c.stored;
    if (c.meta) upsert_segment(m, SegmentMeta{"seg_00001.parquet", 1, 2});
    if (c.types) m.column_types = {{"n", {ColumnType::Int, std::nullopt}}};
    EXPECT_EQ(normalized_for_save(m).schema_version, c.want) << c.stored << c.meta << c.types;
    // Normalisation works on a copy and leaves m's stored version unchanged.
    EXPECT_EQ(m.schema_version, c.stored);
  }
}

TEST(ManifestEdit, SegmentsForIds) {
  TableManifestFile m;
  m.segments = {"seg_00001.parquet", "seg_00002.parquet", "seg_00003.parquet"};
  const std::vector<std::string> all = m.segments;
  const std::vector<uint64_t> none;
  // With no ranges at all, every listed segment is returned.
  EXPECT_EQ(segments_for_ids(m, std::vector<uint64_t>{5}), all);  // no ranges
  m.segment_id_ranges = {
      {"seg_00001.parquet", 1, 10}, {"seg_00002.parquet", 11, 20}, {"seg_00009.parquet", 50, 60}};
  EXPECT_EQ(segments_for_ids(m, none), all);
  // Ids that match no range also return every listed segment, so a lookup never narrows to
  // nothing.
  EXPECT_EQ(segments_for_ids(m, std::vector<uint64_t>{30, 40}), all);
  // Bounds are inclusive: id 20 is seg_00002's max_id.
  EXPECT_EQ(segments_for_ids(m, std::vector<uint64_t>{20}), std::vector<std::string>{"seg_00002.parquet"});
  // Results follow the first id that hits each range, without duplicates: 15 hits seg_00002 first,
  // then 3 hits seg_00001.
  EXPECT_EQ(segments_for_ids(m, std::vector<uint64_t>{15, 3, 12, 4}),
            (std::vector<std::string>{"seg_00002.parquet", "seg_00001.parquet"}));
  // Names come from the ranges, listed or not.
  EXPECT_EQ(segments_for_ids(m, std::vector<uint64_t>{55}), std::vector<std::string>{"seg_00009.parquet"});
}

TEST(ManifestEdit, RegisterUpsertRemove) {
  TableManifestFile m;
  m.segments = {"seg_00001.parquet"};
  // Registering a name already listed adds no second entry, only a metadata record holding the
  // file name.
  register_segment_file(m, "seg_00001.parquet");
  EXPECT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segment_meta, (std::vector<SegmentMeta>{SegmentMeta{"seg_00001.parquet"}}));
  const TableManifestFile once = m;
  register_segment_file(m, "seg_00001.parquet");
  EXPECT_EQ(m, once);
  register_segment_file(m, "seg_00002.parquet");
  // Registration adds no id ranges, but normalisation fills in a 0–0 range for each segment that
  // has metadata.
  EXPECT_TRUE(m.segment_id_ranges.empty());
  EXPECT_EQ(normalized_for_save(m).segment_id_ranges,
            (std::vector<SegmentIdRange>{{"seg_00001.parquet", 0, 0}, {"seg_00002.parquet", 0, 0}}));

  upsert_segment(m, SegmentMeta{"seg_00001.parquet", 5, 9, 2, 4, 100, 200, 5, 3});
  // A second upsert for the same file replaces its whole record and sets the file's id range to
  // the new min_id and max_id.
  upsert_segment(m, SegmentMeta{"seg_00001.parquet", 6, 10, 1, 5, 101, 201, 5, 0});
  EXPECT_EQ(m.segments, (std::vector<std::string>{"seg_00001.parquet", "seg_00002.parquet"}));
  EXPECT_EQ(m.segment_meta[0], (SegmentMeta{"seg_00001.parquet", 6, 10, 1, 5, 101, 201, 5, 0}));
  EXPECT_EQ(m.segment_id_ranges, (std::vector<SegmentIdRange>{{"seg_00001.parquet", 6, 10}}));

  // Setting a range also updates min_id and max_id in an existing metadata record. For an unknown
  // file, only a range is added, with no metadata or list entry.
  set_segment_id_range(m, "seg_00002.parquet", 11, 12);
  set_segment_id_range(m, "seg_00001.parquet", 1, 10);
  set_segment_id_range(m, "seg_00007.parquet", 70, 79);
  EXPECT_EQ(m.segment_id_ranges,
            (std::vector<SegmentIdRange>{
                {"seg_00001.parquet", 1, 10}, {"seg_00002.parquet", 11, 12}, {"seg_00007.parquet", 70, 79}}));
  EXPECT_EQ(m.segment_meta[0].min_id, 1u);
  EXPECT_EQ(m.segment_meta[1].max_id, 12u);
  EXPECT_EQ(m.segment_meta.size(), 2u);
  EXPECT_EQ(m.segments.size(), 2u);

  m.segments.push_back("seg_00001.parquet");  // listed twice
  // Removal drops every listing of the name, along with its metadata and its range, but keeps the
  // range of the unlisted seg_00007.
  remove_segment(m, "seg_00001.parquet");
  EXPECT_EQ(m.segments, std::vector<std::string>{"seg_00002.parquet"});
  EXPECT_EQ(m.segment_meta.size(), 1u);
  EXPECT_EQ(m.segment_id_ranges.size(), 2u);
  // Removing a name that is absent changes nothing.
  remove_segment(m, "seg_00042.parquet");
  EXPECT_EQ(m.segments.size(), 1u);
}

TEST(ManifestEdit, GenerationsTiersAndColumnTypes) {
  TableManifestFile m;
  EXPECT_EQ(next_generation(m), 1u);
  for (uint32_t g : {3u, 7u, 5u}) {
    SegmentMeta meta;
    meta.file = "seg_0000" + std::to_string(g) + ".parquet";
    meta.generation = g;
    upsert_segment(m, meta);
  }
  // The next generation is the largest generation plus one: 7 + 1 = 8.
  EXPECT_EQ(next_generation(m), 8u);
  m.segment_meta[0].generation = UINT32_MAX;
  // At UINT32_MAX the next generation stays at UINT32_MAX instead of wrapping.
  EXPECT_EQ(next_generation(m), UINT32_MAX);

  constexpr uint64_t kMiB = 1 << 20;
  // Tier boundaries fall at 4, 16 and 64 MiB, and any larger size stays tier 3.
  EXPECT_EQ(tier_for_size(0), 0);
  EXPECT_EQ(tier_for_size(4 * kMiB - 1), 0);
  EXPECT_EQ(tier_for_size(4 * kMiB), 1);
  EXPECT_EQ(tier_for_size(16 * kMiB - 1), 1);
  EXPECT_EQ(tier_for_size(16 * kMiB), 2);
  EXPECT_EQ(tier_for_size(64 * kMiB), 3);
  EXPECT_EQ(tier_for_size(UINT64_MAX), 3);

  const std::vector<TypedColumn> declared = {{"b", {ColumnType::Int, std::nullopt}},
                                             {"a", {ColumnType::Bool, std::nullopt}},
                                             {"b", {ColumnType::Float, std::nullopt}}};
  ASSERT_OK(set_column_types(m, declared));
  // Duplicate names are kept as given, in order.
  EXPECT_EQ(m.column_types, declared);
  // Reserved names match without regard to case, and a rejected list leaves the previously set
  // types untouched even when its first column was valid.
  for (const char* reserved : {"id", "Text", "METADATA_JSON", "embedding"}) {
    EXPECT_ERROR_TEXT(set_column_types(m, {{"x", {ColumnType::Int, std::nullopt}},
                                           {reserved, {ColumnType::Int, std::nullopt}}}),
                      "typed column name `" + std::string(reserved) + "` is reserved");
    EXPECT_EQ(m.column_types, declared);
  }
}

TEST_F(ManifestTest, SaveRefusesNamesThatCouldNotBeLoaded) {
  TableManifestFile m;
  register_segment_file(m, "seg_00001.parquet");
  // Registering accepts any name, so the check happens at save time.
  register_segment_file(m, "../escape.parquet");
  EXPECT_ERROR_TEXT(save_table_manifest(m, manifest_path()), "invalid segment file name `../escape.parquet`");
  // A refused save writes no manifest file.
  EXPECT_FALSE(fs::exists(manifest_path()));
  TableManifestFile ranges_only;
  ranges_only.segments = {"seg_00001.parquet"};
  // Names in segment_id_ranges are checked too, even when no metadata uses them. A name containing
  // a space is refused.
  ranges_only.segment_id_ranges = {{"seg 2", 1, 2}};
  EXPECT_ERROR_TEXT(save_table_manifest(ranges_only, manifest_path()), "invalid segment file name `seg 2`");
}

// The reader's texts are kept; one that does not parse also names the table
// (the directory holding the file) and the file.
TEST_F(ManifestTest, LoadErrorsKeepTheirTexts) {
  // A missing file reports the operating system's text without any table prefix.
  EXPECT_ERROR_TEXT(load_table_manifest(manifest_path()), "No such file or directory (os error 2)");
  write_text(manifest_path(), "{\n  \"schema_version\": 1\n}");
  // Parse errors from a load are prefixed with "table docs: " and the file path, while
  // parse_table_manifest alone gives the bare text.
  EXPECT_ERROR_TEXT(load_table_manifest(manifest_path()),
                    "table docs: " + manifest_path() + ": missing field `segments` at line 3 column 0");
  ASSERT_OK_AND_ASSIGN(const TableManifestFile parsed,
                       parse_table_manifest("{\"schema_version\": 1, \"segments\": []}"));
  EXPECT_EQ(parsed.segments, std::vector<std::string>{});
  EXPECT_ERROR_TEXT(parse_table_manifest("{\n  \"schema_version\": 1\n}").status(),
                    "missing field `segments` at line 3 column 0");
}

}  // namespace
}  // namespace quivra::storage
