// Loading a table, or opening without reload: a listed segment whose BM25
// side file or lexicon is missing or damaged (a crash after the segment was
// listed, or damage on disk) gets its side files back from its rows, and the
// term-route file of a segment-only table follows, so that a table whose
// build status reads "ready" finds every document by its segment BM25 files.
// A table whose whole build is still "building" is left to the resumed
// build; a per-segment phase run alone and cut short is repaired. Files that
// nothing names any more are removed at an open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "sparse/bm25_test_util.h"
#include "sparse/lexicon.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/qbm3.h"
#include "storage/metadata_values.h"
#include "storage/segment_document.h"
#include "storage/segment_file.h"
#include "storage/segment_file_name.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "db/build_status.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/table_index_loader.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/term_route_file.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using testing::make_documents;

constexpr size_t kSegments = 9;  // enough for the routed query mode
constexpr size_t kPerSegment = 5;
constexpr uint64_t kDocuments = kSegments * kPerSegment;

// A segment-only table "t" of kSegments bulk segments, finished.
class TableLoadingTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    EngineDatabase db = open();
    ASSERT_OK(db.begin_bulk_ingest("t"));
    for (size_t s = 0; s < kSegments; ++s) {
      ASSERT_OK(add_documents(db, "t", make_documents(kPerSegment, s * kPerSegment, 4)).status());
    }
    ASSERT_OK(db.finish_bulk_ingest("t", false));
    names_ = manifest().segments;
    ASSERT_EQ(names_.size(), kSegments);
    ASSERT_EQ(manifest().query_mode, storage::QueryMode::Routed);
  }

  EngineDatabase open(bool reload = true) {
    auto db = open_engine_database(dir_, reload);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  storage::TableManifestFile manifest() {
    auto m = storage::load_table_manifest(table_manifest_path(dir_, "t"));
    EXPECT_TRUE(m.is_ok()) << m.message();
    return m.is_ok() ? *m : storage::TableManifestFile{};
  }

  // The documents that the segment BM25 path finds by their own number (the
  // text "doc {k} {word}" holds k), through the segment selection of the
  // query as a search makes it.
  std::vector<uint64_t> found_by_number(EngineDatabase& db) {
    std::vector<uint64_t> found;
    for (uint64_t k = 0; k < kDocuments; ++k) {
      const std::string query = std::to_string(k);
      auto selected = select_segments_for_query(Table(dir_, "t", db.fs()), static_cast<uint32_t>(kSegments), query,
                                                db.storage_cache());
      EXPECT_TRUE(selected.is_ok()) << selected.message();
      if (!selected.is_ok()) continue;
      for (uint32_t position : *selected) {
        auto hits = search_segment_bm25_at(Table(dir_, "t", db.fs()), position, query, 10, db.storage_cache());
        EXPECT_TRUE(hits.is_ok()) << hits.message();
        if (hits.is_ok() && std::find(hits->ids.begin(), hits->ids.end(), k) != hits->ids.end()) {
          found.push_back(k);
          break;
        }
      }
    }
    return found;
  }

  std::string side(size_t segment, const std::string& kind) {
    const std::string& name = names_[segment];
    if (kind == "bm25") return segment_bm25_path(dir_, "t", name);
    if (kind == "lexicon") return segment_lexicon_path(dir_, "t", name);
    if (kind == "vectors") return segment_vectors_path(dir_, "t", name);
    return segment_quant_vectors_path(dir_, "t", name);
  }

  std::vector<std::string> names_;
};

std::vector<uint64_t> all_documents() {
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < kDocuments; ++k) ids.push_back(k);
  return ids;
}

