#include "cluster/rpc_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/rpc_client_internal.h"
#include "common/test_util.h"
#include "core/json_reader.h"
#include "core/unicode.h"
#include "held_resolver.h"
#include "loopback_server.h"
#include "still_clock.h"

namespace quivra::cluster {
namespace {

using test_util::bytes_of;
using testing::FramedConnection;
using testing::frame_bytes;
using testing::LoopbackServer;
using test_util::ScopedEnv;

RpcRequest request_for(uint32_t segment) {
  RpcRequest r;
  r.table = "docs";
  r.segment = segment;
  r.query = "red fox";
  r.k = 10;
  return r;
}

// A worker's handling of a connection: {"status":"ok"} to its request.
void answer_ok(FramedConnection& c) {
  if (c.read_frame().has_value()) c.write_frame(R"({"status":"ok"})");
}

TEST(RpcCallTest, SendsOneExactFramePerConnection) {
  std::vector<std::string> received;
  LoopbackServer server([&](FramedConnection& c) {
    // Everything the client sends, up to its end of the connection.
    std::optional<std::string> head = c.read_exact(4);
    if (!head.has_value()) return;
    std::optional<std::string> rest = c.read_exact(static_cast<unsigned char>((*head)[0]));
    received.push_back(*head + rest.value_or("<short>"));
    c.write_frame(R"({"status":"ok"})");
  });
  ASSERT_TRUE(server.ok());
  RpcRequest r;
  r.table = "docs";
  r.segment = 7;
  r.query = "red \"fox\"\\ \xC3\xA9\n\x01";
  r.k = 4294967295u;
  ASSERT_OK(rpc_call(server.addr(), r, RpcOptions{}));
  ASSERT_OK(rpc_call(server.addr(), r, RpcOptions{}));
  EXPECT_EQ(server.connections(), 2u);
  const std::string want = bytes_of({0x68, 0, 0, 0}) +
                           "{\"method\":\"segment_search\",\"table\":\"docs\",\"segment\":7,"
                           "\"query\":\"red \\\"fox\\\"\\\\ \xC3\xA9\\n\\u0001\",\"k\":4294967295}";
  ASSERT_EQ(want.size(), 4u + 0x68);
  EXPECT_EQ(received, (std::vector<std::string>{want, want}));
}

// What the scripted worker does after reading a request, and what the call
// must give.
struct Behaviour {
  std::string name;
  std::string reply;            // bytes written as they are
  bool wait_for_close = false;  // then hold the connection until the client closes it
  std::optional<Response> answer;
  std::string error;  // when there is no answer; "{addr}" stands for the worker's address
};

Behaviour answers(std::string name, std::string reply, Response answer) {
  return Behaviour{std::move(name), std::move(reply), false, std::move(answer), ""};
}

Behaviour fails(std::string name, std::string reply, std::string error, bool wait_for_close = false) {
  return Behaviour{std::move(name), std::move(reply), wait_for_close, std::nullopt, std::move(error)};
}

std::string exactly_64_mib_answer() {
  const std::string head = R"({"status":"ok","candidates":{"ids":[5],"scores":[1.5]},"pad":")";
  const std::string tail = R"("})";
  std::string body = head;
  body.append(kMaxResponseBytes - head.size() - tail.size(), 'a');
  body += tail;
  return body;
}

Response ok_response(std::vector<uint64_t> ids, std::vector<float> scores) {
  Response r;
  r.candidates.emplace();
  r.candidates->ids = std::move(ids);
  r.candidates->scores = std::move(scores);
  return r;
}

// Ids 1..n and scores n..1.
std::vector<uint64_t> ids_up_to(size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}
std::vector<float> scores_of(size_t n) {
  std::vector<float> out;
  for (size_t i = n; i >= 1; --i) out.push_back(static_cast<float>(i));
  return out;
}

