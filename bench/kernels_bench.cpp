// Throughput of the vector kernels, with a plain memory-read baseline over the
// same bytes. Every benchmark reports bytes per second (bytes of input read).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "simd/dot_rows.h"
#include "simd/fht.h"
#include "simd/kernel_table.h"
#include "simd/tq_adc.h"

namespace {

using quivra::simd::SimdLevel;

// Cheap deterministic filler: values in [-1, 1).
void fill(std::vector<float>& v, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(static_cast<int32_t>(s >> 32)) * 0x1p-31f;
  }
}

// One matrix per (rows, dim), kept for the whole run so every benchmark over
// a size reads the same bytes.
const std::vector<float>& matrix(size_t rows, size_t dim) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<std::vector<float>>> cache;
  auto& slot = cache[{rows, dim}];
  if (!slot) {
    slot = std::make_unique<std::vector<float>>(rows * dim);
    fill(*slot, rows ^ dim);
  }
  return *slot;
}

void BM_DotF32(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  std::vector<float> a(dim), b(dim);
  fill(a, 1);
  fill(b, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    float s = quivra::simd::dot_f32(a, b);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * dim * sizeof(float)));
}
BENCHMARK(BM_DotF32)->Arg(384)->Arg(768);

// Many rows against one query through the kernel of a chosen level.
void dot_rows_bench(benchmark::State& state, SimdLevel level) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  const std::vector<float>& m = matrix(rows, dim);
  std::vector<float> query(dim), out(rows);
  fill(query, 3);
  const auto kernels = quivra::simd::kernel_table_for(level);
  if (kernels.is_error()) {
    state.SkipWithError(kernels.message().c_str());
    return;
  }
  for (auto _ : state) {
    kernels->dot_rows_strided_kernel(query.data(), dim, m.data(), dim, rows, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * dim * sizeof(float)));
}

void BM_DotRowsAvx2(benchmark::State& state) { dot_rows_bench(state, SimdLevel::Avx2); }
void BM_DotRowsScalar(benchmark::State& state) { dot_rows_bench(state, SimdLevel::Scalar); }

// The same bytes read as rows interleaved by 16 (simd/dot_interleaved.h, the
// layout of the exact scans' row copies): one sequential stream, no
// transposition.
void dot_interleaved_bench(benchmark::State& state, SimdLevel level) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  const std::vector<float>& m = matrix(rows, dim);
  const size_t groups = rows / 16;
  std::vector<float> query(dim), out(groups * 16);
  fill(query, 3);
  const auto kernels = quivra::simd::kernel_table_for(level);
  if (kernels.is_error()) {
    state.SkipWithError(kernels.message().c_str());
    return;
  }
  for (auto _ : state) {
    kernels->dot_interleaved_kernel(query.data(), dim, m.data(), dim, groups, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * groups * 16 * dim * sizeof(float)));
}

void BM_DotInterleavedAvx2(benchmark::State& state) { dot_interleaved_bench(state, SimdLevel::Avx2); }
void BM_DotInterleavedScalar(benchmark::State& state) { dot_interleaved_bench(state, SimdLevel::Scalar); }

// The same scan as one dot_f32 call per row (what a caller without the
// many-rows path would do).
void BM_DotRowsOneByOne(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  const std::vector<float>& m = matrix(rows, dim);
  std::vector<float> query(dim), out(rows);
  fill(query, 3);
  for (auto _ : state) {
    for (size_t r = 0; r < rows; ++r) {
      out[r] = quivra::simd::dot_f32(query, std::span<const float>(m.data() + r * dim, dim));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * dim * sizeof(float)));
}

