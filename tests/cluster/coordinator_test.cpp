#include "cluster/coordinator.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cluster/best_rows_internal.h"
#include "cluster/rpc_client_internal.h"
#include "common/log_capture.h"
#include "common/test_util.h"
#include "core/json_reader.h"
#include "core/json_scanner.h"
#include "core/unicode.h"
#include "held_resolver.h"
#include "loopback_server.h"
#include "scripted_worker.h"
#include "still_clock.h"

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
  // Each answer holds at most k rows, as asked.
  const std::vector<Case> cases = {
      {"ties by smaller id across answers", 3,
       {{0, ok_answer({9, 4}, {1, 1})}, {1, ok_answer({2, 8}, {1, 0.5f})}},
       rows({2, 4, 9}, {1, 1, 1})},
      {"cut to k", 2,
       {{0, ok_answer({1, 2}, {0.3f, 0.2f})}, {1, ok_answer({4, 5}, {0.6f, 0.5f})}, {2, ok_answer({6}, {0.4f})}},
       rows({4, 5}, {0.6f, 0.5f})},
      // With k = 1 the first four answers alone fill four rows; the best row
      // comes last and still wins.
      {"best row of a late answer", 1,
       {{0, ok_answer({1}, {1})},
        {1, ok_answer({2}, {1})},
        {2, ok_answer({3}, {2})},
        {3, ok_answer({4}, {2})},
        {4, ok_answer({5}, {9})}},
       rows({5}, {9})},
      {"answers need not be sorted", 2,
       {{0, ok_answer({1, 2}, {1, 2})}, {1, ok_answer({6, 7}, {6, 7})}, {2, ok_answer({4, 5}, {4, 5})}},
       rows({7, 6}, {7, 6})},
      {"one row per id, its best score", 3,
       {{0, ok_answer({5, 1, 5}, {1, 0, 0.5f})}, {1, ok_answer({1, 5}, {-1, 3})}}, rows({5, 1}, {3, 0})},
      // Repeats of one id would fill the 4 x k places and push out the rest.
      {"repeats take no places", 2,
       {{0, ok_answer({7, 7}, {9, 8})},
        {1, ok_answer({7, 7}, {7, 6})},
        {2, ok_answer({7, 7}, {5, 4})},
        {3, ok_answer({7, 7}, {4, 3})},
        {4, ok_answer({7, 3}, {2, 1})}},
       rows({7, 3}, {9, 1})},
      {"k = 0 still asks and finds nothing", 0, {{0, ok_answer({}, {})}}, rows({}, {})},
      {"fewer rows than k", 50, {{0, ok_answer({7}, {-1})}, {2, ok_answer({3}, {-2})}}, rows({7, 3}, {-1, -2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker(c.answers);
    ASSERT_TRUE(worker.ok());
    const std::vector<uint32_t> segments = {0, 1, 2, 3, 4};
    ASSERT_OK_AND_ASSIGN(core::CandidateSet got,
                         cluster_segment_bm25_search(config_for({worker.addr()}), "t", "q", c.k, segments, 5));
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
                    "worker " + workers[0]->addr() + ": segment 2 is damaged");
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

// A worker that reads each request, answers with what its script gives
// (nothing: it stays silent), and holds the connection until the
// coordinator closes it. Each connection ends when the coordinator closes it
// or when the worker's own wait limit (a minute) runs out, which a search
// that waits for it cannot beat.
class HoldingWorker {
 public:
  // The answer body for a request, or none.
  using Script = std::function<std::optional<std::string>()>;

  explicit HoldingWorker(Script script = [] { return std::nullopt; })
      : script_(std::move(script)),
        asked_(asked_sent_.get_future().share()),
        server_(std::make_unique<testing::LoopbackServer>([this](testing::FramedConnection& c) { serve(c); },
                                                          kWaitLimitMs)) {}

  bool ok() const { return server_->ok(); }
  std::string addr() const { return server_->addr(); }
  // Ready once a request has arrived.
  std::shared_future<void> asked() const { return asked_; }

  // Stops serving (waiting for the connection being served) and gives, for
  // each connection served, whether the coordinator closed it.
  std::vector<bool> stop_and_take_outcomes() {
    server_.reset();
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  static constexpr int kWaitLimitMs = 60000;

  void serve(testing::FramedConnection& c) {
    // A connection closed before its request arrived is closed all the same.
    bool closed = true;
    if (c.read_frame().has_value()) {
      std::call_once(asked_once_, [this] { asked_sent_.set_value(); });
      // The coordinator may close the connection before the answer is all
      // out; waiting for its close tells that apart from a leak.
      if (const std::optional<std::string> answer = script_()) c.write_frame(*answer);
      closed = c.wait_for_peer_close();
    }
    std::lock_guard lock(mu_);
    outcomes_.push_back(closed);
  }

  Script script_;
  std::promise<void> asked_sent_;
  std::once_flag asked_once_;
  std::shared_future<void> asked_;
  std::mutex mu_;
  std::vector<bool> outcomes_;  // guarded by mu_
  std::unique_ptr<testing::LoopbackServer> server_;
};

// The first failure ends the search at once: a worker still silent on its
// request is not waited for, its connection is closed, and the search fails
// with that first failure, whatever the two workers' order in the list.
TEST(CoordinatorTest, TheFirstFailureEndsTheSearchWithoutWaitingForASilentWorker) {
  enum class Failing { Refused, ErrorAnswer, BadScore };
  struct Case {
    std::string name;
    Failing failing;
    bool silent_first;
    std::string want;  // "{addr}" stands for the failing worker's address
  };
  const std::vector<Case> cases = {
      {"refused, then silent", Failing::Refused, false, "connect {addr}: Connection refused (os error 111)"},
      {"silent, then refused", Failing::Refused, true, "connect {addr}: Connection refused (os error 111)"},
      {"error answer", Failing::ErrorAnswer, true, "worker {addr}: disk on fire"},
      {"score beyond the f32 range", Failing::BadScore, false,
       "worker {addr}: invalid value: floating point `1e+300`, expected a finite f32 at line 1 column 54"},
  };
  // The deadline plays no part: the search must end long before it.
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "3600000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingWorker silent;
    ASSERT_TRUE(silent.ok());
    // A worker that answers fails only once the silent one has its request,
    // so the search is sure to have a call to stop.
    ScriptedWorker answering([&](const testing::SeenRequest&) {
      silent.asked().wait_for(std::chrono::seconds(60));
      return c.failing == Failing::ErrorAnswer ? error_answer("disk on fire")
                                               : std::string(R"({"status":"ok","candidates":{"ids":[1],"scores":[1e300]}})");
    });
    ASSERT_TRUE(answering.ok());
    const std::string failing =
        c.failing == Failing::Refused ? "127.0.0.1:" + std::to_string(testing::unused_loopback_port()) : answering.addr();
    const std::vector<std::string> addrs =
        c.silent_first ? std::vector<std::string>{silent.addr(), failing} : std::vector<std::string>{failing, silent.addr()};
    const std::vector<uint32_t> segments = {0, 1};
    std::string want = c.want;
    if (const size_t at = want.find("{addr}"); at != std::string::npos) want.replace(at, 6, failing);

    EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for(addrs), "t", "q", 10, segments, 2), want);
    const std::vector<bool> closed = silent.stop_and_take_outcomes();
    // A refusal may come before the silent worker is even asked.
    if (c.failing != Failing::Refused) {
      EXPECT_EQ(closed.size(), 1u);
    }
    EXPECT_EQ(std::count(closed.begin(), closed.end(), false), 0) << "a connection was left open";
  }
}

// An answer of `rows` rows: ids 1.., scores falling.
std::string large_answer(size_t rows) {
  std::vector<uint64_t> ids(rows);
  std::vector<float> scores(rows);
  for (size_t i = 0; i < rows; ++i) {
    ids[i] = i + 1;
    scores[i] = static_cast<float>(rows - i);
  }
  return ok_answer(ids, scores);
}

// What ends a large answer's work in the tests below, at a moment a watch
// chooses: the stage's deadline, or another worker's failure (through the
// stop).
enum class Cause { Deadline, AnotherWorkersError };

// The moment's end of the work. For the deadline it moves the stage's clock,
// which stands still till then, past a limit of 1000 ms; for the other
// worker's failure it lets that worker answer its error and holds the work
// (a minute at most) until the failure has raised the stop.
class EndOfWork {
 public:
  EndOfWork(Cause cause, testing::StillClock& time)
      : cause_(cause), time_(time), released_(release_.get_future().share()) {}

  // The other worker's answer: its error, once let go.
  std::optional<std::string> other_workers_answer() const {
    released_.wait_for(std::chrono::seconds(60));
    return error_answer("disk on fire");
  }

  // Called by the watch at the moment, on the thread doing the work.
  void now(const AnswerProgress& p) {
    if (cause_ == Cause::Deadline) {
      time_.move_to(1000);
      return;
    }
    let_go();
    pollfd raised{p.stop != nullptr ? p.stop->fd() : -1, POLLIN, 0};
    ::poll(&raised, 1, 60000);
  }

  // Lets the other worker answer, if it has not yet.
  void let_go() {
    std::call_once(once_, [&] { release_.set_value(); });
  }

 private:
  const Cause cause_;
  testing::StillClock& time_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag once_;
};

// The deadline, or another worker's failure (through the stop), ends a large
// answer's work part way, whether it is still being received, decoded or
// merged: the work stops at the first check after that moment, the stage
// fails with the failure that came first, and every connection is closed and
// every call returned when it does. The stage's clock stands still until the
// watch moves it, just before a chosen check of the answer's work; for the
// other worker's failure the watch instead lets that worker answer and holds
// the work there until the failure has raised the stop.
TEST(CoordinatorTest, TheDeadlineAndTheStopEndALargeAnswerPartWay) {
  struct Case {
    AnswerStep step;
    Cause cause;
    std::string want;  // "{a}" stands for the large answer's worker
  };
  const std::vector<Case> cases = {
      {AnswerStep::Receive, Cause::Deadline, "receive from {a}: timed out after 1000 ms"},
      {AnswerStep::Decode, Cause::Deadline, "decode answer from {a}: timed out after 1000 ms"},
      {AnswerStep::Merge, Cause::Deadline, "merge answer from {a}: timed out after 1000 ms"},
      {AnswerStep::Receive, Cause::AnotherWorkersError, "worker {b}: disk on fire"},
      {AnswerStep::Decode, Cause::AnotherWorkersError, "worker {b}: disk on fire"},
      {AnswerStep::Merge, Cause::AnotherWorkersError, "worker {b}: disk on fire"},
  };
  constexpr size_t kRows = 100'000;
  const std::string big = large_answer(kRows);
  // Each step's whole work: bytes received (length field included), values
  // begun ("status", "candidates", "ids", "scores" and the elements), rows.
  const std::map<AnswerStep, uint64_t> whole = {
      {AnswerStep::Receive, big.size() + 4}, {AnswerStep::Decode, 2 * kRows + 4}, {AnswerStep::Merge, kRows}};
  // Long enough for two checks of its receipt however the bytes come.
  ASSERT_GT(big.size(), 4 * kReceiveCheckBytes);
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "1000");

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << ", cause "
                                      << static_cast<int>(c.cause));
    testing::StillClock time;
    EndOfWork end(c.cause, time);
    HoldingWorker a([&] { return big; });
    HoldingWorker b([&] { return end.other_workers_answer(); });
    HoldingWorker silent;
    ASSERT_TRUE(a.ok() && b.ok() && silent.ok());
    const std::vector<std::string> addrs = c.cause == Cause::Deadline
                                               ? std::vector<std::string>{a.addr()}
                                               : std::vector<std::string>{a.addr(), b.addr(), silent.addr()};
    std::vector<uint32_t> segments;
    for (uint32_t i = 0; i < addrs.size(); ++i) segments.push_back(i);

    // The checks of the large answer's work, by step.
    std::mutex mu;
    std::map<AnswerStep, std::vector<uint64_t>> seen;
    size_t told = 0;
    const std::string a_addr = a.addr();
    AnswerWatch watch = [&](const AnswerProgress& p) {
      bool moment = false;
      {
        std::lock_guard lock(mu);
        ++told;
        if (p.addr != a_addr) return;
        std::vector<uint64_t>& done = seen[p.step];
        done.push_back(p.done);
        // The second check of the step: some of its work is done.
        moment = p.step == c.step && done.size() == 2;
      }
      if (moment) end.now(p);
    };
    DistributedStage stage(std::nullopt, time.clock(), watch);
    const core::Result<core::CandidateSet> got =
        cluster_segment_bm25_search(config_for(addrs), "t", "q", kRows, segments, segments.size(), stage);
    size_t told_at_return = 0;
    std::map<AnswerStep, std::vector<uint64_t>> at_return;
    {
      std::lock_guard lock(mu);
      told_at_return = told;
      at_return = seen;
    }
    end.let_go();

    std::string want = c.want;
    if (const size_t at = want.find("{a}"); at != std::string::npos) want.replace(at, 3, a_addr);
    if (const size_t at = want.find("{b}"); at != std::string::npos) want.replace(at, 3, b.addr());
    EXPECT_ERROR_TEXT(got, want);
    // The work of the step stopped at the check the watch was told of at the
    // moment; no later step began.
    const std::vector<uint64_t>& checks = at_return[c.step];
    EXPECT_EQ(checks.size(), 2u) << "checked at " << ::testing::PrintToString(checks);
    if (checks.size() >= 2) {
      EXPECT_LT(checks[1], whole.at(c.step));
    }
    for (AnswerStep later : {AnswerStep::Decode, AnswerStep::Merge}) {
      if (later > c.step) {
        EXPECT_EQ(at_return.count(later), 0u) << "step " << static_cast<int>(later) << " began";
      }
    }
    // Every connection closed and every call returned with the stage: the
    // workers saw each connection closed, and nothing was told afterwards.
    for (HoldingWorker* w : {&a, &b, &silent}) {
      const std::string addr = w->addr();
      const std::vector<bool> closed = w->stop_and_take_outcomes();
      EXPECT_EQ(std::count(closed.begin(), closed.end(), false), 0) << "a connection to " << addr << " was left open";
      // The large answer and the error (when in the list) were asked for;
      // the silent worker may have been stopped before it was.
      if (w != &silent) {
        EXPECT_EQ(closed.size(), w == &a || c.cause == Cause::AnotherWorkersError ? 1u : 0u) << addr;
      }
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(told, told_at_return);
  }
}

