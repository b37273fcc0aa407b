#include "cluster/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster/best_rows_internal.h"
#include "common/log_capture.h"
#include "common/test_util.h"
#include "loopback_server.h"
#include "scripted_worker.h"

namespace quivra::cluster {
namespace {

using testing::error_answer;
using testing::ok_answer;
using testing::ScriptedWorker;

ClusterConfig config_for(const std::vector<std::string>& addrs) {
  ClusterConfig c;
  c.coordinator_db = "/coordinator";
  for (size_t i = 0; i < addrs.size(); ++i) {
    c.workers.push_back(WorkerNode{"w" + std::to_string(i), addrs[i], "/worker" + std::to_string(i)});
  }
  return c;
}

ClusterConfig config_for(const std::vector<std::unique_ptr<ScriptedWorker>>& workers) {
  std::vector<std::string> addrs;
  for (const auto& w : workers) addrs.push_back(w->addr());
  return config_for(addrs);
}

core::CandidateSet rows(std::vector<uint64_t> ids, std::vector<float> scores) {
  core::CandidateSet s;
  s.ids = std::move(ids);
  s.scores = std::move(scores);
  return s;
}

std::vector<std::unique_ptr<ScriptedWorker>> start_workers(std::vector<std::map<uint32_t, std::string>> tables) {
  std::vector<std::unique_ptr<ScriptedWorker>> out;
  for (auto& t : tables) {
    out.push_back(std::make_unique<ScriptedWorker>(std::move(t)));
    EXPECT_TRUE(out.back()->ok());
  }
  return out;
}

TEST(CoordinatorTest, SegmentGoesToWorkerAtSegmentModCountInListOrder) {
  auto workers = start_workers({{}, {}, {}});
  const ClusterConfig config = config_for(workers);
  const std::vector<uint32_t> segments = {0, 1, 2, 3, 4, 7};
  ASSERT_OK_AND_ASSIGN(core::CandidateSet got,
                       cluster_segment_bm25_search(config, "docs", "red fox", 10, segments, 8));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(workers[0]->segments_asked(), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(workers[1]->segments_asked(), (std::vector<uint32_t>{1, 4, 7}));
  EXPECT_EQ(workers[2]->segments_asked(), (std::vector<uint32_t>{2}));
  for (const auto& w : workers) {
    for (const testing::SeenRequest& r : w->requests()) {
      EXPECT_EQ(r.table, "docs");
      EXPECT_EQ(r.query, "red fox");
      EXPECT_EQ(r.k, 10u);
    }
  }
  EXPECT_EQ(worker_for_segment(7, 2), 1u);
}

TEST(CoordinatorTest, SegmentsBeyondTheManifestAreNotAsked) {
  auto workers = start_workers({{}, {}});
  const ClusterConfig config = config_for(workers);
  const std::vector<uint32_t> segments = {0, 5, 6, 9, 3};
  ASSERT_OK(cluster_segment_bm25_search(config, "docs", "q", 5, segments, 6));
  EXPECT_EQ(workers[0]->segments_asked(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(workers[1]->segments_asked(), (std::vector<uint32_t>{5, 3}));
}

TEST(CoordinatorTest, NothingToAskMakesNoConnectionAndReadsNoSetting) {
  auto workers = start_workers({{}});
  // An unusable time limit would fail any search that sends a request.
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "0");
  const std::vector<uint32_t> none;
  const std::vector<uint32_t> beyond = {4, 5};
  const std::vector<uint32_t> some = {0, 1};
  ASSERT_OK_AND_ASSIGN(core::CandidateSet a, cluster_segment_bm25_search(config_for(workers), "t", "q", 10, none, 9));
  ASSERT_OK_AND_ASSIGN(core::CandidateSet b, cluster_segment_bm25_search(config_for(workers), "t", "q", 10, beyond, 4));
  ASSERT_OK_AND_ASSIGN(core::CandidateSet c, cluster_segment_bm25_search(ClusterConfig{}, "t", "q", 10, some, 9));
  EXPECT_TRUE(a.empty() && b.empty() && c.empty());
  EXPECT_EQ(workers[0]->connections(), 0u);
  EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for(workers), "t", "q", 10, some, 9),
                    "QUIVRA_RPC_TIMEOUT_MS must be a positive whole number of milliseconds");
}

TEST(CoordinatorTest, MergeKeepsTheBestRowsOfEveryAnswerTiesBySmallerId) {
  struct Case {
    std::string name;
    size_t k;
    std::map<uint32_t, std::string> answers;  // one worker serves every segment
    core::CandidateSet want;
  };
  const std::vector<Case> cases = {
      {"ties by smaller id across answers", 3,
       {{0, ok_answer({9, 4}, {1, 1})}, {1, ok_answer({2, 8}, {1, 0.5f})}},
       rows({2, 4, 9}, {1, 1, 1})},
      {"cut to k", 2,
       {{0, ok_answer({1, 2, 3}, {0.3f, 0.2f, 0.1f})}, {1, ok_answer({4, 5, 6}, {0.6f, 0.5f, 0.4f})}},
       rows({4, 5}, {0.6f, 0.5f})},
      // With k = 1 the first two answers alone fill four rows; the best row
      // comes last and still wins.
      {"best row of a late answer", 1,
       {{0, ok_answer({1, 2}, {1, 1})}, {1, ok_answer({3, 4}, {2, 2})}, {2, ok_answer({5}, {9})}},
       rows({5}, {9})},
      {"answers need not be sorted", 2,
       {{0, ok_answer({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5})}, {1, ok_answer({6, 7, 8, 9, 10}, {6, 7, 8, 9, 10})}},
       rows({10, 9}, {10, 9})},
      {"one row per id, its best score", 3,
       {{0, ok_answer({5, 1, 5}, {1, 0, 0.5f})}, {1, ok_answer({1, 5}, {-1, 3})}}, rows({5, 1}, {3, 0})},
      // Repeats of one id would fill the 4 x k places and push out the rest.
      {"repeats take no places", 2,
       {{0, ok_answer({7, 7, 7, 7, 7, 3}, {9, 8, 7, 6, 5, 1})}, {1, ok_answer({7, 7}, {4, 3})}},
       rows({7, 3}, {9, 1})},
      {"k = 0 still asks and finds nothing", 0, {{0, ok_answer({1}, {1})}}, rows({}, {})},
      {"fewer rows than k", 50, {{0, ok_answer({7}, {-1})}, {2, ok_answer({3}, {-2})}}, rows({7, 3}, {-1, -2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker(c.answers);
    ASSERT_TRUE(worker.ok());
    const std::vector<uint32_t> segments = {0, 1, 2};
    ASSERT_OK_AND_ASSIGN(core::CandidateSet got,
                         cluster_segment_bm25_search(config_for({worker.addr()}), "t", "q", c.k, segments, 3));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(worker.segments_asked(), segments);
  }
}

TEST(CoordinatorTest, RowsFromAllWorkersMerge) {
  auto workers = start_workers({{{0, ok_answer({10, 11}, {5, 1})}, {2, ok_answer({12}, {3})}},
                                {{1, ok_answer({20, 21}, {4, 3})}, {3, ok_answer({22}, {6})}}});
  const std::vector<uint32_t> segments = {0, 1, 2, 3};
  ASSERT_OK_AND_ASSIGN(core::CandidateSet got,
                       cluster_segment_bm25_search(config_for(workers), "t", "q", 4, segments, 4));
  EXPECT_EQ(got, rows({22, 10, 20, 12}, {6, 5, 4, 3}));
}

TEST(CoordinatorTest, AskSendsTheLow32BitsOfK) {
  auto workers = start_workers({{}});
  const std::vector<uint32_t> segments = {0};
  ASSERT_OK(cluster_segment_bm25_search(config_for(workers), "t", "q", (size_t{1} << 32) + 5, segments, 1));
  ASSERT_EQ(workers[0]->requests().size(), 1u);
  EXPECT_EQ(workers[0]->requests()[0].k, 5u);
}

TEST(CoordinatorTest, WorkerErrorFailsTheSearchWithItsMessageAndStopsThatWorker) {
  auto workers = start_workers({{{0, ok_answer({1}, {1})}, {2, error_answer("segment 2 is damaged")}}, {}});
  const std::vector<uint32_t> segments = {0, 1, 2, 3, 4};
  EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for(workers), "t", "q", 10, segments, 5),
                    "segment 2 is damaged");
  // Worker 0 serves positions 0, 2 and 4 and stops after its failure at 2.
  EXPECT_EQ(workers[0]->segments_asked(), (std::vector<uint32_t>{0, 2}));
}

TEST(CoordinatorTest, TransportFailureFailsTheSearch) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  auto workers = start_workers({{{0, ok_answer({1}, {1})}}});
  const std::vector<uint32_t> segments = {0, 1};
  EXPECT_ERROR_TEXT(
      cluster_segment_bm25_search(config_for({workers[0]->addr(), refused}), "t", "q", 10, segments, 2),
      "connect " + refused + ": Connection refused (os error 111)");
}

TEST(CoordinatorTest, ReportedFailureIsTheEarliestInTheListNotTheFirstInTime) {
  // Worker 0 serves positions 0 and 2 and fails at 2; worker 1 serves
  // position 1 and fails there, but only answers after worker 0 failed.
  std::promise<void> late_failure_sent;
  std::shared_future<void> late_failure = late_failure_sent.get_future().share();
  ScriptedWorker w0([&](const testing::SeenRequest& r) {
    if (r.segment != 2) return ok_answer({1}, {1});
    late_failure_sent.set_value();
    return error_answer("failure at position 2");
  });
  ScriptedWorker w1([&](const testing::SeenRequest&) {
    late_failure.wait_for(std::chrono::seconds(20));
    return error_answer("failure at position 1");
  });
  ASSERT_TRUE(w0.ok() && w1.ok());
  const std::vector<uint32_t> segments = {0, 1, 2};
  EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for({w0.addr(), w1.addr()}), "t", "q", 10, segments, 3),
                    "failure at position 1");
}