TEST_F(TableLoadingTest, ListedSegmentsGetTheirSideFilesBack) {
  {
    EngineDatabase db = open();
    ASSERT_EQ(found_by_number(db), all_documents());
  }
  struct Case {
    std::string what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"BM25 file removed", [this] { fs::remove(side(1, "bm25")); }},
      {"lexicon removed", [this] { fs::remove(side(2, "lexicon")); }},
      {"BM25 file damaged", [this] { test_util::write_text(side(3, "bm25"), "QBM3 damaged"); }},
      {"lexicon damaged", [this] { test_util::write_text(side(4, "lexicon"), "damaged"); }},
      // A segment listed before any of its side files was written.
      {"every side file removed",
       [this] {
         for (const char* kind : {"bm25", "lexicon", "vectors", "quant"}) fs::remove(side(5, kind));
       }},
      // A route built while a segment had no lexicon lists none of its terms.
      {"route built without a lexicon",
       [this] {
         fs::remove(side(6, "lexicon"));
         ASSERT_OK(build_term_route_file(Table(dir_, "t", core::default_file_system())));
         fs::remove(side(6, "bm25"));
       }},
      {"route removed", [this] { fs::remove(table_route_path(dir_, "t")); }},
  };
  // With reload off nothing is loaded, and searches read the side files.
  for (const bool reload : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (reload ? "" : ", reload off"));
      c.damage();
      EngineDatabase db = open(reload);
      const std::optional<IndexBuildStatus> status = read_index_build_status(Table(dir_, "t", db.fs()));
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->state, IndexBuildState::Ready);
      EXPECT_EQ(found_by_number(db), all_documents());
      for (size_t s = 0; s < kSegments; ++s) {
        for (const char* kind : {"bm25", "lexicon", "vectors", "quant"}) {
          EXPECT_TRUE(fs::exists(side(s, kind))) << names_[s] << " " << kind;
        }
        EXPECT_EQ(sparse::probe_qbm3_version(side(s, "bm25")), std::optional<uint8_t>(sparse::kQbm3Version));
        EXPECT_TRUE(sparse::parse_lexicon(test_util::read_text(side(s, "lexicon"))).is_ok()) << names_[s];
      }
      ASSERT_OK_AND_ASSIGN(auto recorded, read_route_segment_list(table_route_path(dir_, "t"), db.fs()));
      ASSERT_TRUE(recorded.has_value());
      EXPECT_EQ(*recorded, names_);
      if (HasFailure()) return;
    }
  }
}

// An unfinished build ("building" at open) is the resume's to finish: the
// open, with reload or without, leaves the segments as they are.
TEST_F(TableLoadingTest, AnUnfinishedBuildIsLeftToItsResume) {
  for (const bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "reload on" : "reload off");
    fs::remove(side(1, "bm25"));
    ASSERT_OK(write_build_phase_status(Table(dir_, "t", core::default_file_system()), IndexBuildPhase::SegmentBm25, 0,
                                       kSegments));
    EngineDatabase db = open(reload);
    EXPECT_FALSE(fs::exists(side(1, "bm25")));
    // Nobody builds: the segment the build had not indexed yet would be
    // passed over by searches, which are refused, saying so.
    EXPECT_ERROR_TEXT(ensure_no_build_in_progress(db, "t"),
                      "index build of table t was interrupted: " + names_[1] +
                          " has no BM25 index files until the next write completes the build");
    ASSERT_OK(db.resume_index_build("t", false));
    EXPECT_EQ(found_by_number(db), all_documents());
  }
}

// The per-segment phase run alone (CREATE INDEX, compaction) and cut short
// leaves its "building" status and segments without side files: the open
// rebuilds them, and the status no longer refuses searches.
TEST_F(TableLoadingTest, APhaseCutShortIsRepairedAtOpen) {
  for (const bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "reload on" : "reload off");
    for (const char* kind : {"bm25", "lexicon", "vectors", "quant"}) fs::remove(side(1, kind));
    fs::remove(side(2, "bm25"));
    ASSERT_OK(write_segment_phase_status(Table(dir_, "t", core::default_file_system()), 1, kSegments));
    EngineDatabase db = open(reload);
    EXPECT_OK(ensure_no_build_in_progress(db, "t"));
    const std::optional<IndexBuildStatus> status = read_index_build_status(Table(dir_, "t", db.fs()));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, IndexBuildState::Ready);
    for (const char* kind : {"bm25", "lexicon", "vectors", "quant"}) EXPECT_TRUE(fs::exists(side(1, kind))) << kind;
    EXPECT_TRUE(fs::exists(side(2, "bm25")));
    EXPECT_EQ(found_by_number(db), all_documents());
  }
}

