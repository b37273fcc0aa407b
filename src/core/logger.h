// The library's diagnostic log: the one place through which engine code
// writes to standard error. A line is "quivra: " + message + "\n", handed
// whole to the current sink; the default sink writes it to standard error
// unchanged. Tests replace the sink to see (and keep quiet) what the engine
// reports, instead of capturing the process's standard error.
//
// Thread-safety: log_line, log_format and set_log_sink may be called from
// any thread. A sink receives one line at a time, never two at once, and is
// no longer called once set_log_sink has returned with another sink in place.
#pragma once

#include <string_view>

namespace quivra::core {

// Where log lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // Receives one whole line: "quivra: ", the message and a line feed.
  virtual void write_line(std::string_view line) = 0;
};

// Writes "quivra: " + `message` + "\n" as one line to the current sink.
void log_line(std::string_view message);

// log_line with the message formatted as std::printf would format it.
void log_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes `sink` the current sink, or standard error again for null, and
// returns the sink it replaces (null for standard error). REQUIRES: `sink`
// outlives its time as the current sink.
LogSink* set_log_sink(LogSink* sink);

}  // namespace quivra::core
