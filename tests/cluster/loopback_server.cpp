/*
 * Length-prefixed framing over a connected TCP socket, and a loopback listener whose single accept
 * thread wraps each connection in a FramedConnection and runs the handler on it before accepting
 * the next. Every read waits through wait_readable, so no single wait outlasts the connection's
 * limit. The destructor raises the stop flag and shuts the listening socket down to wake accept,
 * then joins.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quivra::cluster::testing {

std::string frame_bytes(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  // Low byte first: a 5-byte body gives 05 00 00 00, then the body.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

FramedConnection::~FramedConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void FramedConnection::reset() {
  if (fd_ < 0) return;
  // A zero linger time makes close() send a reset instead of a FIN.
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(fd_);
  fd_ = -1;
}

bool FramedConnection::wait_readable() {
  pollfd p{fd_, POLLIN, 0};
  while (true) {
    const int rc = ::poll(&p, 1, wait_limit_ms_);
    // EINTR restarts the whole wait; a timeout (0) or any other error gives false.
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

std::optional<std::string> FramedConnection::read_exact(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    if (!wait_readable()) return std::nullopt;
    const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 is an orderly close; bytes already read are dropped rather than returned.
    if (got <= 0) return std::nullopt;
    done += static_cast<size_t>(got);
  }
  return out;
}

std::optional<std::string> FramedConnection::read_frame(size_t max_body) {
  const std::optional<std::string> field = read_exact(4);
  if (!field.has_value()) return std::nullopt;
  uint32_t n = 0;
  // Rebuilds the little-endian length from the top byte down: 05 00 00 00 gives n = 5.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>((*field)[i]);
  // Refused before reading, so an oversized length never pulls its body off the socket.
  if (n > max_body) return std::nullopt;
  return read_exact(n);
}

bool FramedConnection::write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FramedConnection::wait_for_peer_close() {
  char sink[4096];
  while (true) {
    if (!wait_readable()) return false;
    const ssize_t n = ::recv(fd_, sink, sizeof(sink), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // end of stream, or a reset by the closing peer
  }
}

LoopbackServer::LoopbackServer(Handler handler, int wait_limit_ms)
    : handler_(std::move(handler)), wait_limit_ms_(wait_limit_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the chosen port back.
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // Wakes the blocked accept.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Waits for a handler still serving a connection; that handler's waits are bounded by
  // wait_limit_ms_.
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED is a client gone before it was accepted; any other error, including the one
      // after the destructor's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    FramedConnection connection(fd, wait_limit_ms_);
    handler_(connection);
  }
}

// Gives port 0 when the socket, bind or getsockname fails.
uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace quivra::cluster::testing