// Small batches of scattered rows, as a graph walk scores a node's fresh
// neighbours: `batch` rows picked at random from `rows` x 384 per call (1,000
// rows stay in the second-level cache, 100,000 mostly out of cache), through
// the pointer form of the chosen level. 70 is a round of a table's four
// partition walks side by side; 3,200 a long scan of scattered rows.
void dot_rows_batches_bench(benchmark::State& state, SimdLevel level) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const size_t rows = static_cast<size_t>(state.range(1)), dim = 384;
  const std::vector<float>& m = matrix(rows, dim);
  std::vector<float> query(dim), out(batch);
  fill(query, 3);
  const auto kernels = quivra::simd::kernel_table_for(level);
  if (kernels.is_error()) {
    state.SkipWithError(kernels.message().c_str());
    return;
  }
  std::vector<const float*> ptrs(batch);
  uint64_t s = 12345;
  for (auto _ : state) {
    for (const float*& p : ptrs) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      p = m.data() + ((s >> 33) % rows) * dim;
    }
    kernels->dot_rows_pointers_kernel(query.data(), dim, ptrs.data(), batch, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
void BM_DotRowsBatchesAvx2(benchmark::State& state) { dot_rows_batches_bench(state, SimdLevel::Avx2); }
void BM_DotRowsBatchesScalar(benchmark::State& state) { dot_rows_batches_bench(state, SimdLevel::Scalar); }
BENCHMARK(BM_DotRowsBatchesAvx2)->ArgNames({"batch", "rows"})->ArgsProduct({{4, 12, 32, 70, 3200}, {1000, 100000}});
BENCHMARK(BM_DotRowsBatchesScalar)->ArgNames({"batch", "rows"})->ArgsProduct({{12, 32}, {100000}});

// Memory-bandwidth baselines over the same matrix bytes: a plain read (sum of
// 64-bit words) and a memcpy of the whole matrix.
void BM_ReadBaseline(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  const std::vector<float>& m = matrix(rows, dim);
  const size_t bytes = rows * dim * sizeof(float);
  const auto* words = reinterpret_cast<const uint64_t*>(m.data());
  const size_t n_words = bytes / sizeof(uint64_t);
  for (auto _ : state) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n_words; i += 4) {
      s0 += words[i];
      s1 += words[i + 1];
      s2 += words[i + 2];
      s3 += words[i + 3];
    }
    for (; i < n_words; ++i) s0 += words[i];
    uint64_t s = s0 + s1 + s2 + s3;
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  const std::vector<float>& m = matrix(rows, dim);
  std::vector<float> dst(m.size());
  std::memset(dst.data(), 0, dst.size() * sizeof(float));  // fault the pages in
  for (auto _ : state) {
    std::memcpy(dst.data(), m.data(), m.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size() * sizeof(float)));
}

// Sizes: cache-resident (1000 x 384, 1.5 MB), 100k x 384 (154 MB) and
// 1M x 384 (1.5 GB, beyond any cache).
#define QUIVRA_SCAN_SIZES ->Args({1000, 384})->Args({100000, 384})->Args({1000000, 384})
BENCHMARK(BM_ReadBaseline) QUIVRA_SCAN_SIZES;
BENCHMARK(BM_MemcpyBaseline)->Args({1000, 384})->Args({100000, 384});
BENCHMARK(BM_DotRowsAvx2) QUIVRA_SCAN_SIZES;
BENCHMARK(BM_DotRowsScalar) QUIVRA_SCAN_SIZES;
BENCHMARK(BM_DotRowsOneByOne)->Args({1000, 384})->Args({100000, 384});
BENCHMARK(BM_DotInterleavedAvx2) QUIVRA_SCAN_SIZES;
BENCHMARK(BM_DotInterleavedScalar)->Args({1000, 384})->Args({100000, 384});

void BM_AdcScore(benchmark::State& state) {
  const auto bits = static_cast<uint8_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  std::vector<float> query(dim), centroids(size_t{1} << bits);
  fill(query, 4);
  fill(centroids, 5);
  std::vector<uint8_t> codes(dim);
  for (size_t i = 0; i < dim; ++i) codes[i] = static_cast<uint8_t>((i * 7 + 3) % centroids.size());
  const std::vector<uint8_t> packed = quivra::simd::pack_codes(codes, bits).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(query.data());
    auto score = quivra::simd::adc_score(query, packed, bits, centroids);
    benchmark::DoNotOptimize(score);
  }
  state.SetBytesProcessed(static_cast<int64_t>(
      state.iterations() * (dim * sizeof(float) + packed.size())));
}
BENCHMARK(BM_AdcScore)->Args({2, 1024})->Args({4, 1024});

void BM_FhtRotate(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<float> values(n);
  fill(values, 6);
  for (auto _ : state) {
    auto status = quivra::simd::fht_rotate(42, values);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(float)));
}
BENCHMARK(BM_FhtRotate)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
