// Decoding a worker's answer of N rows (ids up to 2^40, scores with seven
// significant digits): straight into the typed lists, without and with the
// checks of the stop and the deadline that a call makes between chunks (a
// clock read and a look at a stop signal), and through the engine's generic
// JSON tree for comparison. Reports bytes and rows per second; the tree also
// holds one value node per number, which the typed decode avoids.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "cluster/rpc_client.h"
#include "cluster/rpc_message.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quivra::cluster {
namespace {

std::string answer_of(size_t rows) {
  std::mt19937_64 rng(7);
  core::JsonWriter w;
  w.begin_object();
  w.key("status");
  w.string_value("ok");
  w.key("candidates");
  w.begin_object();
  w.key("ids");
  w.begin_array();
  for (size_t i = 0; i < rows; ++i) w.u64_value(rng() >> 24);
  w.end_array();
  w.key("scores");
  w.begin_array();
  for (size_t i = 0; i < rows; ++i) w.f32_value(static_cast<float>(rng() % 10'000'000) / 1e5f);
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

// Decodes the answer of state.range(0) rows, with `check` when given.
void decode_typed(benchmark::State& state, const DecodeCheck* check) {
  const std::string body = answer_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    core::Result<Response> r =
        check != nullptr ? deserialize_rpc_response(body, *check) : deserialize_rpc_response(body);
    if (!r.is_ok()) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DecodeTyped(benchmark::State& state) { decode_typed(state, nullptr); }
BENCHMARK(BM_DecodeTyped)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Arg(6'000'000)->Unit(benchmark::kMillisecond);

// With the checks a call makes: the stop signal looked at and the clock read.
void BM_DecodeTypedChecked(benchmark::State& state) {
  core::Result<RpcStop> stop = RpcStop::make();
  if (!stop.is_ok()) {
    state.SkipWithError(stop.message().c_str());
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const DecodeCheck check = [&](uint64_t) {
    if (stop->raised() || std::chrono::steady_clock::now() >= deadline) return core::Status::io_error("over");
    return core::OkStatus();
  };
  decode_typed(state, &check);
}
BENCHMARK(BM_DecodeTypedChecked)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(6'000'000)
    ->Unit(benchmark::kMillisecond);

void BM_DecodeGenericTree(benchmark::State& state) {
  const std::string body = answer_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    core::Result<core::JsonValue> r = core::parse_json(body);
    if (!r.is_ok()) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeGenericTree)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivra::cluster

BENCHMARK_MAIN();
