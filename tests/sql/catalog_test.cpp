/*
 * Tests the SQL table catalog. DDL parsed by parse_statements is applied to a TableCatalog,
 * catalog_to_json and parse_catalog_json turn a catalog into JSON text and back, and load_catalog
 * and save_catalog keep that text in catalog.json inside a directory. Most checks compare the
 * one-line rendering that describe builds for each manifest, so a whole catalog, or an error
 * followed by the catalog it left behind, is a single string. The directory tests use a temporary
 * directory and a fault-injecting file system. They check error kinds, the refusal to overwrite an
 * unloadable file and replacement through a temporary sibling.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "common/fault_injection_fs.h"
#include "core/file_system.h"
#include "sql/catalog.h"
#include "sql/statement_parser.h"
#include "sql_test_util.h"

namespace quivra::sql {
namespace {

using core::ColumnKind;
using core::ColumnType;
using core::IndexMode;
using core::TableCatalog;
using core::TableManifest;
using testing::Case;

// Renders one manifest as a line: name, index mode, dimension or '-', the sparse and graph flags
// only when set, compression as on/off with its block size, then the segment numbers and each
// column as name:kind:type.
std::string describe(const TableManifest& m) {
  std::string out = m.name + " " + std::string(core::index_mode_name(m.index_mode));
  out += " dim=" + (m.vector_dim ? std::to_string(*m.vector_dim) : std::string("-"));
  if (m.sparse_enabled) out += " sparse";
  if (m.graph_enabled) out += " graph";
  out += " compression=" + std::string(m.compression.enabled ? "on" : "off") + "/" +
         std::to_string(m.compression.block_size);
  out += " segments=[" + testing::list(m.segments, [](uint32_t s) { return std::to_string(s); }) + "]";
  out += " columns=[" + testing::list(m.schema.columns, [](const core::ColumnDef& c) {
           return c.name + ":" + std::string(core::column_kind_name(c.kind)) + ":" +
                  std::string(core::column_type_name(c.column_type));
         }) + "]";
  return out;
}

// Every entry of the catalog, sorted by name, joined by "; ".
std::string describe(const TableCatalog& catalog) {
  std::vector<std::string> entries;
  for (const auto& [name, m] : iter_catalog_tables(catalog)) {
    // Each catalog key must equal the name inside its manifest.
    EXPECT_EQ(name, m.name);
    entries.push_back(describe(m));
  }
  // Sorting makes the result independent of the order in which the catalog yields its tables.
  std::sort(entries.begin(), entries.end());
  return testing::list(entries, [](const std::string& s) { return s; }, "; ");
}

std::vector<SqlStatement> statements(const std::string& sql) {
  auto r = parse_statements(sql);
  EXPECT_TRUE(r.is_ok()) << sql << ": " << r.message();
  // On a parse failure the test is marked failed and an empty list is returned, so after_ddl still
  // produces the text of an empty catalog.
  return r.is_ok() ? *r : std::vector<SqlStatement>{};
}

// The catalog after applying `sql` to an empty one, or the error followed by
// the catalog as the error left it.
std::string after_ddl(const std::string& sql) {
  TableCatalog catalog = core::init_table_catalog();
  core::Status st = apply_ddl_to_catalog(catalog, statements(sql));
  // The error text and the partial catalog are both kept, so a case can show which statements ran
  // before the failure.
  if (st.is_error()) return "error: " + st.message() + " | " + describe(catalog);
  return describe(catalog);
}

TEST(SqlCatalog, CreateTable) {
  // A table without USING is Hybrid with sparse on and no vector_dim, and names are lowercased.
  // 'float' and 'decimal(10,2)' both become kind Int with type float. 'vector(384)' becomes Vector
  // while 'vector[384]' falls back to Text:text, and neither sets dim. A graph or Subgraph column
  // turns the graph flag on and is stored as Text:text.
  const Case cases[] = {
      {"CREATE TABLE docs", "docs Hybrid dim=- sparse compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE docs USING text", "docs Text dim=- sparse compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE docs USING Vector", "docs Vector dim=- sparse compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE docs USING bm25", "error: unsupported CREATE TABLE USING BM25 | "},
      {"CREATE TABLE Lib.Docs", "lib.docs Hybrid dim=- sparse compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE t (a float, b vector(384), c vector[384], d INT, e uuid, f bool, g json, h date, "
       "i timestamp, j, k decimal(10,2))",
       "t Hybrid dim=- sparse compression=off/0 segments=[] columns=[a:Int:float, b:Vector:vector, c:Text:text, "
       "d:Int:int, e:Uuid:uuid, f:Text:bool, g:Text:json, h:Text:date, i:Text:timestamp, j:Text:text, "
       "k:Int:float]"},
      {"CREATE TABLE t (g graph)", "t Hybrid dim=- sparse graph compression=off/0 segments=[] columns=[g:Text:text]"},
      {"CREATE TABLE t (g Subgraph)",
       "t Hybrid dim=- sparse graph compression=off/0 segments=[] columns=[g:Text:text]"},
      // A second CREATE TABLE replaces the entry, flags included.
      {"CREATE TABLE t (g graph) USING text; CREATE TABLE t USING vector",
       "t Vector dim=- sparse compression=off/0 segments=[] columns=[]"},
      // Other statements are passed over.
      {"SELECT * FROM t; DROP TABLE t; SHOW TABLES", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(after_ddl(c.input), c.expected) << c.input;
}

TEST(SqlCatalog, CreateIndex) {
  // CREATE INDEX sets the mode from its method: hnsw gives Vector, diskann gives Vector with graph
  // added, and hybrid gives Hybrid. Sparse, set when the table was created, is not cleared by any
  // of them, and graph stays once a second index adds it.
  const Case cases[] = {
      {"CREATE TABLE t; CREATE INDEX i ON t (e) USING hnsw",
       "t Vector dim=- sparse compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE t; CREATE INDEX i ON t (e) USING hnsw; CREATE INDEX j ON t (e) USING diskann",
       "t Vector dim=- sparse graph compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE t USING vector; CREATE INDEX i ON t (e) USING hybrid",
       "t Hybrid dim=- sparse compression=off/0 segments=[] columns=[]"},
      // A table that is not catalogued: nothing changes, whatever the method.
      {"CREATE INDEX i ON t (e) USING nonsense", ""},
      {"CREATE TABLE t; CREATE INDEX i ON u (e) USING nonsense",
       "t Hybrid dim=- sparse compression=off/0 segments=[] columns=[]"},
      // The first error ends the walk; earlier statements stay applied.
      {"CREATE TABLE a; CREATE TABLE b USING text; CREATE INDEX i ON a (e) USING nonsense; CREATE TABLE c",
       "error: unsupported CREATE INDEX USING NONSENSE | a Hybrid dim=- sparse compression=off/0 segments=[] "
       "columns=[]; b Text dim=- sparse compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE a; CREATE TABLE b USING bm25; CREATE TABLE c",
       "error: unsupported CREATE TABLE USING BM25 | a Hybrid dim=- sparse compression=off/0 segments=[] columns=[]"},
      // One qualified name names one table.
      {"CREATE TABLE ns.t; CREATE INDEX i ON ns.t (e) USING diskann",
       "ns.t Vector dim=- sparse graph compression=off/0 segments=[] columns=[]"},
      {"CREATE TABLE ns.t; CREATE INDEX i ON t (e) USING diskann",
       "ns.t Hybrid dim=- sparse compression=off/0 segments=[] columns=[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(after_ddl(c.input), c.expected) << c.input;
}

TEST(SqlCatalog, IndexMethods) {
  struct Method {
    const char* method;
    const char* expected;
  };
  // Starting from a Text table with sparse and graph off, method names match whatever their case.
  // The vector methods give Vector with no flags, the text and sparse methods give Text with
  // sparse, hybrid gives Hybrid with sparse, and diskann gives Vector with graph.
  const Method cases[] = {
      {"ann", "Vector"},          {"IVF", "Vector"},          {"hnsw", "Vector"},
      {"dense", "Vector"},        {"vector", "Vector"},       {"bm25", "Text sparse"},
      {"text", "Text sparse"},    {"sparse", "Text sparse"},  {"splade", "Text sparse"},
      {"seismic", "Text sparse"}, {"hybrid", "Hybrid sparse"}, {"diskann", "Vector graph"},
  };
  for (const Method& c : cases) {
    TableCatalog catalog = core::init_table_catalog();
    TableManifest m;
    m.name = "t";
    m.index_mode = IndexMode::Text;
    insert_catalog_table(catalog, m);
    ASSERT_OK(apply_ddl_to_catalog(catalog, statements(std::string("CREATE INDEX i ON t (e) USING ") + c.method)));
    // Dereferenced directly because insert_catalog_table has just added 't'.
    const TableManifest& got = *find_catalog_table(catalog, "t");
    std::string flags = std::string(core::index_mode_name(got.index_mode)) + (got.sparse_enabled ? " sparse" : "") +
                        (got.graph_enabled ? " graph" : "");
    EXPECT_EQ(flags, c.expected) << c.method;
  }
}

TableManifest sample_manifest() {
  TableManifest m;
  m.name = "docs";
  m.schema.columns = {{"body", ColumnKind::Text, ColumnType::Text}, {"emb", ColumnKind::Vector, ColumnType::Vector}};
  m.index_mode = IndexMode::Hybrid;
  m.vector_dim = 384;
  m.sparse_enabled = true;
  m.graph_enabled = false;
  m.compression = {true, 4096};
  m.segments = {1, 2};
  return m;
}

TEST(SqlCatalogFile, GoldenText) {
  TableCatalog catalog = core::init_table_catalog();
  // An empty catalog serialises to a bare [].
  EXPECT_EQ(catalog_to_json(catalog), "[]");
  insert_catalog_table(catalog, sample_manifest());
  TableManifest empty;
  empty.name = "a \"quoted\" name";
  insert_catalog_table(catalog, empty);
  // Two-space indentation, the quote in the name escaped with a backslash, vector_dim written as
  // null when unset, and 'a "quoted" name' listed before 'docs' although it was inserted second.
  const char* expected = R"([
  {
    "name": "a \"quoted\" name",
    "schema": {
      "columns": []
    },
    "index_mode": "Text",
    "vector_dim": null,
    "sparse_enabled": false,
    "graph_enabled": false,
    "compression": {
      "enabled": false,
      "block_size": 0
    },
    "segments": []
  },
  {
    "name": "docs",
    "schema": {
      "columns": [
        {
          "name": "body",
          "kind": "Text",
          "column_type": "text"
        },
        {
          "name": "emb",
          "kind": "Vector",
          "column_type": "vector"
        }
      ]
    },
    "index_mode": "Hybrid",
    "vector_dim": 384,
    "sparse_enabled": true,
    "graph_enabled": false,
    "compression": {
      "enabled": true,
      "block_size": 4096
    },
    "segments": [
      1,
      2
    ]
  }
])";
  EXPECT_EQ(catalog_to_json(catalog), expected);
  // Parsing the writer's own text gives back manifests equal to the inserted ones, in written
  // order.
  ASSERT_OK_AND_ASSIGN(std::vector<TableManifest> back, parse_catalog_json(expected));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], empty);
  EXPECT_EQ(back[1], sample_manifest());
}

// One table with every field away from its default, every column kind and
// every column type: the bytes the catalog has always had, read back equal.
TEST(SqlCatalogFile, EveryFieldSetRoundTrips) {
  TableManifest m;
  m.name = "all";
  m.schema.columns = {{"a", ColumnKind::Uuid, ColumnType::Uuid},       {"b", ColumnKind::Text, ColumnType::Date},
                      {"c", ColumnKind::Int, ColumnType::Float},       {"d", ColumnKind::Vector, ColumnType::Vector},
                      {"e", ColumnKind::Graph, ColumnType::Timestamp}, {"f", ColumnKind::Int, ColumnType::Int},
                      {"g", ColumnKind::Text, ColumnType::Bool},       {"h", ColumnKind::Text, ColumnType::Json}};
  m.index_mode = IndexMode::Vector;
  // 4294967295 is the largest unsigned 32-bit value, so the writer has to print it in full and the
  // reader has to accept it.
  m.vector_dim = 4294967295u;
  m.sparse_enabled = true;
  m.graph_enabled = true;
  m.compression = {true, 1};
  m.segments = {0, 4294967295u};
  TableCatalog catalog = core::init_table_catalog();
  insert_catalog_table(catalog, m);
  std::string columns;
  const std::pair<const char*, const char*> kinds_and_types[] = {
      {"Uuid", "uuid"}, {"Text", "date"}, {"Int", "float"}, {"Vector", "vector"},
      {"Graph", "timestamp"}, {"Int", "int"}, {"Text", "bool"}, {"Text", "json"}};
  // The column block is built with the writer's indentation: eight spaces before each object, ten
  // before each field, and commas only between objects.
  for (size_t i = 0; i < std::size(kinds_and_types); ++i) {
    columns += std::string(i == 0 ? "" : ",\n") + "        {\n          \"name\": \"" + std::string(1, 'a' + i) +
               "\",\n          \"kind\": \"" + kinds_and_types[i].first + "\",\n          \"column_type\": \"" +
               kinds_and_types[i].second + "\"\n        }";
  }
  const std::string expected = "[\n  {\n    \"name\": \"all\",\n    \"schema\": {\n      \"columns\": [\n" + columns +
                               "\n      ]\n    },\n    \"index_mode\": \"Vector\",\n    \"vector_dim\": 4294967295,\n"
                               "    \"sparse_enabled\": true,\n    \"graph_enabled\": true,\n    \"compression\": {\n"
                               "      \"enabled\": true,\n      \"block_size\": 1\n    },\n    \"segments\": [\n"
                               "      0,\n      4294967295\n    ]\n  }\n]";
  EXPECT_EQ(catalog_to_json(catalog), expected);
  ASSERT_OK_AND_ASSIGN(std::vector<TableManifest> back, parse_catalog_json(expected));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], m);
}

// The manifests of a catalog text, or the error.
std::string read(const std::string& json) {
  auto r = parse_catalog_json(json);
  if (r.is_error()) return "error: " + r.message();
  return testing::list(*r, [](const TableManifest& m) { return describe(m); }, "; ");
}

constexpr const char* kCompression = R"("compression":{"enabled":false,"block_size":0})";

// Splices `fields` into a one-table object between index_mode and sparse_enabled, with fixed
// values elsewhere, so a case varies only vector_dim and extra keys.
std::string manifest_json(const std::string& fields) {
  return R"([{"name":"t","schema":{"columns":[]},"index_mode":"Text",)" + fields +
         R"(,"sparse_enabled":true,"graph_enabled":false,)" + kCompression + R"(,"segments":[]}])";
}

TEST(SqlCatalogFile, LenientReader) {
  struct TextCase {
    std::string input;
    std::string expected;
  };
  const std::string base = "t Text dim=- sparse compression=off/0 segments=[] columns=[]";
  // The object form may leave out column_type, which reads as text ('n:Int:text'), and vector_dim.
  // The array form is positional: eight table fields, the schema as a one-element array around the
  // column list, each column as two or three strings, and compression as [enabled, block_size]. An
  // enum may also be written as an object mapping one name to null.
  const TextCase cases[] = {
      {"[]", ""},
      {" [ ] \r\n\t", ""},
      // vector_dim may be missing or null.
      {manifest_json(R"("vector_dim":null)"), base},
      // Unknown keys are skipped with their values, also deep ones.
      {manifest_json(R"("vector_dim":3,"extra":{"a":[1,{"b":null}]})"),
       "t Text dim=3 sparse compression=off/0 segments=[] columns=[]"},
      // Keys in any order.
      {R"([{"segments":[7],"graph_enabled":true,"compression":{"block_size":9,"enabled":true},"sparse_enabled":false,
            "index_mode":"Vector","schema":{"columns":[{"kind":"Int","name":"n"}]},"name":"x"}])",
       "x Vector dim=- graph compression=on/9 segments=[7] columns=[n:Int:text]"},
      // The array form of every record.
      {R"([["t",[[["a","Text"],["b","Int","float"]]],"Hybrid",null,true,false,[false,0],[3,4]]])",
       "t Hybrid dim=- sparse compression=off/0 segments=[3, 4] columns=[a:Text:text, b:Int:float]"},
      {R"([["t",{"columns":[]},"Hybrid",5,true,true,{"enabled":true,"block_size":1},[]]])",
       "t Hybrid dim=5 sparse graph compression=on/1 segments=[] columns=[]"},
      // The enum-object form.
      {R"([["t",[[{"name":"a","kind":{"Uuid":null},"column_type":{"uuid":null}}]],{"Hybrid":null},null,true,false,[false,0],[]]])",
       "t Hybrid dim=- sparse compression=off/0 segments=[] columns=[a:Uuid:uuid]"},
      // Of two tables with one name the later wins (the reader keeps both).
      {R"([["t",[[]],"Text",null,true,false,[false,0],[]],["t",[[]],"Vector",null,true,false,[false,0],[]]])",
       "t Text dim=- sparse compression=off/0 segments=[] columns=[]; "
       "t Vector dim=- sparse compression=off/0 segments=[] columns=[]"},
      // Values are checked for their JSON type only.
      {R"([["",[[["a","Text"],["a","Text"]]],"Text",0,true,false,[false,4294967295],[]]])",
       " Text dim=0 sparse compression=off/4294967295 segments=[] columns=[a:Text:text, a:Text:text]"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(SqlCatalogFile, ReaderErrors) {
  // Array forms must have exact element counts: eight per table, one per schema, two per
  // compression and two or three per column. Enum names are case-sensitive. vector_dim must be an
  // integer in 0..4294967295, so -1, 1.5 and 2^32 fail. A repeated key fails even when it is an
  // unknown key the reader would otherwise skip.
  const Case cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{}", "error: expected an array of tables at line 1 column 1"},
      {"[] x", "error: trailing characters at line 1 column 4"},
      {"[5]", "error: expected TableManifest as an object or an array at line 1 column 2"},
      // A key given twice, at any level.
      {R"([{"name":"a","name":"b"}])", "error: duplicate field `name` at line 1 column 19"},
      {R"([{"extra":1,"extra":2}])", "error: duplicate field `extra` at line 1 column 19"},
      {R"([["t",{"columns":[],"columns":[]},"Text",null,true,false,[false,0],[]]])",
       "error: duplicate field `columns` at line 1 column 29"},
      // Missing and surplus fields.
      {R"([{"name":"t"}])", "error: missing field \"schema\" at line 1 column 12"},
      {R"([["t",[[]],"Text",true,false,[false,0],[]]])",
       "error: TableManifest array has 7 elements, expected 8 at line 1 column 2"},
      {R"([["t",[[]],"Text",null,true,false,[false,0],[],1]])",
       "error: TableManifest array has 9 elements, expected 8 at line 1 column 2"},
      {R"([["t",[[["a"]]],"Text",null,true,false,[false,0],[]]])",
       "error: ColumnDef array has 1 elements, expected 2 to 3 at line 1 column 9"},
      {R"([["t",[[]],"Text",null,true,false,[false],[]]])",
       "error: CompressionConfig array has 1 elements, expected 2 at line 1 column 35"},
      {R"([["t",[],"Text",null,true,false,[false,0],[]]])",
       "error: Schema array has 0 elements, expected 1 at line 1 column 7"},
      // Enumerations.
      {R"([["t",[[]],"hybrid",null,true,false,[false,0],[]]])",
       "error: unknown IndexMode \"hybrid\" at line 1 column 12"},
      {R"([["t",[[]],{"hybrid":null},null,true,false,[false,0],[]]])",
       "error: unknown IndexMode \"hybrid\" at line 1 column 12"},
      {R"([["t",[[]],{"Hybrid":1},null,true,false,[false,0],[]]])",
       "error: expected IndexMode as a name or an object of one name at line 1 column 12"},
      {R"([["t",[[]],{"Hybrid":null,"Text":null},null,true,false,[false,0],[]]])",
       "error: expected IndexMode as a name or an object of one name at line 1 column 12"},
      {R"([["t",[[]],2,null,true,false,[false,0],[]]])",
       "error: expected IndexMode as a name or an object of one name at line 1 column 12"},
      {R"([["t",[[["a","Blob"]]],"Text",null,true,false,[false,0],[]]])",
       "error: unknown ColumnKind \"Blob\" at line 1 column 14"},
      // Scalars.
      {R"([["t",[[]],"Text",-1,true,false,[false,0],[]]])",
       "error: expected an unsigned 32-bit integer at line 1 column 19"},
      {R"([["t",[[]],"Text",1.5,true,false,[false,0],[]]])",
       "error: expected an unsigned 32-bit integer at line 1 column 19"},
      {R"([["t",[[]],"Text",4294967296,true,false,[false,0],[]]])",
       "error: expected an unsigned 32-bit integer at line 1 column 19"},
      {R"([["t",[[]],"Text",null,1,false,[false,0],[]]])", "error: expected true or false at line 1 column 24"},
      {R"([[5,[[]],"Text",null,true,false,[false,0],[]]])", "error: expected a string at line 1 column 3"},
      {R"([["t",[[]],"Text",null,true,false,[false,0],{}]])", "error: expected an array at line 1 column 45"},
      {R"([["t",[[]],"Text",null,true,false,[false,0],[-2]]])",
       "error: expected an unsigned 32-bit integer at line 1 column 46"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

class CatalogDirTest : public test_util::TempDirTest {
 protected:
  // Names in the test directory; a listing failure is recorded as a test failure and reads as an
  // empty list.
  std::vector<std::string> files() {
    auto names = fs_.list_dir(dir_);
    EXPECT_OK(names);
    return names.is_ok() ? *names : std::vector<std::string>{};
  }

  // The default file system, passed to the catalog calls that take one; the other overloads get
  // only a path.
  core::FileSystem& fs_ = core::default_file_system();
};

TEST_F(CatalogDirTest, MissingFileLoadsEmpty) {
  // Neither a missing catalog.json nor a missing directory is an error; both load as an empty
  // catalog.
  ASSERT_OK_AND_ASSIGN(TableCatalog catalog, load_catalog(fs_, dir_));
  EXPECT_EQ(catalog.size(), 0u);
  ASSERT_OK_AND_ASSIGN(TableCatalog in_missing_dir, load_catalog(path("no/such/dir")));
  EXPECT_EQ(in_missing_dir.size(), 0u);
}

TEST_F(CatalogDirTest, SaveThenLoadGivesTheSameTables) {
  TableCatalog catalog = core::init_table_catalog();
  ASSERT_OK(apply_ddl_to_catalog(catalog, statements("CREATE TABLE ns.a (x int, v vector(3)) USING vector; "
                                                     "CREATE TABLE b (g graph) USING text")));
  insert_catalog_table(catalog, sample_manifest());
  ASSERT_OK(save_catalog(fs_, dir_, catalog));
  // Only catalog.json is present, so a successful save leaves nothing temporary behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"catalog.json"}));
  ASSERT_OK_AND_ASSIGN(std::string text, fs_.read_file(path("catalog.json")));
  EXPECT_EQ(text, catalog_to_json(catalog));
  // A trailing slash on the directory still reaches the same file.
  ASSERT_OK_AND_ASSIGN(TableCatalog loaded, load_catalog(dir_ + "/"));
  EXPECT_EQ(loaded.tables(), catalog.tables());

  // Saving again replaces the file whole.
  TableCatalog empty = core::init_table_catalog();
  ASSERT_OK(save_catalog(dir_, empty));
  ASSERT_OK_AND_ASSIGN(std::string empty_text, fs_.read_file(path("catalog.json")));
  EXPECT_EQ(empty_text, "[]");
}

TEST_F(CatalogDirTest, LoadKeepsTheLaterOfTwoTablesWithOneName) {
  ASSERT_OK(fs_.write_file(path("catalog.json"),
                           R"([["t",[[]],"Text",null,true,false,[false,0],[]],["t",[[]],"Vector",1,true,false,[false,0],[]]])"));
  // Unlike parse_catalog_json, which keeps both entries, loading into a catalog keeps one table
  // per name, the later one.
  ASSERT_OK_AND_ASSIGN(TableCatalog catalog, load_catalog(fs_, dir_));
  EXPECT_EQ(describe(catalog), "t Vector dim=1 sparse compression=off/0 segments=[] columns=[]");
}

TEST_F(CatalogDirTest, ResaveWritesTheFullFormAndDropsUnknownKeys) {
  ASSERT_OK(fs_.write_file(path("catalog.json"),
                           R"([{"name":"t","old":1,"schema":{"columns":[{"name":"a","kind":"Int"}]},)"
                           R"("index_mode":{"Vector":null},"sparse_enabled":false,"graph_enabled":true,)"
                           R"("compression":[true,8],"segments":[5]}])"));
  // The loaded manifest takes defaults for what the file left out. The resave therefore writes
  // vector_dim as null, column_type as text and compression as an object, and drops the key 'old'.
  ASSERT_OK_AND_ASSIGN(TableCatalog catalog, load_catalog(fs_, dir_));
  ASSERT_OK(save_catalog(fs_, dir_, catalog));
  ASSERT_OK_AND_ASSIGN(std::string text, fs_.read_file(path("catalog.json")));
  EXPECT_EQ(text, R"([
  {
    "name": "t",
    "schema": {
      "columns": [
        {
          "name": "a",
          "kind": "Int",
          "column_type": "text"
        }
      ]
    },
    "index_mode": "Vector",
    "vector_dim": null,
    "sparse_enabled": false,
    "graph_enabled": true,
    "compression": {
      "enabled": true,
      "block_size": 8
    },
    "segments": [
      5
    ]
  }
])");
}

TEST_F(CatalogDirTest, UnloadableCatalogIsAnErrorAndNeverReplaced) {
  struct Bad {
    const char* content;
    const char* error;
  };
  // An incomplete document and bytes that are not UTF-8 are unloadable, just like well-formed text
  // of the wrong shape.
  const Bad cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{\"name\":", "EOF while parsing a value at line 1 column 9"},
      {"[\"\xff\"]", "catalog file is not valid UTF-8"},
      {"{}", "expected an array of tables at line 1 column 1"},
  };
  TableCatalog catalog = core::init_table_catalog();
  ASSERT_OK(apply_ddl_to_catalog(catalog, statements("CREATE TABLE t")));
  for (const Bad& c : cases) {
    ASSERT_OK(fs_.write_file(path("catalog.json"), c.content));
    EXPECT_ERROR_TEXT(load_catalog(fs_, dir_), c.error);
    // save_catalog fails with the load error behind a fixed prefix; the file keeps its bytes, and
    // the directory still holds only catalog.json.
    EXPECT_ERROR_TEXT(save_catalog(fs_, dir_, catalog),
                      std::string("refusing to replace catalog.json that cannot be loaded: ") + c.error);
    ASSERT_OK_AND_ASSIGN(std::string kept, fs_.read_file(path("catalog.json")));
    EXPECT_EQ(kept, c.content);
    EXPECT_EQ(files(), (std::vector<std::string>{"catalog.json"}));
  }
  // A directory in place of the file cannot be read.
  ASSERT_OK(fs_.remove_file(path("catalog.json")));
  ASSERT_OK(fs_.create_dir_all(path("catalog.json")));
  EXPECT_TRUE(load_catalog(fs_, dir_).is_error());
  EXPECT_TRUE(save_catalog(fs_, dir_, catalog).is_error());
}

// A missing catalog is told from a damaged or unreadable one by the error's
// kind; the kind survives the refusal to replace it.
TEST_F(CatalogDirTest, ErrorKindsTellMissingFromDamaged) {
  TableCatalog catalog = core::init_table_catalog();
  ASSERT_OK(apply_ddl_to_catalog(catalog, statements("CREATE TABLE t")));
  ASSERT_OK(fs_.write_file(path("file"), "x"));
  // A directory path that runs through a regular file loads as empty, the same as a missing file,
  // and is not an I/O error.
  ASSERT_OK_AND_ASSIGN(TableCatalog below_file, load_catalog(fs_, path("file")));  // a path through a file
  EXPECT_EQ(below_file.size(), 0u);

  for (const char* content : {"", "[\"\xff\"]", "{}", "[5]"}) {
    SCOPED_TRACE(content);
    ASSERT_OK(fs_.write_file(path("catalog.json"), content));
    // Unparseable or wrongly shaped content is a corruption error, and save reports the same kind.
    EXPECT_TRUE(load_catalog(fs_, dir_).is_corruption());
    EXPECT_TRUE(save_catalog(fs_, dir_, catalog).is_corruption());
  }
  ASSERT_OK(fs_.remove_file(path("catalog.json")));
  ASSERT_OK(fs_.create_dir_all(path("catalog.json")));
  // A directory in the file's place gives an I/O error instead.
  EXPECT_TRUE(load_catalog(fs_, dir_).is_io_error());
  EXPECT_TRUE(save_catalog(fs_, dir_, catalog).is_io_error());
  ASSERT_OK(fs_.remove_dir_all(path("catalog.json")));

  // A read that fails is an error, never an empty catalog.
  ASSERT_OK(save_catalog(fs_, dir_, catalog));
  core::FaultInjectionFileSystem faulty(fs_);
  // The first read through the wrapper fails, and the next load reads the saved file normally. A
  // failed read is therefore reported and never taken for a missing catalog.
  faulty.inject({.kind = core::FaultKind::Read, .nth = 1});
  EXPECT_ERROR_TEXT(load_catalog(faulty, dir_), "injected fault");
  ASSERT_OK_AND_ASSIGN(TableCatalog back, load_catalog(faulty, dir_));
  EXPECT_EQ(back.tables(), catalog.tables());

  // An unknown USING method in CREATE TABLE is an invalid-argument error, a kind separate from the
  // file errors above.
  EXPECT_TRUE(apply_ddl_to_catalog(catalog, statements("CREATE TABLE u USING nothing")).is_invalid_argument());
}

TEST_F(CatalogDirTest, SaveReplacesThroughTheTemporarySibling) {
  core::FaultInjectionFileSystem ffs(fs_);
  TableCatalog first = core::init_table_catalog();
  ASSERT_OK(apply_ddl_to_catalog(first, statements("CREATE TABLE a")));
  // The wrapper counts each kind of operation, so the steps of one save can be checked once it
  // returns.
  ASSERT_OK(save_catalog(ffs, dir_, first));
  // One write of the temporary file, its sync, the rename and the directory
  // sync.
  EXPECT_EQ(ffs.count(core::FaultKind::Write), 1u);
  EXPECT_EQ(ffs.count(core::FaultKind::SyncFile), 1u);
  EXPECT_EQ(ffs.count(core::FaultKind::Rename), 1u);
  EXPECT_EQ(ffs.count(core::FaultKind::SyncDir), 1u);

  TableCatalog second = core::init_table_catalog();
  ASSERT_OK(apply_ddl_to_catalog(second, statements("CREATE TABLE a; CREATE TABLE b")));
  // The rename fails: the old catalog stays in place, and the new text is in
  // the temporary sibling "catalog.json.tmp" (unless it was cleaned up).
  ffs.inject({.kind = core::FaultKind::Rename, .nth = 1});
  // The rename is the step that fails, so the temporary text was already fully written when the
  // save gave up.
  EXPECT_ERROR_TEXT(save_catalog(ffs, dir_, second), "injected fault");
  ASSERT_OK_AND_ASSIGN(TableCatalog loaded, load_catalog(fs_, dir_));
  EXPECT_EQ(loaded.tables(), first.tables());
  // Any file left in the directory must be catalog.json or its temporary sibling, and a sibling
  // must hold the complete new text.
  for (const std::string& name : files()) {
    EXPECT_TRUE(name == "catalog.json" || name == "catalog.json.tmp") << name;
    if (name == "catalog.json.tmp") {
      ASSERT_OK_AND_ASSIGN(std::string tmp, fs_.read_file(path(name)));
      EXPECT_EQ(tmp, catalog_to_json(second));
    }
  }
  // After a power loss the file holds one whole catalog.
  ffs.clear_fault();
  ASSERT_OK(save_catalog(ffs, dir_, second));
  // Loading through fs_ rather than the wrapper reads what the simulated crash left behind, which
  // must be the second catalog.
  ASSERT_OK(ffs.simulate_crash());
  ASSERT_OK_AND_ASSIGN(TableCatalog durable, load_catalog(fs_, dir_));
  EXPECT_EQ(durable.tables(), second.tables());
}

}  // namespace
}  // namespace quivra::sql
