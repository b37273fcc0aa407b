// HeldResolver: a name resolver for tests that answers no lookup until the
// test lets it go (or a minute has passed), then answers every lookup, held
// or later: "no such host" for all, or (Answer::Loopback) 127.0.0.1 at the
// port asked for. Held, it stands for a resolver that does not answer: a call
// must end by its deadline or stop without its answer; let go from the
// start, it stands for a working one. It counts the lookups asked of it and
// those it answered.
//
// In a child process made by fork it answers every lookup at once, as if let
// go, and counts nothing: the child's copy of its state may have been taken
// while a thread of the parent held it.
//
// Thread-safety: resolve() runs on lookup threads, release() and the counts
// on the test's; all may run at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/rpc_client.h"

namespace quivra::cluster::testing {

class HeldResolver final : public NameResolver {
 public:
  enum class Answer { NoSuchHost, Loopback };

  explicit HeldResolver(Answer answer) : answer_(answer) {}

  static std::shared_ptr<HeldResolver> make(Answer answer = Answer::NoSuchHost) {
    return std::make_shared<HeldResolver>(answer);
  }

  core::Result<std::vector<ResolvedAddress>> resolve(const std::string& host, const std::string& port) const override {
    if (::getpid() == owner_) {
      std::unique_lock lock(mu_);
      ++asked_;
      hosts_.push_back(host);
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      ++answered_;
    }
    if (answer_ == Answer::NoSuchHost) return core::Status::io_error("no such host");
    ResolvedAddress a;
    a.family = AF_INET;
    a.socktype = SOCK_STREAM;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.addr_len = sizeof(sockaddr_in);
    return std::vector<ResolvedAddress>{a};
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
  const Answer answer_;
  const pid_t owner_ = ::getpid();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;                   // guarded by mu_
  mutable size_t asked_ = 0;                // guarded by mu_
  mutable size_t answered_ = 0;             // guarded by mu_
  mutable std::vector<std::string> hosts_;  // guarded by mu_
};

}  // namespace quivra::cluster::testing
