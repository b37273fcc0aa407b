// Test-side peers of the segment-search exchange: framed I/O on a connected
// socket and a loopback TCP listener that hands each accepted connection to a
// handler. They do not depend on GoogleTest, so a stand-alone worker program
// can serve real requests with the same framing.
//
// Thread-safety: a FramedConnection belongs to one thread. A LoopbackServer
// runs its handler on its own accept thread, one connection at a time; the
// handler must synchronise whatever it shares with the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quivra::cluster::testing {

// The frame of `body`: its length as 4 little-endian bytes, then the body.
// REQUIRES: body.size() < 2^32.
std::string frame_bytes(std::string_view body);

// One accepted connection, closed when this is destroyed. Every wait gives up
// after `wait_limit_ms`, so a misbehaving client cannot hang a test.
class FramedConnection {
 public:
  FramedConnection(int fd, int wait_limit_ms) : fd_(fd), wait_limit_ms_(wait_limit_ms) {}
  ~FramedConnection();
  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;

  // Exactly `n` bytes, or none at the end of the stream, an error or the
  // wait limit.
  std::optional<std::string> read_exact(size_t n);
  // The body of one frame (bounded by `max_body`), or none.
  std::optional<std::string> read_frame(size_t max_body = 1 << 20);
  // Writes all of `bytes`; false when the peer is gone.
  bool write_all(std::string_view bytes);
  bool write_frame(std::string_view body) { return write_all(frame_bytes(body)); }
  // Waits until the peer closes its end, reading and dropping anything it
  // still sends: true when it closed, false at the wait limit.
  bool wait_for_peer_close();
  // Closes the connection with a reset (no orderly end of stream): the
  // peer's next receive fails with "Connection reset by peer".
  void reset();

 private:
  // Waits for input; false at the wait limit.
  bool wait_readable();

  int fd_;
  int wait_limit_ms_;
};

// A listener on 127.0.0.1 with a port chosen by the system.
class LoopbackServer {
 public:
  using Handler = std::function<void(FramedConnection&)>;

  // Starts listening and accepting; ok() tells whether that worked.
  explicit LoopbackServer(Handler handler, int wait_limit_ms = 20000);
  // Stops accepting and waits for the connection being served.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:{port}".
  std::string addr() const;
  // Connections accepted so far.
  size_t connections() const { return connections_.load(); }

 private:
  void accept_loop();

  Handler handler_;
  int wait_limit_ms_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
uint16_t unused_loopback_port();

}  // namespace quivra::cluster::testing