// A failure's text can carry a worker's own bytes: it reaches the caller as
// one printable line, so a worker cannot write lines of its own into the
// log that quotes it.
TEST(CoordinatorTest, AWorkersTextReachesTheCallerAsOneLine) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // after "worker {addr}: "
  };
  const std::vector<Case> cases = {
      {"message with line breaks and a NUL",
       error_answer("disk\nquivra: forged line\r\n" + std::string("\0tail\x1b[2K", 9)),
       "disk\\nquivra: forged line\\r\\n\\0tail\\u{1b}[2K"},
      {"malformed answer quoting the worker's tag", R"({"status":"o\nk"})",
       "unknown variant `o\\nk`, expected `ok` or `error` at line 1 column 16"},
      {"plain text", error_answer("segment 2 is damaged"), "segment 2 is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker(std::map<uint32_t, std::string>{{0, c.answer}});
    ASSERT_TRUE(worker.ok());
    const std::vector<uint32_t> segments = {0};
    EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for({worker.addr()}), "t", "q", 10, segments, 1),
                      "worker " + worker.addr() + ": " + c.want);
  }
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
// well inside it still cannot hold the search for longer. The stage's clock
// stands still until the worker moves it.
TEST(CoordinatorTest, TheTimeLimitBoundsTheWholeSearch) {
  testing::StillClock time;
  std::mutex mu;
  std::vector<uint32_t> asked;
  testing::LoopbackServer worker([&](testing::FramedConnection& c) {
    const std::optional<std::string> body = c.read_frame();
    if (!body.has_value()) return;
    const core::Result<core::JsonValue> v = core::parse_json(*body);
    const uint32_t segment = v.is_ok() ? static_cast<uint32_t>(v->find("segment")->as_u64().value_or(99)) : 99;
    {
      std::lock_guard lock(mu);
      asked.push_back(segment);
    }
    if (segment == 0) {
      // Answered with half the limit used.
      time.move_to(150);
      c.write_frame(ok_answer({1}, {1}));
      return;
    }
    // Within its own limit, but past the stage's.
    time.move_to(301);
    c.wait_for_peer_close();
  });
  ASSERT_TRUE(worker.ok());
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "300");
  DistributedStage stage(std::nullopt, time.clock());
  const std::vector<uint32_t> segments = {0, 1, 2, 3};
  EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for({worker.addr()}), "t", "q", 10, segments, 4, stage),
                    "receive from " + worker.addr() + ": timed out after 300 ms");
  // The requests after the one cut short were never sent.
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 1}));
}

