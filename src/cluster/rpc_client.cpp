#include "cluster/rpc_client.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "cluster/rpc_client_internal.h"
#include "core/env.h"
#include "core/file_system.h"
#include "core/number_text.h"

namespace quivra::cluster {

namespace detail {

std::vector<ResolvedAddress> resolved_addresses(addrinfo* list) {
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.addr_len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string lookup_error_text(int rc, int error) {
  return rc == EAI_SYSTEM ? core::os_error(error).message() : std::string(::gai_strerror(rc));
}

core::Result<WorkerAddress> split_worker_address(std::string_view addr) {
  if (addr.find('\0') != std::string_view::npos) return core::Status::invalid_argument("NUL byte in the address");
  WorkerAddress out;
  std::string_view port;
  const size_t close = addr.starts_with('[') ? addr.find(']') : std::string_view::npos;
  if (close != std::string_view::npos) {
    out.host = std::string(addr.substr(1, close - 1));
    const std::string_view rest = addr.substr(close + 1);
    if (!rest.starts_with(':')) return core::Status::invalid_argument("address without a port");
    port = rest.substr(1);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return core::Status::invalid_argument("address without a port");
    out.host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
  }
  if (port.empty()) return core::Status::invalid_argument("address without a port");
  const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::optional<uint32_t> number = digits ? core::parse_u32(port) : std::nullopt;
  if (!number.has_value() || *number > 65535) return core::Status::invalid_argument("invalid port");
  out.port = std::to_string(*number);
  return out;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Owns one socket and closes it on every path.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string os_text(int code) { return core::os_error(code).message(); }

// How a wait ended.
enum class Wait : uint8_t { Ready, TimedOut, Stopped };

// The limits of one call: the deadline every wait ends by, the time limit
// its texts name, the clock that measures them, and the caller's stop.
class CallLimit {
 public:
  explicit CallLimit(const RpcOptions& options) : CallLimit(options, Clock::time_point{}) {
    deadline_ = options.deadline.value_or(now() + std::chrono::milliseconds(timeout_ms_));
  }
  CallLimit(const RpcOptions& options, Clock::time_point deadline)
      : timeout_ms_(std::clamp<uint64_t>(options.timeout_ms, 1, kMaxRpcTimeoutMs)),
        clock_(options.clock),
        stop_(options.stop),
        watch_(options.watch),
        deadline_(deadline) {}

  Clock::time_point now() const { return rpc_now(clock_); }

  // Why no wait may begin any more, if so: the stop was raised or the time
  // is up.
  std::optional<Wait> over() const {
    if (stop_ != nullptr && stop_->raised()) return Wait::Stopped;
    if (now() >= deadline_) return Wait::TimedOut;
    return std::nullopt;
  }

  // Waits until `fd` is ready for `events` (an error or hang-up counts: the
  // next call on the socket reports it), the deadline passes or the stop is
  // raised. Interrupted waits resume with the time left.
  core::Result<Wait> wait(int fd, short events) const {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now()).count();
      if (left <= 0) return Wait::TimedOut;
      std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{stop_ != nullptr ? stop_->fd() : -1, POLLIN, 0}};
      const int rc = ::poll(p.data(), p.size(), static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (rc < 0 && errno != EINTR) return core::os_error(errno);
      if (rc > 0 && p[1].revents != 0) return Wait::Stopped;
      if (rc > 0) return Wait::Ready;
    }
  }

  // The text of a wait that did not end ready.
  std::string why(Wait w) const {
    return w == Wait::Stopped ? std::string("stopped") : "timed out after " + std::to_string(timeout_ms_) + " ms";
  }

  // A check between chunks of an answer's work: the watch is told, then
  // "{step} {addr}: {why}" once no wait may begin any more.
  core::Status check(AnswerStep step, uint64_t done, std::string_view addr) const {
    if (watch_) watch_(AnswerProgress{step, done, addr, stop_});
    const std::optional<Wait> w = over();
    if (!w.has_value()) return core::OkStatus();
    return core::Status::io_error(std::string(step_text(step)) + " " + std::string(addr) + ": " + why(*w));
  }

 private:
  static std::string_view step_text(AnswerStep step) {
    switch (step) {
      case AnswerStep::Receive:
        return "receive from";
      case AnswerStep::Decode:
        return "decode answer from";
      case AnswerStep::Merge:
        break;
    }
    return "merge answer from";
  }

  uint64_t timeout_ms_;
  const RpcClock& clock_;
  const RpcStop* stop_;
  const AnswerWatch& watch_;
  Clock::time_point deadline_;
};

// ---- Name lookups -------------------------------------------------------------

// One lookup of one name by one resolver. The thread that runs it and every
// call waiting for the answer share it; the last of them frees it, so a call
// that gives up leaves nothing the thread still needs.
struct Lookup {
  using Key = std::tuple<const NameResolver*, std::string, std::string>;

