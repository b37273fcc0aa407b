// Pieces of the RPC client exposed for tests.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/rpc_client.h"
#include "core/status.h"

namespace quivra::cluster::detail {

struct WorkerAddress {
  std::string host;
  std::string port;
  friend bool operator==(const WorkerAddress&, const WorkerAddress&) = default;
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets.
// Errors (the caller puts "connect {addr}: " in front): "NUL byte in the
// address" when it holds one (the system's calls would read the host only up
// to it), "address without a port" when there is no colon after the host or
// nothing after it, "invalid port" when the port is not a decimal number from
// 0 to 65535.
core::Result<WorkerAddress> split_worker_address(std::string_view addr);

// The addresses of a getaddrinfo list, in its order; frees the list.
std::vector<ResolvedAddress> resolved_addresses(addrinfo* list);

// The text of a failed getaddrinfo: the system's text of `error` (errno
// right after the call) for EAI_SYSTEM, else the resolver's text of `rc`.
std::string lookup_error_text(int rc, int error);

// Threads running name lookups now (waited for or given up on), lookups
// waiting in line for one of them, and the threads begun in this process so
// far.
size_t name_lookups_running();
size_t name_lookups_in_line();
uint64_t name_lookups_started();

}  // namespace quivra::cluster::detail