TEST(CoordinatorTest, WorkersAreAskedAtTheSameTime) {
  // Each worker answers only once the other has its request: asked one after
  // the other, the first would give up waiting and answer with an error.
  std::promise<void> a_asked_p, b_asked_p;
  std::shared_future<void> a_asked = a_asked_p.get_future().share();
  std::shared_future<void> b_asked = b_asked_p.get_future().share();
  auto meet = [](std::promise<void>& mine, std::shared_future<void>& other, uint64_t id) {
    mine.set_value();
    if (other.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return error_answer("asked alone");
    return ok_answer({id}, {1});
  };
  ScriptedWorker a([&](const testing::SeenRequest&) { return meet(a_asked_p, b_asked, 1); });
  ScriptedWorker b([&](const testing::SeenRequest&) { return meet(b_asked_p, a_asked, 2); });
  ASSERT_TRUE(a.ok() && b.ok());
  const std::vector<uint32_t> segments = {0, 1};
  ASSERT_OK_AND_ASSIGN(core::CandidateSet got,
                       cluster_segment_bm25_search(config_for({a.addr(), b.addr()}), "t", "q", 10, segments, 2));
  EXPECT_EQ(got, rows({1, 2}, {1, 1}));
}

TEST(BestRowsTest, KeepsTheBestCapRowsWhateverTheOfferOrder) {
  const std::vector<std::pair<uint64_t, float>> offers = {
      {5, 1.0f}, {3, 2.0f}, {9, 2.0f}, {1, -1.0f}, {7, 0.0f}, {2, -0.0f}, {3, 2.0f}, {4, 1.0f}, {6, 3.0f},
  };
  // Best first, each id once: 6 (3), 3 (2), 9 (2), 4 (1), 5 (1), 2 (-0), 7 (0), 1 (-1).
  const core::CandidateSet all = rows({6, 3, 9, 4, 5, 2, 7, 1}, {3, 2, 2, 1, 1, -0.0f, 0, -1});
  for (size_t cap : {0u, 1u, 4u, 5u, 8u, 20u}) {
    SCOPED_TRACE(cap);
    const core::CandidateSet want = core::candidate_set_slice(all, 0, cap);
    for (bool reversed : {false, true}) {
      detail::BestRows best(cap);
      for (size_t i = 0; i < offers.size(); ++i) {
        const auto& [id, score] = offers[reversed ? offers.size() - 1 - i : i];
        best.offer(id, score);
      }
      EXPECT_EQ(best.size(), want.size());
      const core::CandidateSet got = best.take_sorted();
      EXPECT_EQ(got.ids, want.ids);
      EXPECT_EQ(got.scores, want.scores);
    }
  }
}

// Against a plain reference: each id's best score, sorted, cut to the cap.
// Ids repeat often, get better and worse scores, and come back after being
// pushed out.
TEST(BestRowsTest, MatchesTheBestScorePerIdReference) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 200; ++round) {
    const size_t cap = rng() % 12;
    const uint64_t ids = 1 + rng() % 30;
    const size_t n = rng() % 200;
    detail::BestRows best(cap);
    std::map<uint64_t, float> reference;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = rng() % ids;
      const float score = static_cast<float>(static_cast<int>(rng() % 21) - 10) / 4.0f;
      best.offer(id, score);
      auto [it, fresh] = reference.try_emplace(id, score);
      if (!fresh) it->second = std::max(it->second, score);
    }
    core::CandidateSet want;
    for (const auto& [id, score] : reference) core::candidate_set_push(want, id, score);
    core::candidate_set_sort_by_score(want, true);
    want = core::candidate_set_slice(want, 0, cap);
    SCOPED_TRACE(round);
    EXPECT_EQ(best.size(), want.size());
    EXPECT_EQ(best.take_sorted(), want);
  }
}