// Calls made with one stage share its deadline: once it has passed, a later
// call fails at once, without connecting, however quick its worker would be.
TEST(CoordinatorTest, CallsOfOneStageShareItsDeadline) {
  ScriptedWorker quick(std::map<uint32_t, std::string>{{0, ok_answer({2}, {1})}});
  ASSERT_TRUE(quick.ok());
  const std::vector<uint32_t> segments = {0};
  testing::StillClock time;
  DistributedStage stage(std::nullopt, time.clock());
  {
    test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "200");
    ASSERT_OK_AND_ASSIGN(core::CandidateSet first,
                         cluster_segment_bm25_search(config_for({quick.addr()}), "t", "q", 10, segments, 1, stage));
    EXPECT_EQ(first, rows({2}, {1}));
  }
  time.move_to(200);
  // The setting was read once, when the stage began.
  EXPECT_ERROR_TEXT(cluster_segment_bm25_search(config_for({quick.addr()}), "t", "q", 10, segments, 1, stage),
                    "connect " + quick.addr() + ": timed out after 200 ms");
  EXPECT_EQ(quick.connections(), 1u);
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
  auto first = cluster_segment_bm25_search(config, "t", "q", 4, segments, 3, stage);
  EXPECT_EQ(log.take(),
            "quivra: dropped 4 rows of table t from " + workers[0]->addr() + ", " + workers[1]->addr() +
                ": ids outside the table's id range 10..20\n");
  ASSERT_OK(first);
  EXPECT_EQ(*first, rows({13, 15, 12, 10}, {3, 2, 1, 0.5f}));
  auto second = cluster_segment_bm25_search(config, "t", "q", 10, segments, 3, stage);
  EXPECT_EQ(log.take(), "");
  ASSERT_OK(second);
  EXPECT_EQ(*second, rows({13, 15, 12, 10, 20}, {3, 2, 1, 0.5f, 0.25f}));
  // A stage that knows no range keeps every row.
  ASSERT_OK_AND_ASSIGN(core::CandidateSet all, cluster_segment_bm25_search(config, "t", "q", 4, segments, 3));
  EXPECT_EQ(all, rows({5, 25, 21, 9}, {9, 8, 7, 6}));
}

