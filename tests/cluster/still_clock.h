// StillClock: a clock for the RPC client's time limits that stands still
// until the test moves it, so a test decides the moment a limit runs out
// instead of racing the machine's scheduling. Waits measured by it still
// sleep in real time, at most the time it says is left, and read it again
// when they wake.
//
// Thread-safety: may be read and moved from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "cluster/rpc_client.h"

namespace quivra::cluster::testing {

class StillClock {
 public:
  // An RpcClock that reads this clock; valid while this lives.
  RpcClock clock() const {
    return [this] { return now(); };
  }
  std::chrono::steady_clock::time_point now() const { return start_ + std::chrono::milliseconds(ms_.load()); }
  // Moves the clock to `ms` milliseconds after its start.
  void move_to(int64_t ms) { ms_.store(ms); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ms_{0};
};

}  // namespace quivra::cluster::testing