// The whole stage has one time limit: a worker that answers every request
// well inside it still cannot hold the search for longer.
TEST(CoordinatorTest, TheTimeLimitBoundsTheWholeSearch) {
  ScriptedWorker slow([](const testing::SeenRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ok_answer({r.segment}, {1});
  });
  ASSERT_TRUE(slow.ok());
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "300");
  const std::vector<uint32_t> segments = {0, 1, 2, 3};
  const core::Result<core::CandidateSet> got =
      cluster_segment_bm25_search(config_for({slow.addr()}), "t", "q", 10, segments, 4);
  ASSERT_TRUE(got.is_error());
  EXPECT_TRUE(got.message().starts_with("connect " + slow.addr() + ": ") ||
              got.message().starts_with("receive from " + slow.addr() + ": "))
      << got.message();
  EXPECT_TRUE(got.message().ends_with(": timed out after 300 ms")) << got.message();
  // The requests after the one cut short were never sent.
  EXPECT_LE(slow.requests().size(), 2u);
}

// Calls made with one stage share its deadline: once it has passed, a later
// call fails at once, without connecting, however quick its worker would be.
TEST(CoordinatorTest, CallsOfOneStageShareItsDeadline) {
  std::promise<void> release_p;
  std::shared_future<void> release = release_p.get_future().share();
  ScriptedWorker silent([&](const testing::SeenRequest&) {
    release.wait_for(std::chrono::seconds(20));
    return ok_answer({1}, {1});
  });
  ScriptedWorker quick(std::map<uint32_t, std::string>{{0, ok_answer({2}, {1})}});
  ASSERT_TRUE(silent.ok() && quick.ok());
  const std::vector<uint32_t> segments = {0};
  DistributedStage stage;
  {
    test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "200");
    EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for({silent.addr()}), "t", "q", 10, segments, 1, stage),
                      "receive from " + silent.addr() + ": timed out after 200 ms");
  }
  release_p.set_value();
  // The setting was read once, when the stage began.
  EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for({quick.addr()}), "t", "q", 10, segments, 1, stage),
                    "connect " + quick.addr() + ": timed out after 200 ms");
  EXPECT_EQ(quick.connections(), 0u);
  // A call of a stage of its own has the whole limit.
  ASSERT_OK_AND_ASSIGN(core::CandidateSet got,
                       cluster_segment_bm25_search(config_for({quick.addr()}), "t", "q", 10, segments, 1));
  EXPECT_EQ(got, rows({2}, {1}));
}