// How many times `needle` stands in `text`.
size_t occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Waits (a minute at most) until no name lookup runs in the process, so that
// a test leaves none behind.
bool no_lookups_left() {
  for (int i = 0; i < 6000 && detail::name_lookups_running() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return detail::name_lookups_running() == 0;
}

// A worker's host name whose lookup never answers holds the stage no longer
// than its deadline, nor than another worker's failure: the stage ends
// without the lookup's answer.
TEST(CoordinatorTest, ANameLookupThatNeverAnswersEndsByTheDeadlineOrAnotherWorkersFailure) {
  const std::string never = "never.test:7000";
  const std::string refused = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    std::string timeout_ms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"alone, by the deadline", {never}, "100", "connect " + never + ": timed out after 100 ms"},
      {"beside a refused worker", {never, refused}, "3600000",
       "connect " + refused + ": Connection refused (os error 111)"},
      {"after a refused worker", {refused, never}, "3600000",
       "connect " + refused + ": Connection refused (os error 111)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", c.timeout_ms);
    const auto resolver = testing::HeldResolver::make();
    DistributedStage stage(std::nullopt, {}, {}, resolver);
    std::vector<uint32_t> segments;
    for (uint32_t i = 0; i < c.addrs.size(); ++i) segments.push_back(i);
    EXPECT_ERROR_TEXT(
        cluster_segment_bm25_search(config_for(c.addrs), "t", "q", 10, segments, segments.size(), stage), c.want);
    // The stage did not wait for the lookup: it is still held.
    EXPECT_EQ(resolver->answered(), 0u);
    EXPECT_LE(resolver->asked(), 1u);
    resolver->release();
    EXPECT_TRUE(no_lookups_left());
  }
}

