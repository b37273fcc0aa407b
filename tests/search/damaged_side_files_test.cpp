// Damaged side files of tables held only in segment files (bulk-loaded), seen
// through the table search: a segment's BM25, lexicon or vector file, or the
// table's term-route file, cut or changed, is the error of every search that
// reads it, naming the table and the file; searches that do not read it
// answer as the intact table does; once the file is removed, the next open
// writes it again from its segment and every search answers as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/test_util.h"
#include "db/bulk_ingest.h"
#include "db/db_test_util.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "search/table_search.h"
#include "sparse/qbm3.h"
#include "storage/segment_file_name.h"

namespace quivra::search {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPerBatch = 40;

// A search and the table it asks.
struct Route {
  std::string name;
  TableSearchOptions options;
};

std::vector<Route> routes_of(const std::string& table) {
  const auto options = [&](std::string query, std::optional<std::string> strategy,
                           std::optional<std::vector<float>> vector) {
    TableSearchOptions o;
    o.table = table;
    o.query = std::move(query);
    o.strategy = std::move(strategy);
    o.query_vector = std::move(vector);
    o.top_k = 10;
    return o;
  };
  return {
      {"bm25", options("third common", std::nullopt, std::nullopt)},
      {"dense", options("", "dense", db::testing::unit_vector(5))},
      {"dense by text", options("third", "dense", std::nullopt)},
      {"hybrid", options("third common", "hybrid", db::testing::unit_vector(7))},
  };
}

// What a route answers: its rows, or its error's kind and text.
struct Answer {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  std::optional<core::Status> error;
};

Answer answer(db::EngineDatabase& db, const Route& route) {
  core::Result<TableSearchResult> found = search_table(db, route.options);
  if (found.is_error()) return Answer{{}, {}, found.status()};
  return Answer{found->results.ids, found->results.scores, std::nullopt};
}

class DamagedSideFileTest : public db::testing::StoreTest {
 protected:
  // "docs": three bulk batches, so three segments that searches pick by
  // their lexicons; "routed": eight, which a term-route file picks. Every
  // segment has all five side files.
  void SetUp() override {
    db::testing::StoreTest::SetUp();
    test_util::ScopedEnv codec("QUIVRA_VECTOR_CODEC", "turboquant_ip");
    db::EngineDatabase db = open();
    for (const auto& [table, batches] : {std::pair<std::string, uint64_t>{"docs", 3}, {"routed", 8}}) {
      ASSERT_OK(db.begin_bulk_ingest(table));
      for (uint64_t b = 0; b < batches; ++b) {
        ASSERT_OK(db::add_documents(db, table, db::testing::docs(b * kPerBatch, kPerBatch)).status());
      }
      ASSERT_OK(db.finish_bulk_ingest(table, false));
    }
    ASSERT_EQ(manifest("docs").segments.size(), 3u);
    ASSERT_EQ(manifest("routed").query_mode, storage::QueryMode::Routed);
    ASSERT_TRUE(fs::exists(table_indexes("routed") + "/bm25.route.bin"));
    first_stem_ = std::string(storage::segment_file_stem(manifest("docs").segments[0]));
  }

  std::string table_indexes(const std::string& table) const { return db::table_indexes_dir(dir_, table); }

  // Every route's answer on both tables, with the segments searched on one
  // thread and on several.
  std::map<std::string, Answer> answers(db::EngineDatabase& db) {
    std::map<std::string, Answer> out;
    for (const std::string table : {"docs", "routed"}) {
      for (const uint32_t workers : {1u, 4u}) {
        EXPECT_OK(db::store_segment_workers(db.open_table(table), workers));
        for (const Route& route : routes_of(table)) {
          out[table + " " + route.name + " x" + std::to_string(workers)] = answer(db, route);
        }
      }
    }
    return out;
  }

