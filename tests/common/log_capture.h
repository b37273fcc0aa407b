// LogCapture: takes the library's log lines for its lifetime, so a test can
// check what the engine reported (and keep it off standard error). The sink
// it replaces comes back when it is destroyed; captures nest.
//
// Thread-safety: the engine may log from any thread while the test reads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace quivra::test_util {

class LogCapture final : public core::LogSink {
 public:
  LogCapture() : previous_(core::set_log_sink(this)) {}
  ~LogCapture() override { core::set_log_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write_line(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }

  // Every line so far, each with its "quivra: " prefix and line feed.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // text(), and starts afresh.
  std::string take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, std::string());
  }

 private:
  core::LogSink* const previous_;
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace quivra::test_util
