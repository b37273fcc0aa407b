// rpc_call: carries one segment-search request to one worker node and brings
// back its answer, on a TCP connection of its own (connect, send one frame,
// read one frame, close). The connection is closed on every path once made.
//
// Every wait has a time limit: the whole call (name lookup, connect, send
// and answer) ends by one deadline, the caller's when it gives one (a
// search's distributed stage shares one among all its calls), else the
// timeout after the request is framed and connecting begins. A caller may
// also stop a call from another thread (RpcStop). The work an answer takes
// once its bytes flow (receiving its body, decoding it, and the caller's
// merge of its rows) ends by the same deadline and stop: it goes on in
// chunks of bounded work, and both are checked between chunks as they are at
// every wait, so a large answer cannot hold its caller past either for
// longer than one chunk. Sends never raise SIGPIPE; the answer buffer grows
// as bytes arrive, so an announced length costs nothing until the bytes are
// there, and a call that fails lets go of its answer, its bytes and what was
// decoded of them, before it returns.
//
// A numeric address needs no lookup. A host name is looked up by a
// NameResolver on a thread of its own while the call waits for it, by the
// deadline and the stop like any other wait; a lookup the call gave up on
// runs on until the resolver answers, and its answer is dropped. Calls that
// want the same name from the same resolver while a lookup of it runs share
// that lookup, so a resolver that never answers holds one thread per name,
// not one per call. At most kMaxNameLookups lookups run at once in the
// process; one more waits in line for a thread to be free, and its call
// waits for it by the same deadline and stop, so any number of workers can
// be named by host. A child process made by fork starts with no lookups of
// its parent's.
//
// Every error text names the worker's address once:
//   "connect {addr}: {reason}"          no resolved address accepted; reason is
//                                       the resolver's or the system's text of
//                                       the last attempt, "address without a
//                                       port", "invalid port", "NUL byte in
//                                       the address", or "timed out after {N}
//                                       ms" (also when the deadline had passed
//                                       before the call began: nothing is then
//                                       connected, nor looked up)
//   "send to {addr}: timed out after {N} ms"
//   "receive from {addr}: timed out after {N} ms"
//   "decode answer from {addr}: timed out after {N} ms"
//   "connect {addr}: stopped", "send to {addr}: stopped",
//   "receive from {addr}: stopped",
//   "decode answer from {addr}: stopped"  the caller's stop was raised
//   "worker {addr}: {reason}"           every other failure, reason being one of
//       "send transferred no bytes"
//       "connection closed inside the answer length"
//       "connection closed inside the answer body"
//       "RPC request too large"         body of 4 GiB or more, nothing sent
//       "RPC response too large"        announced length above 64 MiB, body
//                                       left unread
//       the system's text of a failed send or receive ("... (os error N)")
//       the answer reader's text of a malformed answer (rpc_message.h); an
//       answer with more rows than the request's k is malformed, its
//       decode ending at the first row past k
//
// Thread-safety: calls share no state but the lookups running, and may run
// on any threads at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/rpc_message.h"
#include "core/status.h"

namespace quivra::cluster {

inline constexpr uint64_t kDefaultRpcTimeoutMs = 30000;
// Longer timeouts count as this one (about 24.8 days).
inline constexpr uint64_t kMaxRpcTimeoutMs = 2147483647;

// The clock time limits are measured by; an empty one is the monotonic
// clock. Tests hold time still, or move it on at a chosen moment, with a
// clock of their own.
using RpcClock = std::function<std::chrono::steady_clock::time_point()>;

// The time now by `clock`.
std::chrono::steady_clock::time_point rpc_now(const RpcClock& clock);

// Stops calls from another thread: once raised, every call given it that is
// still running stops waiting at once and fails with "{step} {addr}:
// stopped" ("connect", "send to" or "receive from"); a call that has not
// connected yet connects nowhere. Its connection is closed as after any
// failure. A call that needs no wait to finish may still succeed.
//
// Thread-safety: raise() and raised() may be called from any thread at once,
// also while calls wait on the signal.
class RpcStop {
 public:
  // Errors: "cannot make a stop signal: {system error text}" (no file
  // descriptor left, for instance).
  static core::Result<RpcStop> make();

  RpcStop(RpcStop&& other) noexcept;
  RpcStop& operator=(RpcStop&&) = delete;
  RpcStop(const RpcStop&) = delete;
  ~RpcStop();

  // Idempotent.
  void raise() const;
  bool raised() const;

