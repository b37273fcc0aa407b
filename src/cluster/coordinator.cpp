#include "cluster/coordinator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cluster/best_rows_internal.h"
#include "core/executor.h"
#include "core/logger.h"
#include "core/unicode.h"

namespace quivra::cluster {

namespace {

constexpr size_t kNoFailure = SIZE_MAX;

// What one worker's thread leaves behind: the best rows of its answers and
// the number of rows dropped for ids outside the table's range, or, when its
// failure was the one that ended the stage, that failure.
struct WorkerRun {
  explicit WorkerRun(size_t cap) : best(cap) {}
  detail::BestRows best;
  uint64_t dropped = 0;
  core::Status failure;
};

// A failure as the stage reports it: its text, which may quote the peer's
// own bytes, made one printable line. Every text that reaches here is short
// but for the worker's address: a worker's own strings were cut to
// kWorkerTextBytes as they were decoded.
core::Status quoted(const core::Status& failure) {
  return core::Status::error(failure.kind(), core::escape_for_line(failure.message()));
}

// A worker's error answer as the stage's failure: its message (the start of
// the worker's text).
core::Status worker_error(std::string_view addr, std::string_view message) {
  return worker_failure(core::Status::error(std::string(message)), addr);
}

}  // namespace

core::Result<RpcOptions> DistributedStage::request_options() {
  if (!options_.has_value()) {
    core::Result<RpcOptions> options = rpc_options_from_env();
    if (options.is_ok()) {
      options->clock = clock_;
      options->watch = watch_;
      options->resolver = resolver_;
      options->deadline = rpc_now(clock_) + std::chrono::milliseconds(options->timeout_ms);
    }
    options_ = std::move(options);
  }
  return *options_;
}

core::Result<core::CandidateSet> Coordinator::distributed_segment_search(std::string_view table,
                                                                         std::string_view query, size_t k,
                                                                         std::span<const uint32_t> segments,
                                                                         uint64_t segment_count) const {
  DistributedStage stage;
  return distributed_segment_search(table, query, k, segments, segment_count, stage);
}

core::Result<core::CandidateSet> Coordinator::distributed_segment_search(std::string_view table,
                                                                         std::string_view query, size_t k,
                                                                         std::span<const uint32_t> segments,
                                                                         uint64_t segment_count,
                                                                         DistributedStage& stage) const {
  const size_t n = config_.workers.size();
  if (n == 0) return core::CandidateSet{};
  // Each worker's list positions, in list order.
  std::vector<std::vector<size_t>> plan(n);
  std::vector<size_t> active;
  for (size_t pos = 0; pos < segments.size(); ++pos) {
    if (segments[pos] >= segment_count) continue;
    std::vector<size_t>& mine = plan[worker_for_segment(segments[pos], n)];
    if (mine.empty()) active.push_back(worker_for_segment(segments[pos], n));
    mine.push_back(pos);
  }
  if (active.empty()) return core::CandidateSet{};
  ASSIGN_OR_RETURN(RpcOptions options, stage.request_options());
  const std::optional<IdBounds> bounds = stage.table_ids();
  // With several workers asked at once, the first failure stops the calls
  // still running on the others.
  std::optional<RpcStop> stop;
  if (active.size() > 1) {
    ASSIGN_OR_RETURN(RpcStop made, RpcStop::make());
    stop.emplace(std::move(made));
    options.stop = &*stop;
  }

  const size_t cap = k > SIZE_MAX / 4 ? SIZE_MAX : 4 * k;
  std::vector<WorkerRun> runs;
  runs.reserve(n);
  for (size_t w = 0; w < n; ++w) runs.emplace_back(cap);
  // The worker whose failure ended the stage.
  std::atomic<size_t> failed_worker{kNoFailure};

  // One request and the merge of its answer into `run`.
  auto ask_segment = [&](WorkerRun& run, const std::string& addr, const RpcRequest& request) -> core::Status {
    ASSIGN_OR_RETURN(Response answer, rpc_call(addr, request, options));
    if (answer.kind == ResponseKind::Error) return worker_error(addr, answer.message);
    if (!answer.candidates.has_value()) return core::OkStatus();
    const core::CandidateSet& rows = *answer.candidates;
    const size_t count = rows.ids.size();
    // Chunk by chunk: the stop and the deadline end the merge too.
    for (size_t begin = 0; begin < count; begin += kMergeCheckRows) {
      RETURN_IF_ERROR(check_answer_merge(options, addr, begin));
      const size_t end = std::min(count, begin + kMergeCheckRows);
      for (size_t i = begin; i < end; ++i) {
        const uint64_t id = rows.ids[i];
        if (bounds && (id < bounds->min_id || id > bounds->max_id)) {
          ++run.dropped;
          continue;
        }
        run.best.offer(id, rows.scores[i]);
      }
    }
    return core::OkStatus();
  };

  auto ask_worker = [&](size_t w) {
    RpcRequest request;
    request.table = std::string(table);
    request.query = std::string(query);
    request.k = static_cast<uint32_t>(k);
    WorkerRun& run = runs[w];
    const std::string& addr = config_.workers[w].addr;
    for (size_t pos : plan[w]) {
      if (failed_worker.load() != kNoFailure) return;
      request.segment = segments[pos];
      bool returned = false;
      core::Status status = core::capture_exceptions([&]() -> core::Status {
        core::Status done = ask_segment(run, addr, request);
        returned = true;
        return done;
      });
      // What escaped as an exception (no memory for the rows, say) names no
      // worker yet; every other failure names it already.
      if (!returned) status = worker_failure(status, addr);
      if (status.is_error()) {
        // Only the first failure counts; a call that failed after it (the
        // calls it stopped among them) changes nothing.
        size_t none = kNoFailure;
        if (failed_worker.compare_exchange_strong(none, w)) {
          run.failure = std::move(status);
          if (stop.has_value()) stop->raise();
        }
        return;
      }
    }
  };

  // Every worker is asked at once: the first on the calling thread, the others
  // each on a thread of its own (on the calling thread after the first when
  // their thread cannot be started). All have returned, their connections
  // closed, when this returns.
  core::run_blocking(active.size(), [&](size_t i) { ask_worker(active[i]); });

  uint64_t dropped = 0;
  std::string droppers;
  for (size_t w = 0; w < n; ++w) {
    if (runs[w].dropped == 0) continue;
    dropped += runs[w].dropped;
    droppers += (droppers.empty() ? "" : ", ") + config_.workers[w].addr;
  }
  if (dropped > 0 && !stage.drops_reported_) {
    stage.drops_reported_ = true;
    core::log_format("dropped %llu rows of table %.*s from %s: ids outside the table's id range %llu..%llu",
                     static_cast<unsigned long long>(dropped), static_cast<int>(table.size()), table.data(),
                     droppers.c_str(), static_cast<unsigned long long>(bounds->min_id),
                     static_cast<unsigned long long>(bounds->max_id));
  }

  if (const size_t failed = failed_worker.load(); failed != kNoFailure) return quoted(runs[failed].failure);
  detail::BestRows merged(cap);
  for (const WorkerRun& r : runs) merged.offer_all(r.best);
  core::CandidateSet out = merged.take_sorted();
  if (out.size() > k) out = core::candidate_set_slice(out, 0, k);
  return out;
}

core::Result<core::CandidateSet> cluster_segment_bm25_search(const ClusterConfig& config, std::string_view table,
                                                             std::string_view query, size_t k,
                                                             std::span<const uint32_t> segments,
                                                             uint64_t segment_count, DistributedStage& stage) {
  return Coordinator(config).distributed_segment_search(table, query, k, segments, segment_count, stage);
}

core::Result<core::CandidateSet> cluster_segment_bm25_search(const ClusterConfig& config, std::string_view table,
                                                             std::string_view query, size_t k,
                                                             std::span<const uint32_t> segments,
                                                             uint64_t segment_count) {
  return Coordinator(config).distributed_segment_search(table, query, k, segments, segment_count);
}

}  // namespace quivra::cluster