// {"status":"ok","candidates":{"ids":[1,...,n],"scores":[n,...,1]}}.
std::string ok_body(size_t n) {
  std::string ids;
  std::string scores;
  for (size_t i = 1; i <= n; ++i) {
    ids += (i == 1 ? "" : ",") + std::to_string(i);
    scores += (i == 1 ? "" : ",") + std::to_string(n + 1 - i);
  }
  return R"({"status":"ok","candidates":{"ids":[)" + ids + R"(],"scores":[)" + scores + "]}}";
}

TEST(RpcCallTest, ScriptedWorkerAnswers) {
  Response status_only;
  Response worker_error;
  worker_error.kind = ResponseKind::Error;
  worker_error.message = "no such table";
  Response good = ok_response({4, 2}, {3.0f, 0.25f});
  good.message = "m";
  const std::vector<Behaviour> behaviours = {
      answers("good answer",
              frame_bytes(R"({"message":"m","candidates":{"ids":[4,2],"scores":[3,0.25]},"status":"ok"})"), good),
      answers("status only", frame_bytes(R"({"status":"ok"})"), status_only),
      answers("null candidates", frame_bytes(R"({"status":"ok","candidates":null})"), status_only),
      answers("error with message", frame_bytes(R"({"status":"error","message":"no such table"})"), worker_error),
      fails("error without message", frame_bytes(R"({"status":"error"})"),
            "worker {addr}: missing field `message` at line 1 column 17"),
      fails("wrong case", frame_bytes(R"({"status":"Ok"})"),
            "worker {addr}: unknown variant `Ok`, expected `ok` or `error` at line 1 column 14"),
      fails("wrong types", frame_bytes(R"({"status":"ok","candidates":{"ids":[1.5],"scores":[1]}})"),
            "worker {addr}: invalid type: floating point `1.5`, expected u64 at line 1 column 39"),
      fails("duplicate keys", frame_bytes(R"({"status":"ok","status":"error"})"),
            "worker {addr}: duplicate field `status` at line 1 column 23"),
      fails("trailing garbage", frame_bytes(R"({"status":"ok"}garbage)"),
            "worker {addr}: trailing characters at line 1 column 16"),
      fails("length 0", frame_bytes(""), "worker {addr}: EOF while parsing a value at line 1 column 0"),
      // The request asks for 10 rows.
      answers("as many rows as asked for", frame_bytes(ok_body(10)), ok_response(ids_up_to(10), scores_of(10))),
      fails("one row more than asked for", frame_bytes(ok_body(11)),
            "worker {addr}: more rows than the 10 asked for at line 1 column 58"),
      answers("exactly 64 MiB", frame_bytes(exactly_64_mib_answer()), ok_response({5}, {1.5f})),
      fails("64 MiB + 1", bytes_of({0x01, 0x00, 0x00, 0x04}), "worker {addr}: RPC response too large", true),
      fails("closes inside the length", bytes_of({0x05, 0x00}),
            "worker {addr}: connection closed inside the answer length"),
      fails("closes inside the body", bytes_of({0x0A, 0, 0, 0}) + "{\"st",
            "worker {addr}: connection closed inside the answer body"),
      fails("silence", "", "receive from {addr}: timed out after 300 ms", true),
  };

  // The time limit runs on a clock that stands still until the silent
  // worker, holding the request, moves it past the limit.
  testing::StillClock time;
  RpcOptions options;
  options.timeout_ms = 300;
  options.clock = time.clock();

  // The segment number of a request picks the behaviour.
  std::atomic<bool> closed_unread{false};
  LoopbackServer server([&](FramedConnection& c) {
    const std::optional<std::string> body = c.read_frame();
    if (!body.has_value()) return;
    const core::Result<core::JsonValue> v = core::parse_json(*body);
    if (!v.is_ok() || v->find("segment") == nullptr) return;
    const Behaviour& b = behaviours.at(*v->find("segment")->as_u64());
    c.write_all(b.reply);
    if (b.name == "silence") time.move_to(300);
    if (b.wait_for_close) {
      const bool closed = c.wait_for_peer_close();
      if (b.name == "64 MiB + 1") closed_unread = closed;
    }
  });
  ASSERT_TRUE(server.ok());

  for (size_t i = 0; i < behaviours.size(); ++i) {
    const Behaviour& b = behaviours[i];
    SCOPED_TRACE(b.name);
    // The silence case is the only one that may take the time limit; the
    // others answer (or close) at once.
    const core::Result<Response> r =
        rpc_call(server.addr(), request_for(static_cast<uint32_t>(i)), b.name == "silence" ? options : RpcOptions{});
    EXPECT_EQ(server.connections(), i + 1);
    if (!b.answer.has_value()) {
      std::string want = b.error;
      if (const size_t at = want.find("{addr}"); at != std::string::npos) want.replace(at, 6, server.addr());
      EXPECT_ERROR_TEXT(r, want);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->kind, b.answer->kind);
    EXPECT_EQ(r->message, b.answer->message);
    EXPECT_EQ(r->candidates, b.answer->candidates);
  }
  // The worker that announced 64 MiB + 1 saw the client close without
  // waiting for a body.
  EXPECT_TRUE(closed_unread.load());
}

