// HeldResolver: a name resolver for tests that answers no lookup until the
// test lets it go (or a minute has passed), then fails every lookup, held or
// later, with "no such host". It stands for a resolver that does not answer:
// a call must end by its deadline or stop without its answer. It counts the
// lookups asked of it and those it answered.
//
// Thread-safety: resolve() runs on lookup threads, release() and the counts
// on the test's; all may run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/rpc_client.h"

namespace quivra::cluster::testing {

class HeldResolver final : public NameResolver {
 public:
  static std::shared_ptr<HeldResolver> make() { return std::make_shared<HeldResolver>(); }

  core::Result<std::vector<ResolvedAddress>> resolve(const std::string& host, const std::string&) const override {
    std::unique_lock lock(mu_);
    ++asked_;
    hosts_.push_back(host);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
    ++answered_;
    return core::Status::io_error("no such host");
  }

  // Lets every held lookup answer, and every later one at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Waits (a minute at most) until `n` lookups have been asked.
  bool wait_asked(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return asked_ >= n; });
  }

  size_t asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  size_t answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;                  // guarded by mu_
  mutable size_t asked_ = 0;               // guarded by mu_
  mutable size_t answered_ = 0;            // guarded by mu_
  mutable std::vector<std::string> hosts_;  // guarded by mu_
};

}  // namespace quivra::cluster::testing
