// ScriptedWorker: a loopback worker for tests that reads one "segment_search"
// request per connection, records it, and answers with the body its script
// gives for that request. Requests are checked to be well-formed frames of a
// JSON object; a malformed one is recorded with segment UINT32_MAX and gets no
// answer.
//
// Thread-safety: the script runs on the server's thread; the accessors may be
// called from the test thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace quivra::cluster::testing {

struct SeenRequest {
  std::string body;
  std::string table;
  uint32_t segment = 0;
  std::string query;
  uint64_t k = 0;
};

class ScriptedWorker {
 public:
  // The answer body for a request.
  using Script = std::function<std::string(const SeenRequest&)>;

  explicit ScriptedWorker(Script script);
  // Answers from a table of segment -> body; a segment without an entry
  // (one the worker does not have) gets {"status":"ok"}.
  explicit ScriptedWorker(std::map<uint32_t, std::string> answers);

  bool ok() const { return server_->ok(); }
  std::string addr() const { return server_->addr(); }
  size_t connections() const { return server_->connections(); }
  std::vector<SeenRequest> requests() const;
  std::vector<uint32_t> segments_asked() const;

 private:
  void serve(FramedConnection& c);

  Script script_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;  // guarded by mu_
  std::unique_ptr<LoopbackServer> server_;
};

// {"status":"ok","candidates":{"ids":[...],"scores":[...]}}.
std::string ok_answer(const std::vector<uint64_t>& ids, const std::vector<float>& scores);
// {"status":"error","message":...}.
std::string error_answer(const std::string& message);

}  // namespace quivra::cluster::testing
