// Loading a segment-only table: a listed segment whose BM25 side file or
// lexicon is missing or damaged (a crash after the segment was listed, or
// damage on disk) gets its side files back from its rows, and the term-route
// file follows, so that a table whose build status reads "ready" finds every
// document by its segment BM25 files. A table whose build is still
// "building" is left to the resumed build.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3.h"
#include "storage/table_manifest.h"
#include "store/build_status.h"
#include "store/deletes.h"
#include "store/engine_database.h"
#include "store/ingest.h"
#include "store/segment_search.h"
#include "store/table_paths.h"
#include "store/term_route_file.h"

namespace quivra::store {
namespace {

namespace fs = std::filesystem;
using testing::make_documents;

constexpr size_t kSegments = 9;  // enough for the routed query mode
constexpr size_t kPerSegment = 5;
constexpr uint64_t kDocuments = kSegments * kPerSegment;

class SegmentOnlyLoadingTest : public test_util::TempDirTest {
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
      auto selected = select_segments_for_query(dir_, "t", static_cast<uint32_t>(kSegments), query,
                                                db.storage_cache.get(), db.fs());
      EXPECT_TRUE(selected.is_ok()) << selected.message();
      if (!selected.is_ok()) continue;
      for (uint32_t position : *selected) {
        auto hits = search_segment_bm25_at(dir_, "t", position, query, 10, db.storage_cache.get(), db.fs());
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

TEST_F(SegmentOnlyLoadingTest, ListedSegmentsGetTheirSideFilesBack) {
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
         ASSERT_OK(build_term_route_file(dir_, "t", core::default_file_system()));
         fs::remove(side(6, "bm25"));
       }},
      {"route removed", [this] { fs::remove(table_route_path(dir_, "t")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    EngineDatabase db = open();
    const std::optional<IndexBuildStatus> status = read_index_build_status(dir_, "t", db.fs());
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

// An unfinished build ("building" at open) is the resume's to finish: the
// load leaves the segments as they are.
TEST_F(SegmentOnlyLoadingTest, AnUnfinishedBuildIsLeftToItsResume) {
  fs::remove(side(1, "bm25"));
  ASSERT_OK(write_build_phase_status(dir_, "t", IndexBuildPhase::SegmentBm25, 0, kSegments,
                                     core::default_file_system()));
  {
    EngineDatabase db = open();
    EXPECT_FALSE(fs::exists(side(1, "bm25")));
    EXPECT_ERROR_TEXT(ensure_no_build_in_progress(db, "t"), "index build in progress for table t");
    ASSERT_OK(db.resume_index_build("t", false));
    EXPECT_EQ(found_by_number(db), all_documents());
  }
}

}  // namespace
}  // namespace quivra::store
