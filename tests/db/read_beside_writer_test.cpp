// Reads beside a writer: while one object holds the database open (so no
// later open has the directory to itself and none repairs anything), a
// writer object deletes, adds with an automatic compaction, or compacts
// fully, and
//  - is killed at each of its file-system steps (that step and every later
//    one fail, a failing write torn or not); the holder and new opens beside
//    it (reload on and off) read, then a restarted writer beside them writes
//    on top of what the kill left, and everyone reads again;
//  - goes on to its end while an open beside it is made at each of its
//    steps, or while it runs whole at each file-system call of such an open.
// Every read (scan, fetch, count, BM25 from memory or from the segments'
// side files, dense search from memory) must show a state that existed: no
// id whose delete was acknowledged before the read began, every row
// acknowledged before the object loaded and not since deleted, and the same
// rows by every route.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fault_injection_fs.h"
#include "common/fault_steps.h"
#include "common/forwarding_fs.h"
#include "common/log_capture.h"
#include "common/test_util.h"
#include "db/db_test_util.h"
#include "runtime/dense_routing.h"
#include "sparse/bm25.h"
#include "storage/segment_file.h"
#include "db/compaction_driver.h"
#include "db/deletes.h"
#include "db/document_reads.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace fs = std::filesystem;
using namespace quivra::db::testing;
using IdSet = std::set<uint64_t>;

constexpr const char* kTable = "docs";

// Forwards every call; before the call numbered `at` (from 1, counting the
// mutating calls only, or every call but those of a lock file), runs the
// armed hook once.
class StepHookFileSystem final : public test_util::ObservingFileSystem {
 public:
  StepHookFileSystem(core::FileSystem& inner, bool mutating_only)
      : ObservingFileSystem(inner), mutating_only_(mutating_only) {}

  void arm(uint64_t at, std::function<void()> hook) {
    at_ = at;
    hook_ = std::move(hook);
  }
  uint64_t calls() const { return calls_.load(); }

 private:
  // An open reads files on several pool threads at once: every call takes a
  // number of its own, so the hook runs once, on the thread of call `at_`,
  // and no thread writes the hook while another reads it.
  void observe(const std::string&, bool mutating) override {
    if (mutating_only_ && !mutating) return;
    if (calls_.fetch_add(1) + 1 == at_ && hook_) hook_();
  }

  bool mutating_only_;
  std::atomic<uint64_t> calls_{0};
  uint64_t at_ = 0;
  std::function<void()> hook_;
};

enum class WriterOp { Delete, AutoCompaction, FullCompaction };

// The ids each route of one database object shows.
struct Shown {
  IdSet scanned;
  IdSet fetched;
  uint64_t counted = 0;
  // BM25 for "common", which every row holds: from memory when the table is
  // loaded, else from the listed segments' side files.
  IdSet bm25;
  // Rows found by their own vector (the table held in memory only).
  std::optional<IdSet> dense;
};

// What an object must show: `live` ids all, `gone` ids none; any other id
// may be shown or not, by every route alike, except that a fetch also finds
// rows of `added_since` (added after the object loaded the table) that the
// object does not hold in memory.
struct Expected {
  IdSet live;
  IdSet gone;
  IdSet added_since;
};

IdSet minus(IdSet a, const IdSet& b) {
  for (uint64_t id : b) a.erase(id);
  return a;
}

IdSet common(const IdSet& a, const IdSet& b) {
  IdSet out;
  for (uint64_t id : a) {
    if (b.contains(id)) out.insert(id);
  }
  return out;
}

IdSet with(IdSet a, const IdSet& b) {
  a.insert(b.begin(), b.end());
  return a;
}

IdSet range(uint64_t first, uint64_t end) {
  IdSet out;
  for (uint64_t id = first; id < end; ++id) out.insert(id);
  return out;
}

