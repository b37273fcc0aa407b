/*
 * Accumulates wall-clock seconds and calling-thread CPU seconds per named phase in one
 * process-wide table guarded by a mutex. A PHASE(name) statement creates a scoped timer, and when
 * that timer goes out of scope it adds its elapsed times and a count of one under the name.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <time.h>
namespace quivra::tmp {
struct PhaseTotals {
  std::mutex mu;
  std::map<std::string, std::pair<double, double>> t;
  std::map<std::string, long> n;
  ~PhaseTotals() {
    /* Runs at static destruction and prints one stderr line per phase. */
    for (auto& [k, v] : t) std::fprintf(stderr, "PHASE %-40s wall %8.3f cpu %8.3f n %ld\n", k.c_str(), v.first, v.second, n[k]);
  }
};
inline PhaseTotals& phase_totals() { static PhaseTotals p; return p; }
inline double thread_cpu() { timespec t{}; clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t); return t.tv_sec + t.tv_nsec * 1e-9; }
struct PhaseTimer {
  std::string name; std::chrono::steady_clock::time_point s = std::chrono::steady_clock::now(); double c = thread_cpu();
  explicit PhaseTimer(std::string n) : name(std::move(n)) {}
  ~PhaseTimer() {
    double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
    double cc = thread_cpu() - c;
    auto& p = phase_totals(); std::lock_guard l(p.mu); p.t[name].first += w; p.t[name].second += cc; p.n[name]++;
  }
};
}
/* The two-step paste lets __LINE__ expand to its number before ## joins it to the prefix. */
#define PHASE_CAT2(a, b) a##b
#define PHASE_CAT(a, b) PHASE_CAT2(a, b)
#define PHASE(name) ::quivra::tmp::PhaseTimer PHASE_CAT(phase_timer_, __LINE__)(name)
