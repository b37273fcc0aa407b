// Coordinator: the scatter-gather of a distributed segment BM25 search. Each
// segment is asked of the worker its number selects (segment mod worker
// count) with one "segment_search" request; the answers are merged one row
// per id (its best score) into the best rows, sorted by score descending
// (equal scores by smaller id) and cut to the number of hits wanted.
//
// Requests to different workers run at once, one thread per worker; each
// worker's requests go out one after another in list order. The first
// failure ends the search at once: the calls still running on other workers
// are stopped (their connections closed, their name lookups no longer
// waited for), no further request is sent, and the search fails with that
// failure's text, which names the failed worker's address. Without a
// failure the result is the best rows of all answers, whatever the timing;
// when several requests fail at nearly the same moment, which of them is
// first is a matter of timing, but the outcome, a failed search, is not.
//
// One search's distributed stage (a DistributedStage, which may make several
// calls) has one time limit in all: QUIVRA_RPC_TIMEOUT_MS from its first
// request. A request still running at that moment (looking up its worker's
// name, connecting, sending or waiting) fails with its time-limit text, and
// so does any request due after it; the stage then fails as it does for any
// failed request. The time limit and the stop bound the whole of a
// request's work, not only its waits: an answer still being received,
// decoded or merged when either comes ends within one chunk of that work
// (rpc_client.h; a merge checks every kMergeCheckRows rows), and lets go of
// its rows.
//
// Thread-safety: the coordinator only reads its configuration, which must
// outlive it and stay unchanged; searches may run on several threads at once,
// each with its own DistributedStage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "cluster/cluster_config.h"
#include "cluster/rpc_client.h"
#include "core/candidate.h"
#include "core/status.h"

namespace quivra::cluster {

// The position in the worker list of the worker that serves `segment`.
// REQUIRES: worker_count > 0.
inline size_t worker_for_segment(uint32_t segment, size_t worker_count) { return segment % worker_count; }

// Rows of one answer merged between two checks of the stop and the deadline.
inline constexpr size_t kMergeCheckRows = 8192;

// The ids a table's segments may hold: min_id ..= max_id.
struct IdBounds {
  uint64_t min_id = 0;
  uint64_t max_id = 0;
  friend bool operator==(const IdBounds&, const IdBounds&) = default;
};

// What the calls of one search's distributed stage share: the time limit of
// the whole stage and the table's id range. Rows a worker answers with ids
// outside that range cannot belong to the table: they are dropped before the
// merge, and the first call that drops any writes one line to standard
// error: "quivra: dropped {n} rows of table {table} from {addrs}: ids outside
// the table's id range {min}..{max}" (the addresses of the workers that
// answered them, joined with ", ").
//
// Thread-safety: belongs to one search; one call at a time.
class DistributedStage {
 public:
  // A stage that knows no id range: nothing is dropped.
  DistributedStage() = default;
  // `clock` measures the stage's time limit (rpc_client.h); the monotonic
  // clock when empty. `watch`, when set, is told of every check between
  // chunks of the work of the stage's answers (rpc_client.h), from the
  // threads that ask the workers. `resolver` looks up the workers' host
  // names; the system's when empty.
  explicit DistributedStage(std::optional<IdBounds> table_ids, RpcClock clock = {}, AnswerWatch watch = {},
                            std::shared_ptr<const NameResolver> resolver = {})
      : table_ids_(table_ids),
        clock_(std::move(clock)),
        watch_(std::move(watch)),
        resolver_(std::move(resolver)) {}

  const std::optional<IdBounds>& table_ids() const { return table_ids_; }

  // The options of the stage's requests. The first use reads
  // QUIVRA_RPC_TIMEOUT_MS (its error text is the answer, every time) and
  // starts the stage's clock: every later request ends by the same deadline.
  core::Result<RpcOptions> request_options();

 private:
  friend class Coordinator;

  std::optional<IdBounds> table_ids_;
  RpcClock clock_;
  AnswerWatch watch_;
  std::shared_ptr<const NameResolver> resolver_;
  std::optional<core::Result<RpcOptions>> options_;
  bool drops_reported_ = false;
};

class Coordinator {
 public:
  explicit Coordinator(const ClusterConfig& config) : config_(config) {}

  // The best min(k, rows) hits of `segments` of `table` for `query`, best
  // first. `segment_count` is the number of segments in the table manifest:
  // positions at or beyond it hold nothing and are not asked. Every answer
  // contributes: the merge keeps the best 4 x k ids across all answers (no
  // bound when 4 x k overflows) before the final cut, one row per id with
  // its best score. Each request asks for the low 32 bits of k. `stage` is
  // the search's distributed stage (see above); without one the call is a
  // stage of its own, knowing no id range.
  //
  // No request is made, and the result is empty without an error, when the
  // worker list is empty or no segment is left to ask. Otherwise errors: the
  // time limit setting's text (rpc_client.h), the stop signal's text when
  // none can be made, or the failure that ended the search, which names the
  // worker's address once: the text of the failed rpc_call (a time-limit
  // text once the stage's time is up; an answer with more rows than the
  // request's k is malformed), "merge answer from {addr}: timed out after
  // {N} ms" when the time is up while an answer's rows are merged
  // (check_answer_merge), or "worker {addr}: {message}" for a worker's error
  // answer, its message cut to its first kWorkerTextBytes bytes
  // (rpc_message.h). A failure's text may quote the worker's own bytes (its
  // message, or a malformed answer's): it is given as one printable line,
  // line breaks and control characters escaped (core::escape_for_line),
  // after those bytes were cut.
  core::Result<core::CandidateSet> distributed_segment_search(std::string_view table, std::string_view query,
                                                              size_t k, std::span<const uint32_t> segments,
                                                              uint64_t segment_count, DistributedStage& stage) const;
  core::Result<core::CandidateSet> distributed_segment_search(std::string_view table, std::string_view query,
                                                              size_t k, std::span<const uint32_t> segments,
                                                              uint64_t segment_count) const;

 private:
  const ClusterConfig& config_;
};

// The retrieval executor's entry: distributed_segment_search over `config`.
core::Result<core::CandidateSet> cluster_segment_bm25_search(const ClusterConfig& config, std::string_view table,
                                                             std::string_view query, size_t k,
                                                             std::span<const uint32_t> segments,
                                                             uint64_t segment_count, DistributedStage& stage);
core::Result<core::CandidateSet> cluster_segment_bm25_search(const ClusterConfig& config, std::string_view table,
                                                             std::string_view query, size_t k,
                                                             std::span<const uint32_t> segments,
                                                             uint64_t segment_count);

}  // namespace quivra::cluster