Shown shown(EngineDatabase& db) {
  Shown s;
  std::vector<uint64_t> all;
  for (uint64_t id = 0; id < 60; ++id) all.push_back(id);
  auto fetched = db.fetch_documents(kTable, all);
  EXPECT_TRUE(fetched.is_ok()) << fetched.message();
  if (fetched.is_ok()) {
    for (const runtime::CorpusDocumentRecord& d : *fetched) {
      s.fetched.insert(d.id);
      EXPECT_EQ(d.text, docs(d.id, 1).front().text) << d.id;
    }
  }
  auto counted = table_row_count(db, kTable);
  EXPECT_TRUE(counted.is_ok()) << counted.message();
  s.counted = counted.value_or(0);
  EXPECT_OK(scan_live_document_ids(
      db, kTable,
      [&](uint64_t id, const storage::TombstoneSet& excluded) {
        if (!excluded.contains(id)) s.scanned.insert(id);
      },
      [&](const std::string& path, const std::vector<storage::TypedColumn>&,
          const storage::TombstoneSet& excluded, core::FileSystem& fs) -> core::Status {
        ASSIGN_OR_RETURN(auto rows, storage::read_segment_docs(path, fs));
        for (const auto& r : rows) {
          if (!excluded.contains(r.id)) s.scanned.insert(r.id);
        }
        return core::OkStatus();
      }));

  auto deleted = table_deleted_ids(db, kTable);
  EXPECT_TRUE(deleted.is_ok()) << deleted.message();
  if (!deleted.is_ok()) return s;
  const storage::TombstoneSet& gone = **deleted;
  const runtime::TableCorpus* corpus = db.find_corpus(kTable);
  if (corpus != nullptr && corpus->bm25.doc_count > 0) {
    const core::CandidateSet hits = sparse::bm25_search(corpus->bm25, "common", 1000, 1.2f, 0.75f);
    for (uint64_t id : hits.ids) {
      if (!gone.contains(id)) s.bm25.insert(id);
    }
    s.dense.emplace();
    for (uint64_t id = 0; id < 60; ++id) {
      if (!corpus->documents.contains(id) || gone.contains(id)) continue;
      // The main graph, and the partition graph the corpus puts the row in.
      const uint32_t partition = runtime::corpus_graph_partition_of(*corpus, id);
      if (contains(runtime::search_table_dense(corpus, unit_vector(id), 5), id) &&
          contains(runtime::search_partition_dense(corpus, partition, unit_vector(id), 5), id)) {
        s.dense->insert(id);
      }
    }
    return s;
  }
  const Table t(db.root(), kTable, db.fs());
  auto paths = list_segment_bm25_paths(t);
  EXPECT_TRUE(paths.is_ok()) << paths.message();
  for (uint32_t p = 0; paths.is_ok() && p < paths->size(); ++p) {
    auto hits = search_segment_bm25_at(t, p, "common", 1000, db.storage_cache(), &gone);
    EXPECT_TRUE(hits.is_ok()) << hits.message();
    if (hits.is_ok()) s.bm25.insert(hits->ids.begin(), hits->ids.end());
  }
  return s;
}

void expect_shows(EngineDatabase& db, const Expected& e, const std::string& who) {
  SCOPED_TRACE(who);
  const Shown s = shown(db);
  EXPECT_EQ(minus(e.live, s.scanned), IdSet{}) << "acknowledged rows not scanned";
  EXPECT_EQ(common(e.gone, s.scanned), IdSet{}) << "deleted rows scanned";
  EXPECT_EQ(minus(s.scanned, s.fetched), IdSet{}) << "scanned rows not fetched";
  EXPECT_EQ(minus(minus(s.fetched, s.scanned), e.added_since), IdSet{}) << "fetched rows not scanned";
  EXPECT_EQ(s.counted, s.scanned.size());
  EXPECT_EQ(s.bm25, s.scanned);
  if (s.dense) {
    EXPECT_EQ(*s.dense, s.scanned);
  }
}