  Lookup(RpcStop signal, std::shared_ptr<const NameResolver> by, Key name)
      : done(std::move(signal)), resolver(std::move(by)), key(std::move(name)) {}

  // Raised once `answer` is set: the calls wait on it as on their stop.
  RpcStop done;
  const std::shared_ptr<const NameResolver> resolver;
  const Key key;
  std::mutex mu;
  std::optional<core::Result<std::vector<ResolvedAddress>>> answer;  // guarded by mu
  // Calls waiting for the answer; guarded by the table's lock.
  size_t waiting = 0;
};

// The lookups of the process, by resolver, host and port: those running,
// each on a thread of its own, and those waiting for a thread. At most
// kMaxNameLookups threads run lookups; a lookup beyond them waits in line,
// and a thread whose lookup is over takes the first one in line that a call
// still waits for (the others are dropped unasked). A lookup's entry lives
// until its answer is in.
//
// After a fork the child has none of the parent's lookup threads: it starts
// with a table of its own (see after_fork_in_child), so its lookups neither
// wait for the parent's nor count them.
class RunningLookups {
 public:
  // The process's one table; never destroyed, as lookup threads may outlive
  // the callers that began them (even the process's exit).
  static RunningLookups& get() {
    [[maybe_unused]] static const bool made = [] {
      instance_ = new RunningLookups();
      ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
      return true;
    }();
    return *instance_;
  }

  // The lookup of the name, running or in line, or a new one: begun on a
  // thread of its own when fewer than kMaxNameLookups run, else put in line.
  // The caller waits for it until leave().
  core::Result<std::shared_ptr<Lookup>> join(const std::shared_ptr<const NameResolver>& resolver,
                                             const detail::WorkerAddress& where) {
    Lookup::Key key{resolver.get(), where.host, where.port};
    std::lock_guard lock(mu_);
    if (const auto it = lookups_.find(key); it != lookups_.end()) {
      ++it->second->waiting;
      return it->second;
    }
    ASSIGN_OR_RETURN(RpcStop done, RpcStop::make());
    auto lookup = std::make_shared<Lookup>(std::move(done), resolver, key);
    if (threads_ < kMaxNameLookups) {
      try {
        std::thread([this, lookup]() { serve(lookup); }).detach();
      } catch (const std::system_error& e) {
        return core::Status::unavailable(std::string("cannot start a name lookup: ") + e.what());
      }
      ++threads_;
      ++started_;
    } else {
      in_line_.push_back(lookup);
    }
    lookup->waiting = 1;
    lookups_.emplace(std::move(key), lookup);
    return lookup;
  }

  // The caller no longer waits for `lookup`.
  void leave(Lookup& lookup) {
    std::lock_guard lock(mu_);
    --lookup.waiting;
  }

  size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  size_t in_line() const {
    std::lock_guard lock(mu_);
    return in_line_.size();
  }
  uint64_t started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  RunningLookups() = default;

  // The lock is held across a fork, so that no thread changes the table
  // meanwhile. Only the forking thread lives on in the child: the lookups
  // running or in line there would never end, and their signals are the
  // parent's, so the child starts afresh with a table of its own (the copy
  // is left as it is: what it holds belongs to threads that are not there).
  static void before_fork() { instance_->mu_.lock(); }
  static void after_fork_in_parent() { instance_->mu_.unlock(); }
  static void after_fork_in_child() { instance_ = new RunningLookups(); }

