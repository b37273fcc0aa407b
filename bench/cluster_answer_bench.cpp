// Decoding a worker's answer of N rows (ids up to 2^40, scores with seven
// significant digits): straight into the typed lists, as the coordinator does,
// and through the engine's generic JSON tree for comparison. Reports bytes
// and rows per second; the tree also holds one value node per number, which
// the typed decode avoids.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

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

void BM_DecodeTyped(benchmark::State& state) {
  const std::string body = answer_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    core::Result<Response> r = deserialize_rpc_response(body);
    if (!r.is_ok()) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeTyped)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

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