  // The descriptor the calls wait on: readable once raised.
  int fd() const { return fd_; }

 private:
  explicit RpcStop(int fd) : fd_(fd) {}
  int fd_;
};

// The work an answer takes once its bytes flow: its body received, decoded,
// and its rows merged by the caller (check_answer_merge).
enum class AnswerStep : uint8_t { Receive, Decode, Merge };

// Bytes of an answer's body received between two checks of the stop and the
// deadline. (Decoding checks every kDecodeCheckValues values, rpc_message.h.)
inline constexpr uint64_t kReceiveCheckBytes = 256 << 10;

// One check between chunks of an answer's work, as a watch is told of it.
struct AnswerProgress {
  AnswerStep step = AnswerStep::Receive;
  // How much of the step is done: bytes of the body received, JSON values
  // begun, or rows merged.
  uint64_t done = 0;
  // The worker's address.
  std::string_view addr;
  // The call's stop; null when it has none.
  const RpcStop* stop = nullptr;
};

// Told of every check between chunks of an answer's work just before it is
// made, on the thread doing the work (calls on several threads may tell it
// at once). Tests use it to see how far the work went and to move their
// clock, or wait for the stop, at a chosen point.
using AnswerWatch = std::function<void(const AnswerProgress&)>;

// One address a host name resolved to, as a socket is made and connected
// to it.
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
};

// Turns a worker's host name into the addresses to try, in order. The
// system's resolver is the one every call uses unless its options name
// another; tests supply their own (one that never answers, say).
//
// Thread-safety: resolve() is called on lookup threads, several at once, and
// may still run after the call that asked has returned; the lookup holds the
// resolver until it does.
class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The addresses of `host` (a name, not a numeric address) at the decimal
  // `port`, or the reason there are none (the text after "connect {addr}:
  // "). May block for any time.
  virtual core::Result<std::vector<ResolvedAddress>> resolve(const std::string& host,
                                                             const std::string& port) const = 0;
};

// The system's resolver (getaddrinfo); lives for the process.
std::shared_ptr<const NameResolver> system_name_resolver();

// Name lookups that may run at once in the process, each holding a thread;
// one more waits in line until one of them is over.
inline constexpr size_t kMaxNameLookups = 32;

struct RpcOptions {
  // Milliseconds; at least 1. The {N} of the time-limit texts.
  uint64_t timeout_ms = kDefaultRpcTimeoutMs;
  // When set, the moment by which the call must be done; unset, the call
  // has timeout_ms from the moment it starts connecting.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // What the deadline and every wait are measured by. A wait sleeps in real
  // time and reads the clock again whenever it wakes, at the latest after the
  // time that was left.
  RpcClock clock;
  // When set, raising it stops the call. REQUIRES: it outlives the call.
  const RpcStop* stop = nullptr;
  // When set, told of every check between chunks of an answer's work.
  AnswerWatch watch;
  // Looks up host names; the system's resolver when empty.
  std::shared_ptr<const NameResolver> resolver;
};

// `failure` with "worker {addr}: " before its text: how a failure that does
// not name the worker it met comes to name it.
core::Status worker_failure(const core::Status& failure, std::string_view addr);

// The options from the environment: QUIVRA_RPC_TIMEOUT_MS, a whole number of
// milliseconds (30000 when unset), read as every whole-number setting is (an
// optional "+" and decimal digits within 64 bits). 0 or any other text fails
// with
// "QUIVRA_RPC_TIMEOUT_MS must be a positive whole number of milliseconds".
core::Result<RpcOptions> rpc_options_from_env();

// `addr` is "host:port": a host name or IPv4 address, or an IPv6 address in
// square brackets, then a colon and a decimal port (split at the last colon).
// An address holding a NUL byte names no host: it is refused.
core::Result<Response> rpc_call(std::string_view addr, const RpcRequest& request, const RpcOptions& options);

// The same with the options read from the environment at this call.
core::Result<Response> rpc_call(std::string_view addr, const RpcRequest& request);

// One check between chunks of the work a caller does with an answer after
// its call returned (AnswerStep::Merge; `merged` rows so far): tells
// options.watch, then answers "merge answer from {addr}: stopped" once the
// stop was raised, "merge answer from {addr}: timed out after {N} ms" once
// options.deadline has passed (without a deadline only the stop counts),
// else OK.
core::Status check_answer_merge(const RpcOptions& options, std::string_view addr, uint64_t merged);

}  // namespace quivra::cluster
