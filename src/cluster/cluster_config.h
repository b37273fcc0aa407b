// ClusterConfig: the worker nodes that a distributed segment search hands its
// segment BM25 stage to, read from the optional cluster file named by
// QUIVRA_CLUSTER_CONFIG. The engine reads the file once per database open and
// never writes it; no configuration means a single node.
//
// The file, YAML or JSON, is a mapping with the keys
//   coordinator_db  text
//   workers         list of mappings with the keys id, addr, db_path (texts)
// Key names are case-sensitive; other keys are ignored at both levels; a
// declared key missing or given twice, or a value of another kind, makes the
// whole file invalid. In YAML every non-null scalar is taken as its text and
// aliases are refused; one document only. `addr` is not examined here (see
// rpc_client.h).
//
// Thread-safety: pure functions over their inputs; load_cluster_config reads
// the environment and the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace quivra::cluster {

struct WorkerNode {
  std::string id;
  // "host:port" of the worker's segment-search service.
  std::string addr;
  std::string db_path;
  friend bool operator==(const WorkerNode&, const WorkerNode&) = default;
};

struct ClusterConfig {
  std::string coordinator_db;
  // In file order; a segment goes to the worker at position segment mod size.
  std::vector<WorkerNode> workers;
  friend bool operator==(const ClusterConfig&, const ClusterConfig&) = default;
};

// Largest cluster file read (1 MiB).
inline constexpr uint64_t kMaxClusterFileBytes = 1 << 20;

// Decode one text; the error says why it is not a configuration.
core::Result<ClusterConfig> parse_cluster_config_json(std::string_view text);
core::Result<ClusterConfig> parse_cluster_config_yaml(std::string_view text);

// Reads the cluster file at `path`: it must be a regular file of at most
// kMaxClusterFileBytes holding UTF-8. The extension, compared in ASCII lower
// case, picks the format: "yml" or "yaml" YAML only, "json" JSON only,
// anything else YAML and, when that fails, JSON. Errors "not a regular file",
// "larger than 1 MiB" and "YAML aliases are not supported" are of kind
// InvalidArgument; "not UTF-8" and the parse's texts Corruption; a failed read
// is the system's text (NotFound for a missing file).
core::Result<ClusterConfig> read_cluster_config(const std::string& path);

// The configuration named by QUIVRA_CLUSTER_CONFIG, or none: unset or empty,
// or any failure of read_cluster_config. Never fails; a file that is not a
// regular file of at most 1 MiB, or uses YAML aliases, is reported on standard
// error as "quivra: ignoring cluster file {path}: {reason}"; other failures
// are silent.
std::optional<ClusterConfig> load_cluster_config();

// What the database open keeps: load_cluster_config's answer, unchanged.
std::optional<ClusterConfig> cluster_config_from_env();

}  // namespace quivra::cluster