// Any number of workers can be named by host: with more names than lookups
// may run at once, the lookups beyond them wait in line for a thread, and
// every worker answers. The resolver holds its lookups until as many as may
// run at once were asked, so the line is sure to form.
TEST(CoordinatorTest, MoreWorkersNamedByHostThanLookupsMayRunAtOnceAllAnswer) {
  constexpr size_t kWorkers = kMaxNameLookups + 8;
  std::vector<std::unique_ptr<ScriptedWorker>> workers;
  std::vector<std::string> addrs;
  std::vector<uint32_t> segments;
  for (uint32_t i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<ScriptedWorker>(
        std::map<uint32_t, std::string>{{i, ok_answer({i + 1}, {static_cast<float>(i + 1)})}}));
    ASSERT_TRUE(workers.back()->ok());
    const std::string addr = workers.back()->addr();
    addrs.push_back("h" + std::to_string(i) + ".test" + addr.substr(addr.rfind(':')));
    segments.push_back(i);
  }
  const auto names = testing::HeldResolver::make(testing::HeldResolver::Answer::Loopback);
  std::thread opener([&] {
    names->wait_asked(kMaxNameLookups);
    names->release();
  });
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "3600000");
  DistributedStage stage(std::nullopt, {}, {}, names);
  const core::Result<core::CandidateSet> got =
      cluster_segment_bm25_search(config_for(addrs), "t", "q", kWorkers, segments, kWorkers, stage);
  names->release();
  opener.join();
  ASSERT_OK(got);
  core::CandidateSet want;
  for (uint64_t id = kWorkers; id >= 1; --id) core::candidate_set_push(want, id, static_cast<float>(id));
  EXPECT_EQ(*got, want);
  EXPECT_EQ(names->asked(), kWorkers);
  for (const auto& w : workers) EXPECT_EQ(w->connections(), 1u) << w->addr();
  EXPECT_TRUE(no_lookups_left());
}

