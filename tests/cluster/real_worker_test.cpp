// Distributed segment search against real workers: two worker processes
// (quivra_segment_worker), each over its own copy of a database directory,
// answer through the table store's segment BM25 path; the coordinator's merge
// must equal the local segment search over the same data.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/coordinator.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "storage/segment_document.h"
#include "storage/storage_cache.h"
#include "db/deletes.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/segment_search.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

// Declared for posix_spawn below, so each worker gets this process's environment.
extern char** environ;

namespace quivra::cluster {
namespace {

// One worker process, stopped by closing its standard input.
class WorkerProcess {
 public:
  // Spawns the program at QUIVRA_SEGMENT_WORKER with a pipe as its standard input; the worker runs
  // until that pipe's write end is closed.
  WorkerProcess(const std::string& root, const std::string& addr_file) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The child must not hold the write end, or its reads would never see end of input when the
    // test closes its copy.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {QUIVRA_SEGMENT_WORKER, root, addr_file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // With pid_ at -1 the wait for the address file and the destructor's waitpid are both skipped.
    if (posix_spawn(&pid_, QUIVRA_SEGMENT_WORKER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_ = fds[1];
    // The worker writes its address once it listens.
    for (int i = 0; i < 2000 && pid_ > 0 && !std::filesystem::exists(addr_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    addr_ = test_util::read_text(addr_file);
  }
  ~WorkerProcess() {
    // Closing the write end gives the worker end of input and it exits; waitpid makes the
    // destructor block until it has.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  const std::string& addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string addr_;
};

class RealWorkerTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    root_ = path("node0");
    // Seven segments of varied texts; a few ids deleted.
    std::mt19937 rng(3);
    const std::vector<std::string> words = {"river", "stone", "light", "cloud", "field", "north",
                                            "glass", "ember", "quiet", "amber", "delta", "forest"};
    uint64_t id = 0;
    for (int s = 0; s < 7; ++s) {
      std::vector<storage::SegmentDocument> docs;
      for (int d = 0; d < 40; ++d) {
        storage::SegmentDocument doc;
        doc.id = id++;
        // Segment s draws from words s..s+5 (mod 12): segment 0 from river..north, segment 6 from
        // glass..forest, so neighbouring segments share words in different mixes.
        for (int w = 0; w < 5; ++w) doc.text += words[(s + rng() % 6) % words.size()] + " ";
        docs.push_back(std::move(doc));
      }
      // Seven batches of 40 with ids running on from the last, so the segments hold ids 0..279.
      auto name = db::flush_batch(db::Table(root_, "t", core::default_file_system()), docs, docs.front().id,
                                  runtime::IngestFlushOptions{});
      ASSERT_TRUE(name.is_ok()) << name.message();
    }
    ASSERT_OK(db::mark_table_segment_only(db::Table(root_, "t", core::default_file_system())));
    auto db = db::open_engine_database(root_, true);
    ASSERT_TRUE(db.is_ok()) << db.message();
    // Deleted before copying, so every node holds the same deleted ids; 279 is the last id
    // written.
    ASSERT_OK(db::delete_documents(*db, "t", std::vector<uint64_t>{3, 50, 51, 120, 279}).status());
    // Each worker node has a copy of its own.
    for (const char* copy : {"node1", "node2"}) {
      // Copied after every write and delete, so the three directories match and the workers'
      // answers can equal the local search over node0.
      std::filesystem::copy(root_, path(copy), std::filesystem::copy_options::recursive);
    }
  }

  // The local answer: every position searched here, merged, best k.
  core::CandidateSet local(const std::string& query, uint64_t k) {
    auto& fs = core::default_file_system();
    storage::StorageCache cache(8, 64 << 20);
    const storage::TombstoneSet deleted = db::load_deleted_ids(db::Table(root_, "t", fs)).value();
    core::CandidateSet merged;
    for (uint32_t p = 0; p < 7; ++p) {
      auto hits = db::search_segment_bm25_at(db::Table(root_, "t", fs), p, query, k, &cache, &deleted);
      EXPECT_TRUE(hits.is_ok()) << hits.message();
      for (size_t i = 0; hits.is_ok() && i < hits->size(); ++i) {
        core::candidate_set_push(merged, hits->ids[i], hits->scores[i]);
      }
    }
    // Each position gives at most k hits; pooling all seven, sorting by score and keeping the
    // first k gives the best k the coordinator must reproduce.
    core::candidate_set_sort_by_score(merged, true);
    return core::candidate_set_slice(merged, 0, k);
  }

  std::string root_;
};

TEST_F(RealWorkerTest, DistributedResultEqualsTheLocalSegmentSearch) {
  WorkerProcess w1(path("node1"), path("w1.addr"));
  WorkerProcess w2(path("node2"), path("w2.addr"));
  ASSERT_FALSE(w1.addr().empty());
  ASSERT_FALSE(w2.addr().empty());
  ClusterConfig config;
  config.workers = {WorkerNode{"w1", w1.addr(), path("node1")}, WorkerNode{"w2", w2.addr(), path("node2")}};
  const Coordinator coordinator(config);

  const std::vector<uint32_t> all = {0, 1, 2, 3, 4, 5, 6};
  // zzz matches no word, so both sides must be empty; k = 500 exceeds the 275 live documents.
  for (const std::string query : {"river", "stone amber", "glass ember forest", "light cloud field north", "zzz"}) {
    for (const uint64_t k : {1u, 5u, 30u, 500u}) {
      ASSERT_OK_AND_ASSIGN(core::CandidateSet distributed,
                           coordinator.distributed_segment_search("t", query, k, all, all.size()));
      const core::CandidateSet expected = local(query, k);
      EXPECT_EQ(distributed, expected) << query << " k " << k;
      // The ids deleted in SetUp; none may come back from any worker.
      for (uint64_t gone : {3u, 50u, 51u, 120u, 279u}) {
        EXPECT_EQ(std::count(distributed.ids.begin(), distributed.ids.end(), gone), 0) << gone;
      }
    }
  }
  // A worker's failure reaches the caller with its text, naming the worker
  // (either may be the first to fail).
  const core::Status failed = coordinator.distributed_segment_search("../x", "river", 5, all, all.size()).status();
  // Built from validate_table_name's own message, so the wording is not repeated here.
  const std::string text = ": " + db::validate_table_name("../x").message();
  EXPECT_TRUE(failed.message() == "worker " + w1.addr() + text || failed.message() == "worker " + w2.addr() + text)
      << failed.message();
}

}  // namespace
}  // namespace quivra::cluster