  // Set once by get(), and anew only in a forked child while it runs the
  // forking thread alone.
  static inline RunningLookups* instance_ = nullptr;

  // A lookup thread's work: its lookup, then each lookup in line that a call
  // still waits for. An entry is removed only after its answer is set, so a
  // call that joins the lookup in between finds it answered.
  void serve(std::shared_ptr<Lookup> lookup) {
    while (lookup != nullptr) {
      core::Result<std::vector<ResolvedAddress>> answer =
          core::capture_exceptions([&]() -> core::Result<std::vector<ResolvedAddress>> {
            return lookup->resolver->resolve(std::get<1>(lookup->key), std::get<2>(lookup->key));
          });
      {
        std::lock_guard lock(lookup->mu);
        lookup->answer = std::move(answer);
      }
      lookup->done.raise();
      std::lock_guard lock(mu_);
      lookups_.erase(lookup->key);
      lookup = next_in_line();
      if (lookup == nullptr) --threads_;
    }
  }

  // The first lookup in line that a call waits for; those before it, which
  // none does, are dropped. REQUIRES: mu_ held.
  std::shared_ptr<Lookup> next_in_line() {
    while (!in_line_.empty()) {
      std::shared_ptr<Lookup> next = std::move(in_line_.front());
      in_line_.pop_front();
      if (next->waiting > 0) return next;
      lookups_.erase(next->key);
    }
    return nullptr;
  }

  mutable std::mutex mu_;
  std::map<Lookup::Key, std::shared_ptr<Lookup>> lookups_;  // guarded by mu_
  std::deque<std::shared_ptr<Lookup>> in_line_;             // guarded by mu_
  size_t threads_ = 0;                                      // guarded by mu_
  uint64_t started_ = 0;                                    // guarded by mu_
};

// The addresses `where` stands for: a numeric address as it is, a host name
// as `resolver` answers by the call's deadline and stop. Errors are reason
// texts (the caller puts "connect {addr}: " in front).
core::Result<std::vector<ResolvedAddress>> look_up(const detail::WorkerAddress& where,
                                                   const std::shared_ptr<const NameResolver>& resolver,
                                                   const CallLimit& limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A numeric host is taken apart on the spot; nothing is asked of anyone.
  const int rc = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
  if (rc == 0) return detail::resolved_addresses(found);
  if (rc != EAI_NONAME) return core::Status::io_error(detail::lookup_error_text(rc, errno));
  RunningLookups& lookups = RunningLookups::get();
  ASSIGN_OR_RETURN(std::shared_ptr<Lookup> lookup, lookups.join(resolver, where));
  const core::Result<Wait> w = limit.wait(lookup->done.fd(), POLLIN);
  lookups.leave(*lookup);
  if (w.is_error()) return w.status();
  if (*w != Wait::Ready) return core::Status::io_error(limit.why(*w));
  std::lock_guard lock(lookup->mu);
  // Set before the signal was raised.
  return *lookup->answer;
}

// The system's resolver.
class SystemResolver final : public NameResolver {
 public:
  core::Result<std::vector<ResolvedAddress>> resolve(const std::string& host, const std::string& port) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return core::Status::io_error(detail::lookup_error_text(rc, errno));
    return detail::resolved_addresses(found);
  }
};

// One connect attempt to one resolved address; the error is the reason
// text. `ended` tells the caller that the time was up or the stop raised, so
// no further address may be tried.
core::Result<Socket> connect_one(const ResolvedAddress& to, const CallLimit& limit, bool& ended) {
  Socket s(::socket(to.family, to.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, to.protocol));
  if (s.get() < 0) return core::Status::io_error(os_text(errno));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.addr_len) == 0) return s;
  // An interrupted non-blocking connect goes on in the background like one
  // in progress; calling connect again would only report EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) return core::Status::io_error(os_text(errno));
  ASSIGN_OR_RETURN(Wait w, limit.wait(s.get(), POLLOUT));
  if (w != Wait::Ready) {
    ended = true;
    return core::Status::io_error(limit.why(w));
  }
  int error = 0;
  socklen_t len = sizeof(error);
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return core::Status::io_error(os_text(errno));
  if (error != 0) return core::Status::io_error(os_text(error));
  return s;
}