// A merged table that is not loaded (reload off) is searched over its
// segments' side files too: the open gives every listed segment its BM25
// side file and lexicon back.
TEST_F(TableLoadingTest, AMergedTableOpenedWithoutReloadGetsItsSideFilesBack) {
  {
    EngineDatabase db = open();
    for (size_t s = 0; s < 3; ++s) {
      ASSERT_OK(add_documents(db, "m", make_documents(kPerSegment, s * kPerSegment, 4)).status());
    }
  }
  auto m = storage::load_table_manifest(table_manifest_path(dir_, "m"));
  ASSERT_OK(m.status());
  ASSERT_EQ(m->segments.size(), 3u);
  fs::remove(segment_bm25_path(dir_, "m", m->segments[0]));
  fs::remove(segment_lexicon_path(dir_, "m", m->segments[2]));
  test_util::write_text(segment_bm25_path(dir_, "m", m->segments[1]), "QBM3 damaged");
  EngineDatabase db = open(false);
  std::vector<uint64_t> found;
  auto deleted = table_deleted_ids(db, "m");
  ASSERT_OK(deleted.status());
  for (uint32_t p = 0; p < m->segments.size(); ++p) {
    auto hits = search_segment_bm25_at(Table(dir_, "m", db.fs()), p, "doc", 100, db.storage_cache(), deleted->get());
    ASSERT_OK(hits.status());
    found.insert(found.end(), hits->ids.begin(), hits->ids.end());
  }
  std::sort(found.begin(), found.end());
  std::vector<uint64_t> want;
  for (uint64_t k = 0; k < 3 * kPerSegment; ++k) want.push_back(k);
  EXPECT_EQ(found, want);
  for (const std::string& name : m->segments) {
    EXPECT_EQ(sparse::probe_qbm3_version(segment_bm25_path(dir_, "m", name)),
              std::optional<uint8_t>(sparse::kQbm3Version));
    EXPECT_TRUE(sparse::parse_lexicon(test_util::read_text(segment_lexicon_path(dir_, "m", name))).is_ok());
  }
  // No route file for a table that is searched from memory once loaded.
  EXPECT_FALSE(fs::exists(table_route_path(dir_, "m")));
}

// What a run cut short leaves and nothing names any more is removed at an
// open (with reload or without): temporaries of every directory of the
// table, segment files that neither the manifest nor a log names, and side
// files of such segments. A segment a log still names stays, and the
// numbers of the removed segments are not handed out again.
TEST_F(TableLoadingTest, FilesNothingNamesAreRemovedAtOpen) {
  const std::string orphan = "seg_00090.parquet";
  const std::string logged = "seg_00094.parquet";
  for (const bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "reload on" : "reload off");
    fs::copy_file(segment_file_path(dir_, "t", names_[0]), segment_file_path(dir_, "t", orphan),
                  fs::copy_options::overwrite_existing);
    const std::vector<std::string> gone = {
        segment_file_path(dir_, "t", orphan),
        segment_bm25_path(dir_, "t", orphan),
        segment_vectors_path(dir_, "t", orphan),
        segment_lexicon_path(dir_, "t", "seg_00091.parquet"),  // a side file alone
        table_manifest_path(dir_, "t") + ".tmp",
        segment_file_path(dir_, "t", "seg_00092.parquet") + ".tmp",
        table_indexes_dir(dir_, "t") + "/seg_00092.bm25.qbm3.tmp",
        table_indexes_dir(dir_, "t") + "/bm25.qbm3.tmp",
        table_wal_dir(dir_, "t") + "/checkpoint.json.tmp",
    };
    for (size_t i = 1; i < gone.size(); ++i) test_util::write_text(gone[i], "left by a crash");
    // A table whose creation was cut short before its manifest was renamed
    // into place: its temporary goes, and no table is made.
    const std::string created = table_manifest_path(dir_, "fresh") + ".tmp";
    test_util::write_text(created, "{}");
    // A segment that the flush log names but that cannot be read stays for
    // whoever repairs it, and so does its log.
    test_util::write_text(segment_file_path(dir_, "t", logged), "not a segment");
    ASSERT_OK(storage::wal_append_flush(dir_, "t", logged, 1000, 3, true, core::default_file_system()));

    EngineDatabase db = open(reload);
    for (const std::string& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(db.list_tables().value_or(std::vector<std::string>{}), std::vector<std::string>{"t"});
    EXPECT_TRUE(fs::exists(segment_file_path(dir_, "t", logged)));
    EXPECT_EQ(manifest().segments, names_);
    EXPECT_GE(manifest().high_water_segment.value_or(0), 91u);
    EXPECT_EQ(found_by_number(db), all_documents());
    ASSERT_OK(storage::wal_remove_flush_log(dir_, "t", db.fs()));
    fs::remove(segment_file_path(dir_, "t", logged));
  }
  // A new segment gets a number that no removed one had.
  EngineDatabase db = open();
  ASSERT_OK(add_documents(db, "t", make_documents(1, kDocuments)).status());
  const std::string added = manifest().segments.back();
  EXPECT_GT(*storage::parse_segment_file_name(added), 91u) << added;
}