// Rows whose ids the table cannot hold are dropped before the merge, with
// one line for the stage, however many calls drop some.
TEST(CoordinatorTest, IdsOutsideTheTableRangeAreDroppedWithALine) {
  auto workers = start_workers(
      {{{0, ok_answer({5, 12, 25, 15}, {9, 1, 8, 2})}, {2, ok_answer({10, 20}, {0.5f, 0.25f})}},
       {{1, ok_answer({21, 9, 13}, {7, 6, 3})}}});
  const ClusterConfig config = config_for(workers);
  const std::vector<uint32_t> segments = {0, 1, 2};
  DistributedStage stage(IdBounds{10, 20});
  test_util::LogCapture log;
  auto first = cluster_segment_bm25_search(config, "t", "q", 2, segments, 3, stage);
  EXPECT_EQ(log.take(),
            "quivra: dropped 4 rows of table t from " + workers[0]->addr() + ", " + workers[1]->addr() +
                ": ids outside the table's id range 10..20\n");
  ASSERT_OK(first);
  EXPECT_EQ(*first, rows({13, 15}, {3, 2}));
  auto second = cluster_segment_bm25_search(config, "t", "q", 10, segments, 3, stage);
  EXPECT_EQ(log.take(), "");
  ASSERT_OK(second);
  EXPECT_EQ(*second, rows({13, 15, 12, 10, 20}, {3, 2, 1, 0.5f, 0.25f}));
  // A stage that knows no range keeps every row.
  ASSERT_OK_AND_ASSIGN(core::CandidateSet all, cluster_segment_bm25_search(config, "t", "q", 1, segments, 3));
  EXPECT_EQ(all, rows({5}, {9}));
}

}  // namespace
}  // namespace quivra::cluster
