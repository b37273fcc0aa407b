// Pieces of the RPC client exposed for tests.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace quivra::cluster::detail {

struct WorkerAddress {
  std::string host;
  std::string port;
  friend bool operator==(const WorkerAddress&, const WorkerAddress&) = default;
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets.
// Errors (the caller puts "connect {addr}: " in front): "address without a
// port" when there is no colon after the host or nothing after it, "invalid
// port" when the port is not a decimal number from 0 to 65535.
core::Result<WorkerAddress> split_worker_address(std::string_view addr);

}  // namespace quivra::cluster::detail