class ReadBesideWriterTest : public ::testing::TestWithParam<WriterOp> {
 protected:
  // Four segments of 10 rows (ids 0..39, with embeddings), ids of base_gone_
  // deleted; made once and copied for every run.
  void SetUp() override {
    base_ = test_util::fresh_temp_dir("quivra_beside_base") + "/db";
    test_util::ScopedEnv off({}, {{"QUIVRA_COMPACT_TIER_THRESHOLD", "1000"}, {"QUIVRA_COMPACT_MAX_SEGMENTS", "1000"}});
    EngineDatabase db = open(base_, true);
    for (uint64_t s = 0; s < 4; ++s) ASSERT_OK(add_documents(db, kTable, docs(s * 10, 10)).status());
    ASSERT_OK(delete_documents(db, kTable, std::vector<uint64_t>(base_gone_.begin(), base_gone_.end())).status());
  }

  std::string copy_of_base() {
    const std::string root = test_util::fresh_temp_dir("quivra_beside_run") + "/db";
    fs::copy(base_, root, fs::copy_options::recursive);
    return root;
  }

  static EngineDatabase open(const std::string& root, bool reload,
                             core::FileSystem& fs = core::default_file_system()) {
    auto db = open_engine_database(root, reload, fs);
    EXPECT_TRUE(db.is_ok()) << db.message();
    return std::move(db).value();
  }

  // The writer's operation; answers whether it was acknowledged. The
  // automatic compaction is that of an add making the fifth segment.
  bool run_op(EngineDatabase& writer) {
    switch (GetParam()) {
      case WriterOp::Delete:
        return delete_documents(writer, kTable, std::vector<uint64_t>(op_deletes_.begin(), op_deletes_.end()))
            .is_ok();
      case WriterOp::AutoCompaction:
        return add_documents(writer, kTable, docs(40, 10)).is_ok();
      case WriterOp::FullCompaction:
        return run_table_compaction(writer, kTable, true).is_ok();
    }
    return false;
  }
  IdSet op_deletes() const { return GetParam() == WriterOp::Delete ? op_deletes_ : IdSet{}; }
  IdSet op_adds() const { return GetParam() == WriterOp::AutoCompaction ? range(40, 50) : IdSet{}; }

  // What an object that loaded before the operation must show, and one that
  // opened after it ended (acknowledged or not).
  Expected before_op(bool acked) const {
    const IdSet gone = acked ? with(base_gone_, op_deletes()) : base_gone_;
    return Expected{minus(minus(range(0, 40), base_gone_), op_deletes()), gone, op_adds()};
  }
  Expected after_op(bool acked) const {
    Expected e = before_op(acked);
    if (acked) e.live = with(e.live, op_adds());
    return e;
  }

  // The mutating steps of the operation, counted on a clean run beside a
  // holder.
  uint64_t op_steps() {
    const std::string root = copy_of_base();
    EngineDatabase holder = open(root, true);
    SyncFreeFileSystem sync_free;
    core::FaultInjectionFileSystem counting(sync_free);
    EngineDatabase writer = open(root, true, counting);
    counting.reset_counters();
    EXPECT_TRUE(run_op(writer));
    return counting.count(core::FaultKind::Any);
  }

  std::string base_;
  const IdSet base_gone_ = {0, 11, 25, 39};
  const IdSet op_deletes_ = {5, 17, 30};
};