core::Result<Socket> connect_to(std::string_view addr, const CallLimit& limit, const RpcOptions& options) {
  const std::string prefix = "connect " + std::string(addr) + ": ";
  ASSIGN_OR_RETURN(detail::WorkerAddress where, detail::split_worker_address(addr).with_prefix(prefix));
  // Nothing is looked up or connected once the time is up or the call is
  // stopped, however fast it could be.
  if (const std::optional<Wait> w = limit.over()) return core::Status::io_error(prefix + limit.why(*w));
  ASSIGN_OR_RETURN(std::vector<ResolvedAddress> found,
                   look_up(where, options.resolver ? options.resolver : system_name_resolver(), limit)
                       .with_prefix(prefix));
  std::string last_error = "no address";
  bool ended = false;
  for (size_t i = 0; i < found.size() && !ended; ++i) {
    core::Result<Socket> s = connect_one(found[i], limit, ended);
    if (s.is_ok()) return s;
    last_error = s.message();
  }
  return core::Status::io_error(prefix + last_error);
}

core::Status send_all(const Socket& s, std::string_view bytes, std::string_view addr, const CallLimit& limit) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(s.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return worker_failure(core::Status::io_error("send transferred no bytes"), addr);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return worker_failure(core::os_error(errno), addr);
    ASSIGN_OR_RETURN(Wait w, limit.wait(s.get(), POLLOUT));
    if (w != Wait::Ready) return core::Status::io_error("send to " + std::string(addr) + ": " + limit.why(w));
  }
  return core::OkStatus();
}

// Reads the answer's bytes. The stop and the deadline are checked at every
// wait and, while bytes keep coming without one, every kReceiveCheckBytes.
class Receiver {
 public:
  Receiver(const Socket& s, std::string_view addr, const CallLimit& limit) : s_(s), addr_(addr), limit_(limit) {}

  // Reads into `out` until it holds `size` bytes; `eof_text` when the stream
  // ends first.
  core::Status read_exact(char* out, size_t size, std::string_view eof_text) {
    size_t done = 0;
    while (done < size) {
      if (received_ >= next_check_) {
        next_check_ = received_ + kReceiveCheckBytes;
        RETURN_IF_ERROR(limit_.check(AnswerStep::Receive, received_, addr_));
      }
      const ssize_t n = ::recv(s_.get(), out + done, size - done, 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        received_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return worker_failure(core::Status::io_error(std::string(eof_text)), addr_);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return worker_failure(core::os_error(errno), addr_);
      ASSIGN_OR_RETURN(Wait w, limit_.wait(s_.get(), POLLIN));
      if (w != Wait::Ready) return core::Status::io_error("receive from " + std::string(addr_) + ": " + limit_.why(w));
    }
    return core::OkStatus();
  }

  // A body of `size` bytes; the buffer grows with the bytes that arrived.
  core::Result<std::string> read_body(size_t size) {
    constexpr size_t kFirstChunk = 64 << 10;
    std::string body;
    size_t done = 0;
    while (done < size) {
      const size_t next = std::min(size, std::max(kFirstChunk, 2 * done));
      body.resize(next);
      RETURN_IF_ERROR(read_exact(body.data() + done, next - done, "connection closed inside the answer body"));
      done = next;
    }
    return body;
  }

 private:
  const Socket& s_;
  std::string_view addr_;
  const CallLimit& limit_;
  // Bytes received so far, length field included.
  uint64_t received_ = 0;
  uint64_t next_check_ = kReceiveCheckBytes;
};

core::Result<Response> call(std::string_view addr, const RpcRequest& request, const RpcOptions& options) {
  // The request is framed before connecting: one that cannot be framed needs
  // no connection.
  const std::string body = serialize_rpc_request(request);
  core::Result<std::array<char, 4>> length = encode_frame_length(body.size());
  if (!length.is_ok()) return worker_failure(length.status(), addr);
  std::string frame(length->begin(), length->end());
  frame += body;

  // The clock of a call of its own starts once the frame is ready: framing
  // is the caller's work, not a wait.
  const CallLimit limit(options);
  ASSIGN_OR_RETURN(Socket s, connect_to(addr, limit, options));
  RETURN_IF_ERROR(send_all(s, frame, addr, limit));
  Receiver in(s, addr, limit);
  std::array<char, 4> field{};
  RETURN_IF_ERROR(in.read_exact(field.data(), field.size(), "connection closed inside the answer length"));
  const uint32_t size = decode_frame_length(field);
  if (size > kMaxResponseBytes) return worker_failure(core::Status::corruption("RPC response too large"), addr);
  ASSIGN_OR_RETURN(std::string answer, in.read_body(size));
  // The check's own failures name the worker already; the reader's do not.
  bool cut_short = false;
  const DecodeCheck check = [&](uint64_t values) {
    core::Status over = limit.check(AnswerStep::Decode, values, addr);
    cut_short = over.is_error();
    return over;
  };
  core::Result<Response> decoded = deserialize_rpc_response(answer, check, request.k);
  if (decoded.is_error() && !cut_short) return worker_failure(decoded.status(), addr);
  return decoded;
}

}  // namespace

