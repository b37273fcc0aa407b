#include "cluster/cluster_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "cluster/config_tree_internal.h"
#include "core/env.h"
#include "core/file_system.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/logger.h"
#include "core/unicode.h"

namespace quivra::cluster {

namespace {

using detail::ConfigNode;

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "larger than 1 MiB";

// The cluster file's records are declared as tables (core/json_record.h)
// and read from a ConfigNode tree with texts of their own: "{what} is not a
// mapping", "key `k` given twice", "missing key `k`", then each value in
// table order ("`k` is not text", "`k` is not a list").

// What a codec reads: the value of the member `key`.
struct ConfigMember {
  std::string_view key;
  const ConfigNode& node;
};

template <typename R>
using ConfigRecord = core::JsonRecord<R, ConfigMember>;

// Reads `mapping` into `out`; the record's name says what the mapping is.
// Keys that are not text and undeclared keys are skipped.
template <typename R>
core::Status read_config_record(const ConfigNode& mapping, const ConfigRecord<R>& record, R& out) {
  if (mapping.kind != ConfigNode::Kind::Mapping) {
    return core::Status::corruption(std::string(record.name()) + " is not a mapping");
  }
  const auto fields = record.fields();
  std::vector<const ConfigNode*> found(fields.size(), nullptr);
  for (const auto& [key, value] : mapping.members) {
    if (key.kind != ConfigNode::Kind::Text) continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key.text != fields[i].key) continue;
      if (found[i] != nullptr) return core::Status::corruption("key `" + key.text + "` given twice");
      found[i] = &value;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (found[i] == nullptr) {
      return core::Status::corruption("missing key `" + std::string(fields[i].key) + "`");
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    RETURN_IF_ERROR(fields[i].read(ConfigMember{fields[i].key, *found[i]}, out));
  }
  return core::OkStatus();
}

struct ConfigText {
  static core::Status read(ConfigMember m, std::string& out) {
    if (m.node.kind != ConfigNode::Kind::Text) {
      return core::Status::corruption("`" + std::string(m.key) + "` is not text");
    }
    out = m.node.text;
    return core::OkStatus();
  }
};

template <const auto& Record>
struct ConfigList {
  template <typename R>
  static core::Status read(ConfigMember m, std::vector<R>& out) {
    if (m.node.kind != ConfigNode::Kind::List) {
      return core::Status::corruption("`" + std::string(m.key) + "` is not a list");
    }
    out.clear();
    out.reserve(m.node.items.size());
    for (const ConfigNode& item : m.node.items) {
      R value;
      RETURN_IF_ERROR(read_config_record(item, Record, value));
      out.push_back(std::move(value));
    }
    return core::OkStatus();
  }
};

template <auto Member, typename Codec>
auto config_field(std::string_view key) {
  return core::json_field<Member, Codec, ConfigMember>(key);
}

const ConfigRecord<WorkerNode> kWorker{"a worker",
                                       {
                                           config_field<&WorkerNode::id, ConfigText>("id"),
                                           config_field<&WorkerNode::addr, ConfigText>("addr"),
                                           config_field<&WorkerNode::db_path, ConfigText>("db_path"),
                                       }};

const ConfigRecord<ClusterConfig> kClusterFile{
    "the cluster file",
    {
        config_field<&ClusterConfig::coordinator_db, ConfigText>("coordinator_db"),
        config_field<&ClusterConfig::workers, ConfigList<kWorker>>("workers"),
    }};

core::Result<ClusterConfig> config_from_tree(const ConfigNode& root) {
  ClusterConfig out;
  RETURN_IF_ERROR(read_config_record(root, kClusterFile, out));
  return out;
}

std::string ascii_lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return core::ascii_lower(ext);
}

// The whole file, when it is a regular file of at most the size limit. The
// file is opened without blocking, so a FIFO swapped in after the first look
// cannot hang the open.
core::Result<std::string> read_small_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::os_error(errno);
  if (!S_ISREG(st.st_mode)) return core::Status::invalid_argument(std::string(kNotRegular));
  if (static_cast<uint64_t>(st.st_size) > kMaxClusterFileBytes) {
    return core::Status::invalid_argument(std::string(kTooLarge));
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return core::os_error(errno);
  if (!S_ISREG(st.st_mode)) return core::Status::invalid_argument(std::string(kNotRegular));
  // One byte past the limit tells a file that grew since the look.
  std::string out(kMaxClusterFileBytes + 1, '\0');
  size_t len = 0;
  while (len < out.size()) {
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::os_error(errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  if (len > kMaxClusterFileBytes) return core::Status::invalid_argument(std::string(kTooLarge));
  out.resize(len);
  return out;
}

}  // namespace

core::Result<ClusterConfig> parse_cluster_config_json(std::string_view text) {
  core::JsonReadOptions options;
  options.keep_duplicate_keys = true;
  ASSIGN_OR_RETURN(core::JsonValue value, core::parse_json(text, options));
  return config_from_tree(detail::config_tree_from_json(value));
}

core::Result<ClusterConfig> parse_cluster_config_yaml(std::string_view text) {
  return core::capture_exceptions([&]() -> core::Result<ClusterConfig> {
    ASSIGN_OR_RETURN(ConfigNode root, detail::parse_yaml_tree(text));
    return config_from_tree(root);
  });
}

core::Result<ClusterConfig> read_cluster_config(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, read_small_regular_file(path));
  if (!core::is_valid_utf8(text)) return core::Status::corruption("not UTF-8");
  const std::string ext = ascii_lower_extension(path);
  if (ext == "json") return parse_cluster_config_json(text);
  core::Result<ClusterConfig> yaml = parse_cluster_config_yaml(text);
  // A file that is YAML but uses what the reader refuses (aliases) is not
  // tried as JSON; any other YAML failure may be a JSON file.
  if (yaml.is_ok() || ext == "yml" || ext == "yaml" || yaml.is_invalid_argument()) return yaml;
  return parse_cluster_config_json(text);
}

std::optional<ClusterConfig> load_cluster_config() {
  const std::optional<std::string> path = core::env_var("QUIVRA_CLUSTER_CONFIG");
  if (!path.has_value() || path->empty()) return std::nullopt;
  core::Result<ClusterConfig> config = read_cluster_config(*path);
  if (config.is_ok()) return std::move(config).value();
  // A file that is there but refused for what it is (not a regular file,
  // too large, YAML aliases) is named on standard error; a missing or
  // malformed one is left silent.
  if (config.is_invalid_argument()) {
    core::log_format("ignoring cluster file %s: %s", path->c_str(), config.message().c_str());
  }
  return std::nullopt;
}

std::optional<ClusterConfig> cluster_config_from_env() { return load_cluster_config(); }

}  // namespace quivra::cluster