// Killed at each step, beside a holder; a restarted writer beside it writes
// on; at last a lone open repairs.
TEST_P(ReadBesideWriterTest, AWriterKilledAtEveryStep) {
  const uint64_t steps = op_steps();
  ASSERT_GT(steps, 4u);
  test_util::LogCapture quiet;  // failed best-effort writes report themselves
  SyncFreeFileSystem sync_free;
  test_util::for_each_fault_step(
      {.last = steps, .partial_write = {true}, .keep_failing = {true}, .stop_at_failure = true},
      [&](const test_util::FaultStep& step) {
        const std::string root = copy_of_base();
        std::optional<EngineDatabase> holder(open(root, true));
        bool acked = false;
        {
          core::FaultInjectionFileSystem faulty(sync_free);
          {
            EngineDatabase writer = open(root, true, faulty);
            faulty.inject(step.fault);
            acked = run_op(writer);
          }  // dropped while every step still fails, as a killed process leaves it
        }
        expect_shows(*holder, before_op(acked), "the holder, after the kill");
        for (const bool reload : {true, false}) {
          EngineDatabase beside = open(root, reload);
          expect_shows(beside, after_op(acked), std::string("an open beside, reload ") + (reload ? "on" : "off"));
        }

        // A restarted writer, beside the holder, writes on top of what the
        // kill left: a delete, then a compaction.
        std::optional<EngineDatabase> lazy(open(root, false));
        {
          EngineDatabase writer = open(root, true, sync_free);
          EXPECT_OK(delete_documents(writer, kTable, std::vector<uint64_t>{7}).status());
          EXPECT_OK(run_table_compaction(writer, kTable, false).status());
        }
        Expected later = after_op(acked);
        later.gone.insert(7);
        later.live.erase(7);
        // The holder answers as of its own open: a delete made since may
        // show or not (it shows once the holder has seen it).
        Expected held = before_op(acked);
        held.live.erase(7);
        expect_shows(*holder, held, "the holder, after the restarted writer");
        expect_shows(*lazy, later, "an open without reload from before the restarted writer");
        for (const bool reload : {true, false}) {
          EngineDatabase beside = open(root, reload);
          expect_shows(beside, later,
                       std::string("an open beside, after the restarted writer, reload ") + (reload ? "on" : "off"));
        }
        lazy.reset();
        holder.reset();
        EngineDatabase lone = open(root, true, sync_free);
        expect_shows(lone, later, "a lone open");
      });
}

// An open made beside the writer at each of its steps (with reload and
// without), read once the writer is done.
TEST_P(ReadBesideWriterTest, AnOpenAtEveryStepOfAWriter) {
  const uint64_t steps = op_steps();
  ASSERT_GT(steps, 4u);
  for (uint64_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE("an open before writer step " + std::to_string(k) + " of " + std::to_string(steps));
    const std::string root = copy_of_base();
    EngineDatabase holder = open(root, true);
    std::optional<EngineDatabase> with_reload;
    std::optional<EngineDatabase> without_reload;
    SyncFreeFileSystem sync_free;
    StepHookFileSystem hooked(sync_free, true);
    hooked.arm(k, [&] {
      with_reload.emplace(open(root, true));
      without_reload.emplace(open(root, false));
    });
    {
      EngineDatabase writer = open(root, true, hooked);
      ASSERT_TRUE(run_op(writer));
    }
    ASSERT_TRUE(with_reload && without_reload);
    // The operation was acknowledged only after these opens began.
    const Expected e{before_op(false).live, base_gone_, op_adds()};
    expect_shows(*with_reload, e, "opened with reload");
    expect_shows(*without_reload, e, "opened without reload");
    expect_shows(holder, before_op(true), "the holder");
    if (HasFailure()) return;
  }
}

// The writer runs its whole operation at each file-system call of an open
// beside it (with reload and without), which then reads.
TEST_P(ReadBesideWriterTest, AWriterAtEveryStepOfAnOpen) {
  for (const bool reload : {true, false}) {
    uint64_t calls = 0;
    {
      const std::string root = copy_of_base();
      EngineDatabase holder = open(root, true);
      StepHookFileSystem counting(core::default_file_system(), false);
      EngineDatabase reader = open(root, reload, counting);
      calls = counting.calls();
    }
    ASSERT_GT(calls, 4u);
    for (uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(std::string("reload ") + (reload ? "on" : "off") + ", the writer at call " + std::to_string(k) +
                   " of " + std::to_string(calls) + " of the open");
      const std::string root = copy_of_base();
      EngineDatabase holder = open(root, true);
      SyncFreeFileSystem sync_free;
      EngineDatabase writer = open(root, true, sync_free);
      bool ran = false;
      StepHookFileSystem hooked(core::default_file_system(), false);
      hooked.arm(k, [&] { ran = run_op(writer); });
      EngineDatabase reader = open(root, reload, hooked);
      if (!ran) continue;  // the open ended before call k
      expect_shows(reader, Expected{before_op(false).live, base_gone_, op_adds()}, "the open");
      if (HasFailure()) return;
    }
  }
}