// How a failing worker behaves in the table below.
enum class Fault {
  Refused,
  UnknownName,
  NameWithALineBreak,
  NulInTheAddress,
  ClosedInsideTheLength,
  ClosedInsideTheBody,
  Reset,
  TooLarge,
  ErrorAnswer,
  Malformed,
  TooManyRows,
};

// Every way a worker can fail gives a line that names that worker's address
// once, escaped, and no other worker's: with several workers, the operator
// can tell which one failed. (The time-limit texts, which name it too, are
// shown by the tests of the time limit.)
TEST(CoordinatorTest, EveryFailureLineNamesItsWorkerOnce) {
  struct Case {
    std::string name;
    Fault fault;
    std::string reason;  // how the line ends
  };
  const std::vector<Case> cases = {
      {"refused", Fault::Refused, ": Connection refused (os error 111)"},
      {"unknown host name", Fault::UnknownName, ": no such host"},
      {"host name with a line break", Fault::NameWithALineBreak, ": no such host"},
      // Read up to the NUL, the address would be the failing worker's own.
      {"NUL in the address", Fault::NulInTheAddress, ": NUL byte in the address"},
      {"closed inside the length", Fault::ClosedInsideTheLength, ": connection closed inside the answer length"},
      {"closed inside the body", Fault::ClosedInsideTheBody, ": connection closed inside the answer body"},
      {"reset", Fault::Reset, ": Connection reset by peer (os error 104)"},
      {"too large", Fault::TooLarge, ": RPC response too large"},
      {"the worker's own message", Fault::ErrorAnswer, ": disk on fire"},
      {"malformed answer", Fault::Malformed, ": missing field `status` at line 1 column 1"},
      {"more rows than asked for", Fault::TooManyRows, ": more rows than the 1 asked for at line 1 column 39"},
  };
  const auto names = testing::HeldResolver::make();
  names->release();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker good(std::map<uint32_t, std::string>{{0, ok_answer({1}, {1})}});
    testing::LoopbackServer failing([&](testing::FramedConnection& conn) {
      if (!conn.read_frame().has_value()) return;
      switch (c.fault) {
        case Fault::ClosedInsideTheLength:
          conn.write_all(std::string("\x05\x00", 2));
          return;
        case Fault::ClosedInsideTheBody:
          conn.write_all(testing::frame_bytes(R"({"status":"ok"})").substr(0, 8));
          return;
        case Fault::Reset:
          conn.reset();
          return;
        case Fault::TooLarge:
          conn.write_all(std::string("\x01\x00\x00\x04", 4));
          conn.wait_for_peer_close();
          return;
        case Fault::ErrorAnswer:
          conn.write_frame(error_answer("disk on fire"));
          return;
        case Fault::Malformed:
          conn.write_frame("{}");
          return;
        case Fault::TooManyRows:
          conn.write_frame(ok_answer({1, 2}, {2, 1}));
          return;
        case Fault::NulInTheAddress:
          conn.write_frame(ok_answer({2}, {1}));
          return;
        default:
          return;
      }
    });
    ASSERT_TRUE(good.ok() && failing.ok());
    std::string addr = failing.addr();
    if (c.fault == Fault::Refused) addr = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
    if (c.fault == Fault::UnknownName) addr = "nowhere.test:7000";
    if (c.fault == Fault::NameWithALineBreak) addr = "now\nhere.test:7000";
    if (c.fault == Fault::NulInTheAddress) {
      addr = "127.0.0.1" + std::string("\0junk", 5) + addr.substr(addr.rfind(':'));
    }
    DistributedStage stage(std::nullopt, {}, {}, names);
    const std::vector<uint32_t> segments = {0, 1};
    const core::Result<core::CandidateSet> got =
        cluster_segment_bm25_search(config_for({good.addr(), addr}), "t", "q", 1, segments, 2, stage);
    ASSERT_TRUE(got.is_error());
    const std::string line = got.message();
    EXPECT_EQ(occurrences(line, core::escape_for_line(addr)), 1u) << line;
    EXPECT_EQ(occurrences(line, good.addr()), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(c.reason)) << line;
  }
  EXPECT_TRUE(no_lookups_left());
}