namespace detail {

size_t name_lookups_running() { return RunningLookups::get().threads(); }

size_t name_lookups_in_line() { return RunningLookups::get().in_line(); }

uint64_t name_lookups_started() { return RunningLookups::get().started(); }

}  // namespace detail

core::Status worker_failure(const core::Status& failure, std::string_view addr) {
  return failure.with_prefix("worker " + std::string(addr) + ": ");
}

Clock::time_point rpc_now(const RpcClock& clock) { return clock ? clock() : Clock::now(); }

core::Result<RpcStop> RpcStop::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return core::Status::io_error("cannot make a stop signal: " + os_text(errno));
  return RpcStop(fd);
}

RpcStop::RpcStop(RpcStop&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RpcStop::~RpcStop() {
  if (fd_ >= 0) ::close(fd_);
}

void RpcStop::raise() const {
  // The counter only grows; a write fails only when it is about to overflow,
  // and then the signal is raised already.
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

bool RpcStop::raised() const {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

std::shared_ptr<const NameResolver> system_name_resolver() {
  // Never destroyed: lookup threads may use it while the process exits.
  static const auto* const resolver = new std::shared_ptr<const NameResolver>(std::make_shared<SystemResolver>());
  return *resolver;
}

core::Result<RpcOptions> rpc_options_from_env() {
  RpcOptions out;
  const std::optional<std::string> text = core::env_var("QUIVRA_RPC_TIMEOUT_MS");
  if (!text.has_value()) return out;
  const std::optional<uint64_t> ms = core::parse_u64(*text);
  if (!ms.has_value() || *ms == 0) {
    return core::Status::invalid_argument("QUIVRA_RPC_TIMEOUT_MS must be a positive whole number of milliseconds");
  }
  out.timeout_ms = std::min(*ms, kMaxRpcTimeoutMs);
  return out;
}

core::Result<Response> rpc_call(std::string_view addr, const RpcRequest& request, const RpcOptions& options) {
  bool returned = false;
  core::Result<Response> r = core::capture_exceptions([&]() -> core::Result<Response> {
    core::Result<Response> out = call(addr, request, options);
    returned = true;
    return out;
  });
  // What escaped the call as an exception (no memory for a buffer, say)
  // names no worker yet.
  if (!returned) return worker_failure(r.status(), addr);
  return r;
}

core::Result<Response> rpc_call(std::string_view addr, const RpcRequest& request) {
  ASSIGN_OR_RETURN(RpcOptions options, rpc_options_from_env());
  return rpc_call(addr, request, options);
}

core::Status check_answer_merge(const RpcOptions& options, std::string_view addr, uint64_t merged) {
  // Without a deadline of its own, work outside a call has no time limit.
  const CallLimit limit(options, options.deadline.value_or(Clock::time_point::max()));
  return limit.check(AnswerStep::Merge, merged, addr);
}

}  // namespace quivra::cluster