TEST(RpcCallTest, SilentWorkerFailsWithinTheTimeLimitFromTheEnvironment) {
  LoopbackServer server([](FramedConnection& c) {
    c.read_frame();
    c.wait_for_peer_close();
  });
  ASSERT_TRUE(server.ok());
  ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", "150");
  // The limit may run out while connecting or while waiting for the answer,
  // as the machine schedules the call; either way it is the setting's.
  const core::Result<Response> r = rpc_call(server.addr(), request_for(0));
  ASSERT_TRUE(r.is_error());
  EXPECT_TRUE(r.message().starts_with("receive from " + server.addr() + ": ") ||
              r.message().starts_with("connect " + server.addr() + ": "))
      << r.message();
  EXPECT_TRUE(r.message().ends_with(": timed out after 150 ms")) << r.message();
}

TEST(RpcCallTest, WorkerThatNeverReadsFailsTheSendWithinTheTimeLimit) {
  std::promise<void> call_done;
  std::shared_future<void> done = call_done.get_future().share();
  testing::StillClock time;
  LoopbackServer server([&](FramedConnection& c) {
    // The first byte shows the call is sending; then its time runs out while
    // the request cannot all go out.
    c.read_exact(1);
    time.move_to(200);
    done.wait_for(std::chrono::seconds(20));
  });
  ASSERT_TRUE(server.ok());
  // Far more than the socket buffers of both ends hold.
  RpcRequest big = request_for(0);
  big.query.assign(48 << 20, 'q');
  RpcOptions options;
  options.timeout_ms = 200;
  options.clock = time.clock();
  const core::Result<Response> r = rpc_call(server.addr(), big, options);
  call_done.set_value();
  EXPECT_ERROR_TEXT(r, "send to " + server.addr() + ": timed out after 200 ms");
}