// ---- the segments' BM25 files loaded straight into the live index ----------

class SegmentBm25LoadTest : public test_util::TempDirTest {
 protected:
  // A table of several segments with awkward rows: empty and Unicode texts,
  // a long document, ids of earlier segments written again by a later one
  // (upserts across segments), and deleted ids.
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    {
      auto db = open_engine_database(dir_, true);
      ASSERT_TRUE(db.is_ok()) << db.message();
      const char* texts[] = {"", "café 東京 naïve", "alpha alpha beta", "ß ß ß gamma", "   ", "delta 😀 epsilon"};
      for (size_t add = 0; add < 3; ++add) {
        std::vector<runtime::DocumentInput> docs;
        for (size_t k = 0; k < 12; ++k) {
          runtime::DocumentInput d;
          d.text = std::string(texts[(k + add) % 6]) + " w" + std::to_string(k * add % 7);
          if (k == 3 && add == 1) {
            for (int i = 0; i < 70000; ++i) d.text += " long";
          }
          if (k % 4 != 0) d.metadata["k"] = std::to_string(k);
          docs.push_back(std::move(d));
        }
        ASSERT_OK(add_documents(*db, "t", std::move(docs)).status());
      }
      const std::vector<uint64_t> deleted = {2, 13, 30};
      ASSERT_OK(delete_documents(*db, "t", deleted).status());
    }
    // Ids 5..9 of the first segment written again, with other texts.
    std::vector<storage::SegmentDocument> again;
    for (uint64_t id = 5; id < 10; ++id) {
      storage::SegmentDocument d;
      d.id = id;
      d.text = "rewritten alpha " + std::string(id % 2 ? "東京" : "");
      again.push_back(std::move(d));
    }
    ASSERT_OK(flush_segment(table(), again, 5, runtime::IngestFlushOptions{}).status());
    auto manifest = storage::load_table_manifest(table_manifest_path(dir_, "t"));
    ASSERT_TRUE(manifest.is_ok()) << manifest.message();
    ASSERT_GE(manifest->segments.size(), 2u);
  }

  Table table() { return Table(dir_, "t", core::default_file_system()); }

  // The index the one-by-one decode and merge gives.
  sparse::Bm25Index plain_index() {
    auto merged = merge_segment_bm25_files(table());
    EXPECT_TRUE(merged.is_ok()) << merged.message();
    EXPECT_TRUE(merged.is_ok() && merged->has_value());
    return sparse::thaw_bm25_snapshot(std::move(**merged));
  }
};

void expect_same_bm25(const sparse::Bm25Index& got, const sparse::Bm25Index& want) {
  test_util::expect_same_bm25_index(got, want, "");
  for (const char* query : {"alpha", "café 東京", "rewritten w3", "long ß", "w0 w1 w2"}) {
    EXPECT_EQ(sparse::bm25_search(got, query, 10, 1.2f, 0.75f), sparse::bm25_search(want, query, 10, 1.2f, 0.75f))
        << query;
  }
}