// The writer runs its whole operation at each file-system call of a fetch,
// a count or a scan of an object opened beside it (with reload and
// without). Each read answers, and from one state: none shows a row deleted
// before it began or leaves out one that no delete touched, and the count
// lies between the two.
TEST_P(ReadBesideWriterTest, AWriterAtEveryStepOfARead) {
  enum class Read { Fetch, Count, Scan };
  std::vector<uint64_t> all;
  for (uint64_t id = 0; id < 60; ++id) all.push_back(id);
  const auto read = [&](EngineDatabase& db, Read what) -> core::Result<IdSet> {
    IdSet ids;
    switch (what) {
      case Read::Fetch: {
        ASSIGN_OR_RETURN(auto fetched, db.fetch_documents(kTable, all));
        for (const runtime::CorpusDocumentRecord& d : fetched) ids.insert(d.id);
        return ids;
      }
      case Read::Count: {
        ASSIGN_OR_RETURN(const uint64_t counted, table_row_count(db, kTable));
        for (uint64_t n = 0; n < counted; ++n) ids.insert(1000 + n);  // only the size counts
        return ids;
      }
      case Read::Scan:
        RETURN_IF_ERROR(scan_live_document_ids(
            db, kTable,
            [&](uint64_t id, const storage::TombstoneSet& excluded) {
              if (!excluded.contains(id)) ids.insert(id);
            },
            [&](const std::string& path, const std::vector<storage::TypedColumn>&,
                const storage::TombstoneSet& excluded, core::FileSystem& fs) -> core::Status {
              ASSIGN_OR_RETURN(auto rows, storage::read_segment_docs(path, fs));
              for (const auto& r : rows) {
                if (!excluded.contains(r.id)) ids.insert(r.id);
              }
              return core::OkStatus();
            }));
        return ids;
    }
    return ids;
  };
  // The operation was acknowledged only after the read began.
  const Expected e{before_op(false).live, base_gone_, op_adds()};
  const IdSet may_show = minus(range(0, 50), e.gone);
  for (const bool reload : {true, false}) {
    for (const Read what : {Read::Fetch, Read::Count, Read::Scan}) {
      const std::string name = std::string(what == Read::Fetch ? "a fetch" : what == Read::Count ? "a count" : "a scan") +
                               ", reload " + (reload ? "on" : "off");
      uint64_t opened = 0;
      uint64_t calls = 0;
      {
        const std::string root = copy_of_base();
        EngineDatabase holder = open(root, true);
        StepHookFileSystem counting(core::default_file_system(), false);
        EngineDatabase reader = open(root, reload, counting);
        opened = counting.calls();
        ASSERT_OK(read(reader, what).status());
        calls = counting.calls() - opened;
      }
      ASSERT_GT(calls, 0u) << name;
      for (uint64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(name + ", the writer at call " + std::to_string(k) + " of " + std::to_string(calls));
        const std::string root = copy_of_base();
        EngineDatabase holder = open(root, true);
        SyncFreeFileSystem sync_free;
        EngineDatabase writer = open(root, true, sync_free);
        StepHookFileSystem hooked(core::default_file_system(), false);
        EngineDatabase reader = open(root, reload, hooked);
        bool ran = false;
        hooked.arm(hooked.calls() + k, [&] { ran = run_op(writer); });
        auto shown_ids = read(reader, what);
        ASSERT_OK(shown_ids.status());
        if (!ran) continue;  // the read ended before call k
        if (what == Read::Count) {
          EXPECT_GE(shown_ids->size(), e.live.size());
          EXPECT_LE(shown_ids->size(), may_show.size());
        } else {
          EXPECT_EQ(minus(e.live, *shown_ids), IdSet{}) << "acknowledged rows not shown";
          EXPECT_EQ(minus(*shown_ids, may_show), IdSet{}) << "deleted rows shown";
        }
        if (HasFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, ReadBesideWriterTest,
                         ::testing::Values(WriterOp::Delete, WriterOp::AutoCompaction, WriterOp::FullCompaction),
                         [](const auto& info) {
                           switch (info.param) {
                             case WriterOp::Delete:
                               return "Delete";
                             case WriterOp::AutoCompaction:
                               return "AutoCompaction";
                             case WriterOp::FullCompaction:
                               return "FullCompaction";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace quivra::db