// A stop raised from another thread ends a call at whichever step it waits,
// closing its connection; one raised before the call connects nowhere.
TEST(RpcCallTest, AStopEndsTheCallAndClosesItsConnection) {
  struct Case {
    std::string name;
    bool raise_first;
    std::string want;  // "{addr}" stands for the worker's address
  };
  const std::vector<Case> cases = {
      {"waiting for the answer", false, "receive from {addr}: stopped"},
      {"raised before the call", true, "connect {addr}: stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(RpcStop stop, RpcStop::make());
    std::promise<bool> closed_p;
    std::future<bool> closed = closed_p.get_future();
    LoopbackServer server([&](FramedConnection& conn) {
      const bool asked = conn.read_frame().has_value();
      stop.raise();
      closed_p.set_value(asked && conn.wait_for_peer_close());
    });
    ASSERT_TRUE(server.ok());
    if (c.raise_first) stop.raise();
    EXPECT_TRUE(stop.raised() == c.raise_first);
    RpcOptions options;
    options.stop = &stop;
    std::string want = c.want;
    want.replace(want.find("{addr}"), 6, server.addr());
    EXPECT_ERROR_TEXT(rpc_call(server.addr(), request_for(0), options), want);
    EXPECT_TRUE(stop.raised());
    if (c.raise_first) {
      EXPECT_EQ(server.connections(), 0u);
    } else {
      EXPECT_TRUE(closed.get());
    }
  }
}

TEST(RpcCallTest, WorkerThatHangsUpDoesNotKillTheCaller) {
  // Writing to a connection the peer has closed raises SIGPIPE unless the
  // send asks not to; the process would die here. The signal gets its
  // default action for the test, whatever the parent process left.
  struct DefaultSigpipe {
    void (*old)(int) = std::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigpipe() { std::signal(SIGPIPE, old); }
  } default_sigpipe;
  LoopbackServer server([](FramedConnection&) {});
  ASSERT_TRUE(server.ok());
  RpcRequest big = request_for(0);
  big.query.assign(48 << 20, 'q');
  const core::Result<Response> r = rpc_call(server.addr(), big, RpcOptions{});
  ASSERT_TRUE(r.is_error());
  const std::string worker = "worker " + server.addr() + ": ";
  const std::vector<std::string> hang_ups = {worker + "Broken pipe (os error 32)",
                                             worker + "Connection reset by peer (os error 104)",
                                             worker + "connection closed inside the answer length"};
  EXPECT_NE(std::find(hang_ups.begin(), hang_ups.end(), r.message()), hang_ups.end()) << r.message();
}

TEST(RpcCallTest, ConnectFailuresNameTheAddress) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  EXPECT_ERROR_TEXT(rpc_call(refused, request_for(0), RpcOptions{}),
                    "connect " + refused + ": Connection refused (os error 111)");
  EXPECT_ERROR_TEXT(rpc_call("127.0.0.1", request_for(0), RpcOptions{}), "connect 127.0.0.1: address without a port");
  EXPECT_ERROR_TEXT(rpc_call("127.0.0.1:http", request_for(0), RpcOptions{}), "connect 127.0.0.1:http: invalid port");
}

TEST(RpcCallTest, HostNamesTryEachResolvedAddress) {
  // "localhost" may resolve to ::1 before 127.0.0.1; the listener is on the
  // IPv4 address only, so the call succeeds however many attempts it takes.
  LoopbackServer server(answer_ok);
  ASSERT_TRUE(server.ok());
  ASSERT_OK_AND_ASSIGN(Response r,
                       rpc_call("localhost:" + std::to_string(server.port()), request_for(0), RpcOptions{}));
  EXPECT_EQ(r.kind, ResponseKind::Ok);
}

