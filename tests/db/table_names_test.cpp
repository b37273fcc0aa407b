// One table of accepted and refused table names, run through every entry
// point of the store that takes a name: a refused name is an error that
// names it, and nothing reaches the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "storage/table_manifest.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/db_test_util.h"
#include "db/table_loading.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;

using EntryPoint = std::function<core::Status(EngineDatabase&, const std::string&)>;

// Pairs a label with a lambda that hands a table name to one store entry point; calls that return
// a value with a status are reduced to that status, so every case can be checked the same way.
std::vector<std::pair<std::string, EntryPoint>> entry_points() {
  // Captured by value in the two column-type lambdas, so it is still alive after this function has
  // returned.
  const core::ColumnTypeSpec year{core::ColumnType::Int, std::nullopt};
  return {
      {"open", [](EngineDatabase& db, const std::string& t) { return ensure_table_index_set(db, t).status(); }},
      {"load", [](EngineDatabase& db, const std::string& t) { return ensure_table_loaded(db, t); }},
      {"create",
       [](EngineDatabase& db, const std::string& t) { return ensure_table_manifest(Table(db.root(), t, db.fs())); }},
      {"declare columns",
       [year](EngineDatabase& db, const std::string& t) {
         return set_table_column_types(Table(db.root(), t, db.fs()), {{"year", year}});
       }},
      {"add",
       [](EngineDatabase& db, const std::string& t) { return add_documents(db, t, testing::docs(0, 2)).status(); }},
      {"search guard", [](EngineDatabase& db, const std::string& t) { return ensure_no_build_in_progress(db, t); }},
      {"build", [](EngineDatabase& db, const std::string& t) { return create_index(db, t, "bm25"); }},
      {"alter column",
       [year](EngineDatabase& db, const std::string& t) {
         return set_column_type(Table(db.root(), t, db.fs()), "year", year);
       }},
      {"segment workers", [](EngineDatabase& db, const std::string& t) { return set_segment_workers(db, t, 2); }},
      {"segment only",
       [](EngineDatabase& db, const std::string& t) { return mark_table_segment_only(Table(db.root(), t, db.fs())); }},
      {"show indexes", [](EngineDatabase& db, const std::string& t) { return table_index_kinds(db, t).status(); }},
      {"describe",
       [](EngineDatabase& db, const std::string& t) {
         return manifest_partition_count(Table(db.root(), t, db.fs())).status();
       }},
      {"drop", [](EngineDatabase& db, const std::string& t) { return drop_table(db, t); }},
  };
}

// Snapshot of every file and directory path under root, sorted so that two snapshots compare equal
// whatever order the directory walk yields; only names are compared, not file contents.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The fixture supplies dir_, a temporary directory for each test.
class TableNamesTest : public test_util::TempDirTest {};

TEST_F(TableNamesTest, EveryEntryPointChecksTheName) {
  // Covers an empty name, one over 255 characters, path separators and dot names, an embedded NUL
  // (built with an explicit length of 3 so the literal is not cut short), control characters, a
  // UTF-8 lead byte with no continuation byte, leading underscore or dot, and reserved file names.
  const std::vector<std::string> refused = {"",        std::string(256, 'x'), "a/b",    "..",     ".",
                                            "\\",      std::string("n\0l", 3), "t\tab",  "\x7f",   "bad\xc3",
                                            "_views",  ".hidden",             "catalog.json", "catalog.json.tmp",
                                            "database.lock", "writer.lock"};
  // 255 characters sits one below the refused 256, the accented name is well-formed UTF-8, and x.y
  // shows that a dot is refused only in leading position.
  const std::vector<std::string> accepted = {"docs", "Docs-2", "caf\xc3\xa9", std::string(255, 'x'), "x.y"};
  // The database lives in dir_/db, so dir_/outside is a sibling that a traversing name could
  // reach.
  ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(dir_ + "/db", true));
  // Something to stand in the way of a name that escaped the root.
  test_util::write_text(dir_ + "/outside/manifest.json", "{}");

  // One database is reused for every pair, so accepted names may leave state that later entry
  // points see.
  for (const auto& [what, call] : entry_points()) {
    for (const std::string& name : refused) {
      SCOPED_TRACE(what + " with a refused name");
      // Taken over all of dir_, not just the database root, so a write outside the root is also
      // caught.
      const std::vector<std::string> before = tree(dir_);
      const core::Status st = call(db, name);
      ASSERT_TRUE(st.is_error());
      // rfind at position 0 returning 0 means the message starts with this prefix.
      EXPECT_EQ(st.message().rfind("invalid table name `", 0), 0u) << st.message();
      EXPECT_TRUE(st.is_invalid_argument()) << core::status_kind_name(st.kind());
      // The entry point must return exactly the validator's status, not an error it builds itself.
      EXPECT_EQ(st, validate_table_name(name));
      EXPECT_EQ(tree(dir_), before);
      EXPECT_EQ(db.find_corpus(name), nullptr);
    }
    // An accepted name may still fail for other reasons; the only requirement is that the failure
    // is not about the name.
    for (const std::string& name : accepted) {
      SCOPED_TRACE(what + " with " + name.substr(0, 20));
      const core::Status st = call(db, name);
      EXPECT_EQ(st.message().find("invalid table name"), std::string::npos) << st.message();
    }
  }
}

// Loading and listing pass over directories whose names are refused.
TEST_F(TableNamesTest, RefusedDirectoryNamesAreNotTables) {
  // Each directory holds a valid manifest plus an unparsable flush file, so treating it as a table
  // would fail the open or add it to the list.
  for (const char* dir : {"_hidden", ".dot"}) {
    ASSERT_OK(storage::save_table_manifest(storage::TableManifestFile{}, dir_ + "/" + dir + "/manifest.json"));
    test_util::write_text(dir_ + "/" + dir + "/wal/flush.jsonl", "garbage that would fail a load\n");
  }
  // Opening at dir_ itself puts these directories where tables would be.
  ASSERT_OK_AND_ASSIGN(EngineDatabase db, open_engine_database(dir_, true));
  ASSERT_OK_AND_ASSIGN(auto tables, db.list_tables());
  EXPECT_TRUE(tables.empty());
}

}  // namespace
}  // namespace quivra::db
