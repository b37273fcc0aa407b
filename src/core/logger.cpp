#include "core/logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace quivra::core {
namespace {

constexpr std::string_view kPrefix = "quivra: ";

// Standard error as a sink: the line goes out in one write.
class StandardErrorSink final : public LogSink {
 public:
  void write_line(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

// The current sink and the lock that serialises the lines; never destroyed,
// so threads that log while the process exits find them intact.
struct LogState {
  std::mutex mu;
  StandardErrorSink standard_error;
  LogSink* sink = nullptr;  // null: standard_error; guarded by mu
};

LogState& log_state() {
  static LogState* state = new LogState();
  return *state;
}

void emit(const std::string& line) {
  LogState& state = log_state();
  std::lock_guard lock(state.mu);
  (state.sink != nullptr ? *state.sink : state.standard_error).write_line(line);
}

}  // namespace

void log_line(std::string_view message) {
  std::string line;
  line.reserve(kPrefix.size() + message.size() + 1);
  line += kPrefix;
  line += message;
  line += '\n';
  emit(line);
}

void log_format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, again);
    message.resize(static_cast<size_t>(length));
  }
  va_end(again);
  log_line(message);
}

LogSink* set_log_sink(LogSink* sink) {
  LogState& state = log_state();
  std::lock_guard lock(state.mu);
  LogSink* previous = state.sink;
  state.sink = sink;
  return previous;
}

}  // namespace quivra::core