  std::string first_stem_;
};

TEST_F(DamagedSideFileTest, ASearchThatMeetsADamagedFileNamesItAndRemovingTheFileRebuildsIt) {
  std::map<std::string, Answer> intact;
  {
    db::EngineDatabase db = open();
    intact = answers(db);
  }
  for (const auto& [name, a] : intact) {
    ASSERT_FALSE(a.error.has_value()) << name << ": " << a.error->message();
    ASSERT_FALSE(a.ids.empty()) << name;
  }
  // Where the bytes of a change lie: the middle of the file; its header (a
  // vector file's other bytes carry values only, which no check can tell
  // from sound ones); the middle of the postings of a word the searches ask
  // for (a list no query reads is never read).
  enum class Where { Middle, Header, QueriedList };
  struct Case {
    std::string table;
    std::string file;               // in the table's "indexes" directory
    std::set<std::string> readers;  // the routes that read it
    Where change;
    bool rebuilt_when_cut = false;  // an open writes it again when it is cut
  };
  const std::set<std::string> bm25 = {"bm25", "hybrid"};
  const std::vector<Case> cases = {
      {"docs", first_stem_ + ".bm25.bin", bm25, Where::QueriedList},
      {"docs", first_stem_ + ".bm25.lex.bin", bm25, Where::Middle},
      {"docs", first_stem_ + ".vectors.bin", {"dense", "dense by text", "hybrid"}, Where::Header},
      // The 8-bit rows serve the dimension of a query given as text (and
      // the re-scoring of rows without exact vectors, none here).
      {"docs", first_stem_ + ".vectors.q.bin", {"dense by text"}, Where::Header},
      // No search of a table held in segment files reads its TurboQuant
      // files.
      {"docs", first_stem_ + ".vectors.tq.bin", {}, Where::Header},
      // A route whose recorded segment list is cut off is stale: the open
      // builds it again.
      {"routed", "bm25.route.bin", bm25, Where::Middle, true},
  };
  const std::string pristine = dir_ + ".pristine";
  fs::copy(dir_, pristine, fs::copy_options::recursive);
  for (const Case& c : cases) {
    for (const bool cut : {true, false}) {
      SCOPED_TRACE(c.table + " " + c.file + (cut ? " cut" : " changed"));
      fs::remove_all(dir_);
      fs::copy(pristine, dir_, fs::copy_options::recursive);
      const std::string path = table_indexes(c.table) + "/" + c.file;
      const std::string sound = test_util::read_text(path);
      std::string bytes = sound;
      if (cut) {
        bytes.resize(bytes.size() / 2);
      } else {
        size_t at = c.change == Where::Header ? 4 : bytes.size() / 2;
        if (c.change == Where::QueriedList) {
          ASSERT_OK_AND_ASSIGN(const sparse::Qbm3View view, sparse::parse_qbm3_header(sound));
          bool found = false;
          for (size_t i = 0; i < view.dict.size(); ++i) {
            if (view.term(i) != "common") continue;
            at = view.postings_base + view.dict[i].postings_offset + view.dict[i].postings_len / 2;
            found = true;
          }
          ASSERT_TRUE(found);
        }
        for (size_t i = at; i < at + 4; ++i) bytes[i] = static_cast<char>(~bytes[i]);
      }
      test_util::write_text(path, bytes);
      const bool rebuilt = cut && c.rebuilt_when_cut;

      // Twice: every later open answers the same.
      for (int round = 0; round < 2; ++round) {
        test_util::LogCapture log;
        db::EngineDatabase db = open();
        for (const auto& [name, got] : answers(db)) {
          SCOPED_TRACE(name);
          const bool reads = name.rfind(c.table + " ", 0) == 0 &&
                             c.readers.contains(name.substr(c.table.size() + 1, name.rfind(" x") - c.table.size() - 1));
          if (reads && !rebuilt) {
            ASSERT_TRUE(got.error.has_value()) << "answered without a word";
            EXPECT_EQ(got.error->kind(), core::StatusKind::Corruption);
            const std::string prefix = "table " + c.table + ": " + path + ": ";
            EXPECT_EQ(got.error->message().substr(0, prefix.size()), prefix) << got.error->message();
            EXPECT_GT(got.error->message().size(), prefix.size());
          } else {
            ASSERT_FALSE(got.error.has_value()) << got.error->message();
            EXPECT_EQ(got.ids, intact[name].ids);
            EXPECT_EQ(got.scores, intact[name].scores);
          }
        }
        EXPECT_EQ(log.take(), "");
      }
      EXPECT_EQ(test_util::read_text(path), rebuilt ? sound : bytes);

      fs::remove(path);
      db::EngineDatabase db = open();
      for (const auto& [name, got] : answers(db)) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(got.error.has_value()) << got.error->message();
        EXPECT_EQ(got.ids, intact[name].ids);
        EXPECT_EQ(got.scores, intact[name].scores);
      }
      // The TurboQuant files are written by an index build, not an open.
      if (c.file.ends_with(".vectors.tq.bin")) {
        EXPECT_FALSE(fs::exists(path));
      } else {
        EXPECT_EQ(test_util::read_text(path), sound);
      }
    }
  }
  fs::remove_all(pristine);
}

}  // namespace
}  // namespace quivra::search
