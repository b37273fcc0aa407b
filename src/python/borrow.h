// BorrowFlag: the shared/exclusive use of one Python object of the module.
// 0 is free, a positive value counts shared users, -1 marks exclusive use.
// Taking use never waits: a conflicting call fails at once, and the caller
// raises its exception ("Already borrowed" when exclusive use is refused,
// "Already mutably borrowed" when shared use is refused).
//
// Conflicts arise only between Python threads while one call runs without
// the interpreter lock, or from a call that re-enters the same object. The
// guards give the use back when they go out of scope, on every path.
//
// Thread-safety: the flag is atomic; guards belong to one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace quivra::python {

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

class BorrowFlag {
 public:
  bool try_shared() {
    int64_t current = state_.load(std::memory_order_relaxed);
    while (current >= 0) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};
};

// One held use; empty when it could not be taken.
class Borrow {
 public:
  static Borrow shared(BorrowFlag& flag) { return Borrow(flag.try_shared() ? &flag : nullptr, false); }
  static Borrow exclusive(BorrowFlag& flag) { return Borrow(flag.try_exclusive() ? &flag : nullptr, true); }

  Borrow(Borrow&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (flag_ == nullptr) return;
    if (exclusive_) {
      flag_->release_exclusive();
    } else {
      flag_->release_shared();
    }
  }

  bool held() const { return flag_ != nullptr; }
  // The message of the refusal: "Already borrowed" for exclusive use,
  // "Already mutably borrowed" for shared use.
  const char* refusal() const { return exclusive_ ? kAlreadyBorrowed : kAlreadyMutablyBorrowed; }

 private:
  Borrow(BorrowFlag* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
  BorrowFlag* flag_;
  bool exclusive_;
};

}  // namespace quivra::python