// Waits (a minute at most) until no name lookup runs in the process, so that
// a test leaves none behind.
bool no_lookups_left() {
  for (int i = 0; i < 6000 && detail::name_lookups_running() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return detail::name_lookups_running() == 0;
}

// Options with a time limit, a resolver and, when given, a stop.
RpcOptions lookup_options(uint64_t timeout_ms, std::shared_ptr<const NameResolver> resolver,
                          const RpcStop* stop = nullptr) {
  RpcOptions options;
  options.timeout_ms = timeout_ms;
  options.resolver = std::move(resolver);
  options.stop = stop;
  return options;
}

// Begins a lookup of `addr` by `resolver` (one that holds it) and gives up
// on it at once: the lookup runs on, holding its thread.
bool give_up_on_a_lookup(const std::shared_ptr<testing::HeldResolver>& resolver, const std::string& addr) {
  return rpc_call(addr, request_for(0), lookup_options(1, resolver)).is_error();
}

// A numeric address is connected to as it is; only a host name goes to the
// resolver.
TEST(RpcCallTest, OnlyHostNamesAreLookedUp) {
  LoopbackServer server(answer_ok);
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const auto names = testing::HeldResolver::make();
  names->release();
  RpcOptions options;
  options.resolver = names;
  ASSERT_OK(rpc_call("127.0.0.1:" + port, request_for(0), options));
  // The listener is on IPv4 only: whatever the call gives, it is not the
  // resolver's.
  const core::Result<Response> v6 = rpc_call("[::1]:" + port, request_for(0), options);
  EXPECT_FALSE(v6.is_ok());
  EXPECT_TRUE(v6.message().starts_with("connect [::1]:" + port + ": ")) << v6.message();
  EXPECT_ERROR_TEXT(rpc_call("worker-one.test:" + port, request_for(0), options),
                    "connect worker-one.test:" + port + ": no such host");
  EXPECT_EQ(names->hosts(), (std::vector<std::string>{"worker-one.test"}));
  EXPECT_TRUE(no_lookups_left());
}

// A lookup that never answers ends the call by its deadline, or by its stop,
// like any other wait; the call does not wait for the lookup's answer.
TEST(RpcCallTest, ALookupThatNeverAnswersEndsByTheDeadlineOrTheStop) {
  struct Case {
    std::string name;
    uint64_t timeout_ms;
    bool stop_once_asked;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deadline", 100, false, "connect never.test:7000: timed out after 100 ms"},
      {"stop", 3'600'000, true, "connect never.test:7000: stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto names = testing::HeldResolver::make();
    ASSERT_OK_AND_ASSIGN(RpcStop stop, RpcStop::make());
    const RpcOptions options = lookup_options(c.timeout_ms, names, &stop);
    std::thread stopper;
    if (c.stop_once_asked) {
      stopper = std::thread([&] {
        names->wait_asked(1);
        stop.raise();
      });
    }
    EXPECT_ERROR_TEXT(rpc_call("never.test:7000", request_for(0), options), c.want);
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(names->wait_asked(1));
    EXPECT_EQ(names->asked(), 1u);
    EXPECT_EQ(names->answered(), 0u);
    names->release();
    EXPECT_TRUE(no_lookups_left());
  }
}

// Calls that want a name while its lookup runs share that lookup: a resolver
// that never answers holds one thread per name however many calls give up
// on it, and no more than kMaxNameLookups threads at once: a lookup beyond
// them waits in line, its call by its own deadline. A lookup's answer is not
// kept once it is in, and a lookup in line that no call waits for any more
// is dropped unasked.
TEST(RpcCallTest, CallsShareARunningLookupAndLookupsAreBounded) {
  const auto names = testing::HeldResolver::make();
  RpcOptions options;
  options.timeout_ms = 1;
  options.resolver = names;
  const uint64_t started = detail::name_lookups_started();
  for (int i = 0; i < 500; ++i) {
    EXPECT_ERROR_TEXT(rpc_call("never.test:7000", request_for(0), options),
                      "connect never.test:7000: timed out after 1 ms");
  }
  EXPECT_EQ(detail::name_lookups_started() - started, 1u);
  EXPECT_EQ(detail::name_lookups_running(), 1u);
  // The same name at another port is another lookup; so is each other name,
  // up to the bound, and past it each waits in line until its call gives up.
  for (size_t i = 0; i < kMaxNameLookups + 5; ++i) {
    const std::string addr = "never.test:" + std::to_string(7001 + i);
    EXPECT_ERROR_TEXT(rpc_call(addr, request_for(0), options), "connect " + addr + ": timed out after 1 ms");
  }
  EXPECT_EQ(detail::name_lookups_running(), kMaxNameLookups);
  EXPECT_EQ(detail::name_lookups_in_line(), 6u);
  EXPECT_EQ(detail::name_lookups_started() - started, kMaxNameLookups);
  EXPECT_TRUE(names->wait_asked(kMaxNameLookups));
  names->release();
  EXPECT_TRUE(no_lookups_left());
  EXPECT_EQ(names->asked(), kMaxNameLookups);
  // Asked again once the lookup is over, the resolver is asked again.
  options.timeout_ms = 60'000;
  EXPECT_ERROR_TEXT(rpc_call("never.test:7000", request_for(0), options), "connect never.test:7000: no such host");
  EXPECT_EQ(names->asked(), kMaxNameLookups + 1);
  EXPECT_TRUE(no_lookups_left());
}

// With every lookup thread held by names that do not answer, a call for
// another name waits in line for a thread: it fails only when its deadline
// passes or its stop is raised, and it answers once a thread is free.
TEST(RpcCallTest, ALookupBeyondTheBoundWaitsInLineForAThread) {
  LoopbackServer server(answer_ok);
  ASSERT_TRUE(server.ok());
  const std::string addr = "healthy.test:" + std::to_string(server.port());
  enum class Then { Nothing, Stop, FreeAThread };
  struct Case {
    std::string name;
    uint64_t timeout_ms;
    Then then;  // done once the call waits in line
    std::string want;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"until the deadline", 100, Then::Nothing, "connect " + addr + ": timed out after 100 ms"},
      {"until the stop", 3'600'000, Then::Stop, "connect " + addr + ": stopped"},
      {"until a thread is free", 3'600'000, Then::FreeAThread, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = testing::HeldResolver::make();
    for (size_t i = 0; i < kMaxNameLookups; ++i) {
      ASSERT_TRUE(give_up_on_a_lookup(held, "held" + std::to_string(i) + ".test:7000"));
    }
    ASSERT_TRUE(held->wait_asked(kMaxNameLookups));

    const auto working = testing::HeldResolver::make(testing::HeldResolver::Answer::Loopback);
    working->release();
    ASSERT_OK_AND_ASSIGN(RpcStop stop, RpcStop::make());
    const RpcOptions options = lookup_options(c.timeout_ms, working, &stop);
    std::thread then;
    if (c.then != Then::Nothing) {
      then = std::thread([&] {
        for (int i = 0; i < 6000 && detail::name_lookups_in_line() == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (c.then == Then::Stop) stop.raise();
        if (c.then == Then::FreeAThread) held->release();
      });
    }
    const core::Result<Response> r = rpc_call(addr, request_for(0), options);
    if (then.joinable()) then.join();
    if (c.want.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(working->asked(), 1u);
    } else {
      EXPECT_ERROR_TEXT(r, c.want);
      // Never asked: no thread was free while the call waited.
      EXPECT_EQ(working->asked(), 0u);
    }
    held->release();
    EXPECT_TRUE(no_lookups_left());
  }
}

// A child made by fork has none of its parent's lookup threads: it starts
// with no lookups of the parent's, so its own neither wait for theirs, nor
// read their answers, nor count them against the bound. Each child asks a
// name of the worker listening in the parent and reports what it got.
TEST(RpcCallTest, AForkedChildStartsWithNoLookupsOfItsParents) {
  LoopbackServer server(answer_ok);
  ASSERT_TRUE(server.ok());
  const std::string addr = "worker.test:" + std::to_string(server.port());
  struct Case {
    std::string name;
    bool same_name_held;         // the parent gave up on a lookup of addr, held at the fork
    bool answered_after_fork;    // the parent's lookup of addr answered before the child asks
    size_t other_names_held;     // lookups of other names held at the fork
  };
  const std::vector<Case> cases = {
      {"the name's lookup held", true, false, 0},
      {"the name's lookup answered after the fork", true, true, 0},
      {"every lookup thread held", false, false, kMaxNameLookups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers 127.0.0.1 in the child at once; in the parent once let go.
    const auto names = testing::HeldResolver::make(testing::HeldResolver::Answer::Loopback);
    if (c.same_name_held) {
      ASSERT_TRUE(give_up_on_a_lookup(names, addr));
    }
    for (size_t i = 0; i < c.other_names_held; ++i) {
      ASSERT_TRUE(give_up_on_a_lookup(names, "held" + std::to_string(i) + ".test:7000"));
    }
    ASSERT_TRUE(names->wait_asked((c.same_name_held ? 1 : 0) + c.other_names_held));

    std::array<int, 2> go{};
    std::array<int, 2> report{};
    ASSERT_EQ(::pipe(go.data()), 0);
    ASSERT_EQ(::pipe(report.data()), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(120);
      char byte = 0;
      const bool went = ::read(go[0], &byte, 1) == 1;
      const core::Result<Response> r = rpc_call(addr, request_for(0), lookup_options(2000, names));
      const std::string text = !went ? "no go" : r.is_ok() ? "ok" : r.message();
      const bool written = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ::close(go[0]);
    ::close(report[1]);
    if (c.answered_after_fork) {
      names->release();
      EXPECT_TRUE(no_lookups_left());
    }
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, "ok");
    names->release();
    EXPECT_TRUE(no_lookups_left());
  }
}

// An address holding a NUL byte is refused before anything is looked up or
// connected: the system's calls would read its host only up to the NUL and
// reach another address than the one configured.
TEST(RpcCallTest, AnAddressHoldingANulIsRefused) {
  LoopbackServer server(answer_ok);
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const auto names = testing::HeldResolver::make(testing::HeldResolver::Answer::Loopback);
  names->release();
  RpcOptions options;
  options.resolver = names;
  for (const std::string& addr : {"127.0.0.1" + std::string("\0junk", 5) + ":" + port,
                                  "localhost" + std::string("\0junk", 5) + ":" + port,
                                  "[::1" + std::string("\0", 1) + "]:" + port, "127.0.0.1:" + port + std::string("\0", 1)}) {
    SCOPED_TRACE(core::escape_for_line(addr));
    EXPECT_ERROR_TEXT(rpc_call(addr, request_for(0), options), "connect " + addr + ": NUL byte in the address");
  }
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(names->asked(), 0u);
}

TEST(SplitWorkerAddressTest, SplitsAtTheLastColonAndUnwrapsBrackets) {
  struct Case {
    std::string addr;
    std::string host;
    std::string port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"h:1", "h", "1", ""},
      {"10.0.0.5:7000", "10.0.0.5", "7000", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:65535", "fe80::1%eth0", "65535", ""},
      {"::1:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"h:007", "h", "7", ""},
      {"h", "", "", "address without a port"},
      {"h:", "", "", "address without a port"},
      {"[::1]", "", "", "address without a port"},
      {"[::1]80", "", "", "address without a port"},
      {"h:65536", "", "", "invalid port"},
      {"h:+5", "", "", "invalid port"},
      {"h:8x", "", "", "invalid port"},
      {"h:99999999999999999999", "", "", "invalid port"},
      {std::string("h\0x:80", 6), "", "", "NUL byte in the address"},
      {std::string("h:80\0", 5), "", "", "NUL byte in the address"},
      {std::string("\0", 1), "", "", "NUL byte in the address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto r = detail::split_worker_address(c.addr);
    if (!c.error.empty()) {
      EXPECT_ERROR_TEXT(r, c.error);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, (detail::WorkerAddress{c.host, c.port}));
    }
  }
}

TEST(RpcOptionsTest, TimeLimitSetting) {
  const std::string refused = "QUIVRA_RPC_TIMEOUT_MS must be a positive whole number of milliseconds";
  struct Case {
    std::optional<std::string> value;
    uint64_t timeout_ms;  // 0: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30000}, {"250", 250}, {"+250", 250}, {"99999999999", kMaxRpcTimeoutMs},
      {"0", 0},              {"", 0},      {"abc", 0},    {"-5", 0},
      {" 5", 0},             {"1.5", 0},   {"18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUIVRA_RPC_TIMEOUT_MS", c.value);
    const core::Result<RpcOptions> r = rpc_options_from_env();
    if (c.timeout_ms == 0) {
      EXPECT_ERROR_TEXT(r, refused);
      // The call refuses before connecting anywhere.
      EXPECT_ERROR_TEXT(rpc_call("127.0.0.1:1", request_for(0)), refused);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->timeout_ms, c.timeout_ms);
    }
  }
}

}  // namespace
}  // namespace quivra::cluster