// A worker's string is cut to its first kWorkerTextBytes bytes before it is
// escaped: a long one costs no more than a short one, and the failure is the
// same as escaping the whole and cutting would give for the part kept.
TEST(CoordinatorTest, AWorkersLongStringIsCutBeforeItIsEscaped) {
  // U+0085, a line break that escapes to six bytes each: about 12 MiB when
  // escaped whole.
  std::string nel;
  for (int i = 0; i < (2 << 20); ++i) nel += "\xc2\x85";
  const std::string kept = core::utf8_excerpt(nel, kWorkerTextBytes);
  ASSERT_EQ(kept.size(), kWorkerTextBytes + 3);
  struct Case {
    std::string name;
    std::string answer;
    std::string reason;  // before escaping, after "worker {addr}: "
  };
  const std::vector<Case> cases = {
      {"error message", error_answer(nel), kept},
      {"unknown status", R"({"status":")" + nel + R"("})",
       "unknown variant `" + kept + "`, expected `ok` or `error` at line 1 column " +
           std::to_string(12 + nel.size())},
      {"string for candidates", R"({"status":"ok","candidates":")" + nel + R"("})",
       "invalid type: string \"" + kept + "\", expected a candidate set object at line 1 column " +
           std::to_string(30 + nel.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker(std::map<uint32_t, std::string>{{0, c.answer}});
    ASSERT_TRUE(worker.ok());
    const std::vector<uint32_t> segments = {0};
    const core::Result<core::CandidateSet> got =
        cluster_segment_bm25_search(config_for({worker.addr()}), "t", "q", 10, segments, 1);
    ASSERT_TRUE(got.is_error());
    ASSERT_LE(got.message().size(), 8u * kWorkerTextBytes);
    EXPECT_EQ(got.message(), core::escape_for_line("worker " + worker.addr() + ": " + c.reason));
  }
}

// A long string of an answer is checked as it is decoded, chunk by chunk
// (nothing of it is kept past the cut): the deadline, or another worker's
// failure, ends its decode part way, at the second check of the decode, as
// it ends any other work of the answer.
TEST(CoordinatorTest, TheDeadlineAndTheStopEndTheDecodeOfALongString) {
  // 4 MiB of U+0085, a line break that escapes to six bytes.
  std::string nel;
  for (int i = 0; i < (2 << 20); ++i) nel += "\xc2\x85";
  struct Case {
    std::string name;
    std::string answer;
    Cause cause;
    std::string want;  // "{a}" stands for the long answer's worker, "{b}" for the other
  };
  const std::vector<Case> cases = {
      {"the worker's message, by the deadline", error_answer(nel), Cause::Deadline,
       "decode answer from {a}: timed out after 1000 ms"},
      {"the worker's message, by another worker's failure", error_answer(nel), Cause::AnotherWorkersError,
       "worker {b}: disk on fire"},
      {"a member skipped", R"({"status":"ok","pad":")" + nel + R"("})", Cause::Deadline,
       "decode answer from {a}: timed out after 1000 ms"},
      {"a key", R"({")" + nel + R"(":1,"status":"ok"})", Cause::Deadline,
       "decode answer from {a}: timed out after 1000 ms"},
  };
  // The whole string would take this many checks.
  ASSERT_GE(nel.size() / core::kJsonCheckStringBytes, 60u);
  test_util::ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "1000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StillClock time;
    EndOfWork end(c.cause, time);
    HoldingWorker a([&] { return c.answer; });
    HoldingWorker b([&] { return end.other_workers_answer(); });
    ASSERT_TRUE(a.ok() && b.ok());
    const std::vector<std::string> addrs = c.cause == Cause::Deadline ? std::vector<std::string>{a.addr()}
                                                                      : std::vector<std::string>{a.addr(), b.addr()};
    std::vector<uint32_t> segments;
    for (uint32_t i = 0; i < addrs.size(); ++i) segments.push_back(i);

    std::mutex mu;
    std::map<AnswerStep, size_t> checks;
    const std::string a_addr = a.addr();
    AnswerWatch watch = [&](const AnswerProgress& p) {
      if (p.addr != a_addr) return;
      bool moment = false;
      {
        std::lock_guard lock(mu);
        moment = ++checks[p.step] == 2 && p.step == AnswerStep::Decode;
      }
      if (moment) end.now(p);
    };
    DistributedStage stage(std::nullopt, time.clock(), watch);
    const core::Result<core::CandidateSet> got =
        cluster_segment_bm25_search(config_for(addrs), "t", "q", 10, segments, segments.size(), stage);
    std::map<AnswerStep, size_t> at_return;
    {
      std::lock_guard lock(mu);
      at_return = checks;
    }
    end.let_go();
    std::string want = c.want;
    if (const size_t at = want.find("{a}"); at != std::string::npos) want.replace(at, 3, a_addr);
    if (const size_t at = want.find("{b}"); at != std::string::npos) want.replace(at, 3, b.addr());
    EXPECT_ERROR_TEXT(got, want);
    // The decode ended at the check of the moment, and nothing was merged.
    EXPECT_EQ(at_return[AnswerStep::Decode], 2u);
    EXPECT_EQ(at_return[AnswerStep::Merge], 0u);
    for (HoldingWorker* w : {&a, &b}) {
      const std::vector<bool> closed = w->stop_and_take_outcomes();
      EXPECT_EQ(std::count(closed.begin(), closed.end(), false), 0) << "a connection to " << w->addr() << " was left open";
    }
  }
}

// A worker asked for k rows that answers more has answered wrongly: the
// answer is malformed, its decode ends at the first row past k (the rest is
// neither decoded nor merged), and the stage fails naming the worker.
TEST(CoordinatorTest, AnAnswerWithMoreRowsThanAskedForFailsTheStage) {
  struct Case {
    std::string name;
    size_t k;
    size_t rows;
    std::string reason;  // empty: the answer is taken
  };
  const std::vector<Case> cases = {
      {"as many as asked for", 3, 3, ""},
      {"one more", 2, 3, "more rows than the 2 asked for at line 1 column 41"},
      {"any row when none was asked for", 0, 1, "more rows than the 0 asked for at line 1 column 37"},
      {"far more", 2, 100'000, "more rows than the 2 asked for at line 1 column 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWorker worker(std::map<uint32_t, std::string>{{0, large_answer(c.rows)}});
    ASSERT_TRUE(worker.ok());
    std::mutex mu;
    std::map<AnswerStep, size_t> checks;
    AnswerWatch watch = [&](const AnswerProgress& p) {
      std::lock_guard lock(mu);
      ++checks[p.step];
    };
    DistributedStage stage(std::nullopt, {}, watch);
    const std::vector<uint32_t> segments = {0};
    const core::Result<core::CandidateSet> got =
        cluster_segment_bm25_search(config_for({worker.addr()}), "t", "q", c.k, segments, 1, stage);
    if (c.reason.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->size(), c.rows);
      continue;
    }
    EXPECT_ERROR_TEXT(got, "worker " + worker.addr() + ": " + c.reason);
    std::lock_guard lock(mu);
    // Not one chunk of values was decoded, and nothing was merged.
    EXPECT_EQ(checks[AnswerStep::Decode], 0u);
    EXPECT_EQ(checks[AnswerStep::Merge], 0u);
  }
}

}  // namespace
}  // namespace quivra::cluster