TEST_F(SegmentBm25LoadTest, DirectLoadEqualsTheOneByOneMerge) {
  auto loaded = load_segment_bm25_index(table());
  ASSERT_TRUE(loaded.is_ok()) << loaded.message();
  ASSERT_TRUE(loaded->has_value());
  expect_same_bm25(**loaded, plain_index());
  // The upserted ids hold both of their postings, as the merge keeps them,
  // and the later segment's length.
  EXPECT_EQ((*loaded)->doc_count, plain_index().doc_count);
  EXPECT_GT((*loaded)->doc_count, (*loaded)->doc_lengths.size());
}

// The table as a reload installs it, whatever "bm25.bin" holds, and when a
// damaged side file sends the load through the one-by-one merge (which
// rebuilds the file).
TEST_F(SegmentBm25LoadTest, ReloadInstallsTheSameIndexThroughEitherPath) {
  const sparse::Bm25Index want = plain_index();
  const std::string table_file = table_bm25_path(dir_, "t");
  ASSERT_TRUE(fs::exists(table_file));
  const std::string held = test_util::read_text(table_file);
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  auto manifest = storage::load_table_manifest(table_manifest_path(dir_, "t"));
  ASSERT_TRUE(manifest.is_ok());
  const std::string first_side = segment_bm25_path(dir_, "t", manifest->segments.front());
  const std::vector<Case> cases = {
      {"bm25.bin present", [] {}},
      {"bm25.bin absent", [&] { fs::remove(table_file); }},
      {"bm25.bin stale",
       [&] {
         auto stale = sparse::encode_qbm3(sparse::build_bm25_snapshot(std::vector<sparse::Bm25Document>{{0, "x"}}));
         ASSERT_TRUE(stale.is_ok());
         test_util::write_text(table_file, *stale);
       }},
      {"a side file damaged", [&] { test_util::write_text(first_side, "QBM3 damaged"); }},
      {"a side file listing more postings than it holds",
       [&] {
         std::string image = test_util::read_text(first_side);
         auto view = sparse::parse_qbm3_header(image);
         ASSERT_TRUE(view.is_ok());
         const uint64_t at = view->postings_base + view->dict[0].postings_offset;
         image[at] = static_cast<char>(image[at] + 1);
         test_util::write_text(first_side, image);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_util::write_text(table_file, held);
    c.change();
    auto db = open_engine_database(dir_, true);
    ASSERT_TRUE(db.is_ok()) << db.message();
    const runtime::TableCorpus* corpus = db->find_corpus("t");
    ASSERT_NE(corpus, nullptr);
    expect_same_bm25(corpus->bm25, want);
    // The documents and their metadata columns: every segment's rows read
    // whole and stored in manifest order (a later segment's row replacing an
    // earlier one's).
    runtime::DocumentTable rows;
    for (const std::string& name : manifest->segments) {
      auto docs = storage::read_segment_docs(segment_file_path(dir_, "t", name));
      ASSERT_TRUE(docs.is_ok()) << docs.message();
      for (storage::SegmentDocument& d : *docs) {
        std::optional<std::vector<float>> embedding;
        if (d.embedding && !d.embedding->empty()) embedding = std::move(d.embedding);
        rows.insert_or_assign_fields(d.id, runtime::CorpusDocument{d.text, std::move(embedding), std::nullopt},
                                     d.metadata);
      }
    }
    EXPECT_EQ(corpus->documents.size(), rows.size());
    EXPECT_TRUE(corpus->documents == rows);
    EXPECT_EQ(corpus->documents.metadata(7), rows.metadata(7));
    EXPECT_TRUE(sparse::decode_qbm3(test_util::read_text(first_side)).is_ok());
    if (HasFailure()) return;
  }
}

// The metadata columns of two tables hold the same keys, dictionaries (texts
// and numbers, in code order) and codes.
void expect_same_metadata_columns(const runtime::DocumentTable& a, const runtime::DocumentTable& b) {
  const runtime::MetadataColumns& x = a.metadata_columns();
  const runtime::MetadataColumns& y = b.metadata_columns();
  ASSERT_EQ(x.keys().size(), y.keys().size());
  for (const auto& [key, position] : x.keys()) {
    const runtime::MetadataColumn* p = x.column(key);
    const runtime::MetadataColumn* q = y.column(key);
    ASSERT_NE(q, nullptr) << key;
    ASSERT_EQ(p->dictionary_size(), q->dictionary_size()) << key;
    for (uint32_t code = 1; code <= p->dictionary_size(); ++code) {
      EXPECT_EQ(p->text(code), q->text(code)) << key;
      EXPECT_EQ(p->number(code), q->number(code)) << key;
    }
    EXPECT_TRUE(std::equal(p->codes().begin(), p->codes().end(), q->codes().begin(), q->codes().end())) << key;
  }
}

// The rows of the manifest's segments placed one by one, as the row-by-row
// load places them: the plain form a table load is compared with.
runtime::DocumentTable rows_placed_one_by_one(const std::string& root, const storage::TableManifestFile& manifest) {
  runtime::DocumentTable rows;
  for (const std::string& name : manifest.segments) {
    auto docs = storage::read_segment_docs(segment_file_path(root, "t", name));
    EXPECT_TRUE(docs.is_ok()) << docs.message();
    if (!docs.is_ok()) continue;
    for (storage::SegmentDocument& d : *docs) {
      rows.insert_or_assign_fields(d.id, runtime::CorpusDocument{d.text, std::nullopt, std::nullopt}, d.metadata);
    }
  }
  return rows;
}

class ReloadMetadataTest : public test_util::TempDirTest {};

TEST_F(ReloadMetadataTest, ReloadedMetadataEqualsTheRowByRowLoad) {
  // Seeded segments with awkward metadata, in a table with typed columns and
  // in one without: missing keys, keys only in some rows or segments, mixed
  // case, numbers as text with spaces, non-numbers, huge values, Unicode,
  // empty texts and values; deletes, and upserts across segments. The reload
  // must equal the segments' rows read whole and placed row by row.
  const std::vector<std::string> keys = {"a", "City", "price", "n", "\xc3\xa9t\xc3\xa9", "zz", ""};
  const std::vector<std::string> values = {"",  " 12 ", "12",  "1e400", "-0", "nan?", "\xe2\x82\xac 5", "x", "7",
                                           "  ", "Paris", "1e-5", "99999999999999999999", "0.1"};
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed" : "untyped");
    const std::string root = dir_ + (typed ? "/typed" : "/untyped");
    std::mt19937 rng(typed ? 5 : 6);
    {
      auto db = open_engine_database(root, true);
      ASSERT_TRUE(db.is_ok()) << db.message();
      if (typed) {
        ASSERT_OK(set_table_column_types(
            Table(root, "t", db->fs()),
            {storage::TypedColumn{"price", core::ColumnTypeSpec{core::ColumnType::Float, std::nullopt}},
             storage::TypedColumn{"n", core::ColumnTypeSpec{core::ColumnType::Int, std::nullopt}}}));
      }
      for (size_t add = 0; add < 4; ++add) {
        std::vector<runtime::DocumentInput> docs;
        for (size_t k = 0; k < 1500; ++k) {
          runtime::DocumentInput d;
          d.text = k % 13 == 0 ? "" : "t\xc3\xa9 w" + std::to_string(rng() % 50);
          for (size_t key = 0; key < std::min(keys.size(), 2 + add * 2); ++key) {
            if (rng() % 4 == 0) continue;
            const std::string& value = values[rng() % values.size()];
            // A value its declared column does not read would refuse the
            // add: the row goes without the key (a null in that column).
            if (typed && ((keys[key] == "price" && !storage::parse_float_value(value)) ||
                          (keys[key] == "n" && !storage::parse_int_values(value)))) {
              continue;
            }
            d.metadata[keys[key]] = value;
          }
          docs.push_back(std::move(d));
        }
        ASSERT_OK(add_documents(*db, "t", std::move(docs)).status());
      }
      std::vector<uint64_t> deleted;
      for (uint64_t id = 3; id < 6000; id += 97) deleted.push_back(id);
      ASSERT_OK(delete_documents(*db, "t", deleted).status());
    }
    // Ids of earlier segments written again with other metadata.
    std::vector<storage::SegmentDocument> again;
    for (uint64_t id = 100; id < 1700; id += 3) {
      storage::SegmentDocument d;
      d.id = id;
      d.text = "again";
      if (id % 2 == 0) d.metadata["zz"] = values[id % values.size()];
      if (id % 5 == 0) d.metadata["NEW"] = std::to_string(id);
      again.push_back(std::move(d));
    }
    const Table t(root, "t", core::default_file_system());
    ASSERT_OK(flush_segment(t, again, 100, runtime::IngestFlushOptions{}).status());

    auto db = open_engine_database(root, true);
    ASSERT_TRUE(db.is_ok()) << db.message();
    const runtime::TableCorpus* corpus = db->find_corpus("t");
    ASSERT_NE(corpus, nullptr);
    auto manifest = storage::load_table_manifest(table_manifest_path(root, "t"));
    ASSERT_TRUE(manifest.is_ok()) << manifest.message();
    const runtime::DocumentTable rows = rows_placed_one_by_one(root, *manifest);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(rows.size(), 5000u);
    EXPECT_TRUE(corpus->documents == rows);
    expect_same_metadata_columns(corpus->documents, rows);
    if (HasFailure()) return;
  }
}

TEST_F(ReloadMetadataTest, DamagedRowCountsInTheManifestLoadTheSameRows) {
  // The row counts of the manifest only size the room made for the rows:
  // counts that are right, zero, short, inflated or past any memory must all
  // load the segments' rows, placed row by row, and nothing else.
  const std::string root = dir_ + "/counts";
  {
    auto db = open_engine_database(root, true);
    ASSERT_TRUE(db.is_ok()) << db.message();
    std::mt19937 rng(9);
    for (size_t add = 0; add < 3; ++add) {
      std::vector<runtime::DocumentInput> docs;
      for (size_t k = 0; k < 700; ++k) {
        runtime::DocumentInput d;
        d.text = "w" + std::to_string(rng() % 40) + " \xc3\xa9 w" + std::to_string(rng() % 9);
        if (rng() % 3 != 0) d.metadata["k"] = std::to_string(rng() % 11);
        if (add == 1) d.metadata["only"] = " 7 ";
        docs.push_back(std::move(d));
      }
      ASSERT_OK(add_documents(*db, "t", std::move(docs)).status());
    }
  }
  const std::string manifest_path = table_manifest_path(root, "t");
  auto written = storage::load_table_manifest(manifest_path);
  ASSERT_TRUE(written.is_ok()) << written.message();
  ASSERT_EQ(written->segment_meta.size(), 3u);
  const runtime::DocumentTable rows = rows_placed_one_by_one(root, *written);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(rows.size(), 2100u);

  struct Case {
    const char* what;
    std::function<uint64_t(size_t segment, uint64_t rows)> count;
  };
  const std::vector<Case> cases = {
      {"as written", [](size_t, uint64_t n) { return n; }},
      {"zero", [](size_t, uint64_t) { return uint64_t{0}; }},
      {"short", [](size_t, uint64_t n) { return n / 3; }},
      {"inflated", [](size_t s, uint64_t n) { return n * 1000 + s; }},
      {"past any memory", [](size_t, uint64_t) { return std::numeric_limits<uint64_t>::max(); }},
      {"mixed", [](size_t s, uint64_t n) { return s == 1 ? std::numeric_limits<uint64_t>::max() / 3 : n + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage::TableManifestFile damaged = *written;
    for (size_t s = 0; s < damaged.segment_meta.size(); ++s) {
      damaged.segment_meta[s].row_count = c.count(s, written->segment_meta[s].row_count);
    }
    ASSERT_OK(storage::save_table_manifest(damaged, manifest_path));
    auto db = open_engine_database(root, true);
    ASSERT_TRUE(db.is_ok()) << db.message();
    const runtime::TableCorpus* corpus = db->find_corpus("t");
    ASSERT_NE(corpus, nullptr);
    EXPECT_TRUE(corpus->documents == rows);
    expect_same_metadata_columns(corpus->documents, rows);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quivra::db
