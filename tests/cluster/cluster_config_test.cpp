/*
 * Tests read_cluster_config on files written into fresh temporary directories, and
 * load_cluster_config and cluster_config_from_env through the QUIVRA_CLUSTER_CONFIG variable. One
 * table pairs each file text with the config it must give or the exact error it must fail with.
 * The same table is replayed to check error kinds: the alias case is InvalidArgument and every
 * other failing content is Corruption. Other tests fix the size limit at kMaxClusterFileBytes,
 * turn away directories and FIFOs, follow symbolic links, and check which failures print a line.
 */
#include "cluster/cluster_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/test_util.h"

namespace quivra::cluster {
namespace {

using test_util::ScopedEnv;

// The config that kYaml and kJson must both give; the second worker's bracketed IPv6 address must
// come through exactly as written.
ClusterConfig two_workers() {
  ClusterConfig c;
  c.coordinator_db = "/data/coord";
  c.workers = {{"w0", "10.0.0.1:7000", "/data/w0"}, {"w1", "[::1]:7001", "/data/w1"}};
  return c;
}

// Mixes block and flow style and carries keys the config does not declare (port, comment), which
// must be ignored without changing the result.
const char* const kYaml = R"(coordinator_db: /data/coord
workers:
  - id: w0
    addr: 10.0.0.1:7000
    db_path: /data/w0
  - {id: w1, addr: "[::1]:7001", db_path: /data/w1, port: 7001}
comment: the extra keys are ignored
)";

// The same config as kYaml in JSON, with members in another order and an undeclared member holding
// nested values that must be skipped.
const char* const kJson = R"({"workers":[{"id":"w0","addr":"10.0.0.1:7000","db_path":"/data/w0"},
 {"id":"w1","addr":"[::1]:7001","db_path":"/data/w1","port":7001}],
 "coordinator_db":"/data/coord","note":{"any":["thing"]}})";

const char* const kNoWorkers = "coordinator_db: /c\nworkers: []\n";

ClusterConfig no_workers() {
  ClusterConfig c;
  c.coordinator_db = "/c";
  return c;
}

ClusterConfig one_worker(std::string id, std::string addr) {
  ClusterConfig c;
  c.coordinator_db = "/c";
  c.workers = {{std::move(id), std::move(addr), "/w"}};
  return c;
}

// Wraps one flow-style worker mapping in a whole file with coordinator_db /c, so a case varies
// only the worker's fields.
std::string yaml_worker(const std::string& fields) { return "coordinator_db: /c\nworkers:\n  - " + fields + "\n"; }

struct FileCase {
  std::string name;
  std::string file;  // file name in a fresh directory
  std::string text;
  std::optional<ClusterConfig> want;
  std::string error;  // expected text when `want` is none; empty: any error
};

std::vector<FileCase> file_cases() {
  // A valid worker's fields, to which a case appends a repeated key.
  const std::string w = "id: w, addr: \"h:1\", db_path: /w";
  // Cases before the blank line parse and those after it fail. The format follows the content, not
  // the extension: .conf and extensionless files take either JSON or YAML, but a .json file
  // holding YAML fails. YAML scalars such as 12, true and "~" come out as text, while a JSON
  // number is not text. Nesting 126 lists deep under a key parses, 128 deep fails.
  return {
      {"yaml", "cluster.yaml", kYaml, two_workers(), ""},
      {"yml", "cluster.yml", kYaml, two_workers(), ""},
      {"json", "cluster.json", kJson, two_workers(), ""},
      {"extension in capitals", "cluster.YAML", kYaml, two_workers(), ""},
      {"extension in mixed case", "cluster.Json", kJson, two_workers(), ""},
      {"json under another extension", "cluster.conf", kJson, two_workers(), ""},
      {"json without extension", "cluster", kJson, two_workers(), ""},
      {"yaml without extension", "cluster", kYaml, two_workers(), ""},
      {"yaml is not json", "cluster.json", kYaml, std::nullopt, ""},
      {"empty worker list", "c.yaml", kNoWorkers, no_workers(), ""},
      {"empty worker list in json", "c.json", R"({"coordinator_db":"/c","workers":[]})", no_workers(), ""},
      {"scalars are text in yaml", "c.yaml", yaml_worker("{id: 12, addr: 7000, db_path: /w}"),
       one_worker("12", "7000"), ""},
      {"booleans are text in yaml", "c.yaml", yaml_worker("{id: true, addr: \"~\", db_path: /w}"),
       one_worker("true", "~"), ""},
      {"addresses are not examined", "c.yaml", yaml_worker("{id: w, addr: no port here, db_path: /w}"),
       one_worker("w", "no port here"), ""},
      {"unknown key repeated", "c.yaml", "x: 1\nx: 2\n" + std::string(kNoWorkers), no_workers(), ""},
      {"unknown key repeated in json", "c.json", R"({"x":1,"x":2,"coordinator_db":"/c","workers":[]})",
       no_workers(), ""},
      {"anchors without aliases", "c.yaml", "coordinator_db: &c /c\nworkers: &w []\n", no_workers(), ""},
      {"one document with markers", "c.yaml", "---\n" + std::string(kNoWorkers) + "...\n", no_workers(), ""},

      {"worker without db_path", "c.yaml", yaml_worker("{id: w, addr: \"h:1\"}"), std::nullopt,
       "missing key `db_path`"},
      {"no coordinator_db", "c.json", R"({"workers":[]})", std::nullopt, "missing key `coordinator_db`"},
      {"key names are case-sensitive", "c.yaml", "Coordinator_db: /c\nworkers: []\n", std::nullopt,
       "missing key `coordinator_db`"},
      {"declared key twice", "c.yaml", "coordinator_db: /a\n" + std::string(kNoWorkers), std::nullopt,
       "key `coordinator_db` given twice"},
      {"declared key twice in json", "c.json", R"({"coordinator_db":"/a","coordinator_db":"/c","workers":[]})",
       std::nullopt, "key `coordinator_db` given twice"},
      {"worker key twice", "c.yaml", yaml_worker("{" + w + ", id: v}"), std::nullopt, "key `id` given twice"},
      {"workers null", "c.yaml", "coordinator_db: /c\nworkers: null\n", std::nullopt, "`workers` is not a list"},
      {"workers empty value", "c.yaml", "coordinator_db: /c\nworkers:\n", std::nullopt, "`workers` is not a list"},
      {"workers a mapping", "c.yaml", "coordinator_db: /c\nworkers: {a: 1}\n", std::nullopt,
       "`workers` is not a list"},
      {"workers null in json", "c.json", R"({"coordinator_db":"/c","workers":null})", std::nullopt,
       "`workers` is not a list"},
      {"worker not a mapping", "c.yaml", "coordinator_db: /c\nworkers: [w0]\n", std::nullopt,
       "a worker is not a mapping"},
      {"null id", "c.yaml", yaml_worker("{id: ~, addr: \"h:1\", db_path: /w}"), std::nullopt, "`id` is not text"},
      {"list as addr", "c.yaml", yaml_worker("{id: w, addr: [h, 1], db_path: /w}"), std::nullopt,
       "`addr` is not text"},
      {"number as port text in json", "c.json",
       R"({"coordinator_db":"/c","workers":[{"id":"w","addr":7000,"db_path":"/w"}]})", std::nullopt,
       "`addr` is not text"},
      {"top level a list", "c.yaml", "- coordinator_db: /c\n", std::nullopt, "the cluster file is not a mapping"},
      {"alias", "c.yaml", "coordinator_db: &c /c\nworkers:\n  - {id: w, addr: \"h:1\", db_path: *c}\n",
       std::nullopt, "YAML aliases are not supported"},
      {"alias under another extension", "c.conf", "base: &b []\ncoordinator_db: /c\nworkers: *b\n", std::nullopt,
       "YAML aliases are not supported"},
      {"two documents", "c.yaml", std::string(kNoWorkers) + "---\n" + kNoWorkers, std::nullopt,
       "more than one YAML document"},
      {"empty file", "c.yaml", "", std::nullopt, "no YAML document"},
      {"not UTF-8", "c.yaml", "coordinator_db: /c\xFF\nworkers: []\n", std::nullopt, "not UTF-8"},
      {"json trailing text", "c.json", R"({"coordinator_db":"/c","workers":[]} x)", std::nullopt,
       "trailing characters at line 1 column 38"},
      {"yaml syntax", "c.yaml", "coordinator_db: [\n", std::nullopt, ""},
      {"nesting beyond the limit", "c.yaml",
       std::string(kNoWorkers) + "x: " + std::string(128, '[') + std::string(128, ']') + "\n", std::nullopt,
       "recursion limit exceeded"},
      {"nesting at the limit", "c.yaml",
       std::string(kNoWorkers) + "x: " + std::string(126, '[') + std::string(126, ']') + "\n", no_workers(), ""},
  };
}

TEST(ClusterFileTest, TableOfFiles) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps cases that share a file name, such as the two named
    // "cluster", from reading each other's files.
    const std::string path = test_util::fresh_temp_dir("cluster_file") + "/" + c.file;
    test_util::write_text(path, c.text);
    const core::Result<ClusterConfig> got = read_cluster_config(path);
    if (c.want.has_value()) {
      // A case that must parse is compared whole, so every field of every worker must match.
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    EXPECT_TRUE(got.is_error());
    // An empty expected text accepts any error, for cases whose exact wording is not fixed here.
    if (!c.error.empty()) {
      EXPECT_EQ(got.message(), c.error);
    }
  }
}

TEST(ClusterFileTest, SizeLimitIsOneMebibyte) {
  const std::string dir = test_util::fresh_temp_dir("cluster_size");
  // A comment fills the file up to the exact size.
  std::string text = kNoWorkers;
  text += "#";
  // The append adds the limit minus what is already there minus one, so kNoWorkers, "#", the x's
  // and the final newline come to exactly kMaxClusterFileBytes.
  text.append(kMaxClusterFileBytes - text.size() - 1, 'x');
  text += "\n";
  ASSERT_EQ(text.size(), kMaxClusterFileBytes);
  test_util::write_text(dir + "/at.yaml", text);
  ASSERT_OK_AND_ASSIGN(ClusterConfig at, read_cluster_config(dir + "/at.yaml"));
  EXPECT_EQ(at, no_workers());
  // One more x before the final newline puts the file one byte over the limit.
  text.insert(text.size() - 1, "x");
  test_util::write_text(dir + "/over.yaml", text);
  EXPECT_ERROR_TEXT(read_cluster_config(dir + "/over.yaml"), "larger than 1 MiB");
}

TEST(ClusterFileTest, OnlyRegularFilesAreRead) {
  const std::string dir = test_util::fresh_temp_dir("cluster_kind");
  // The temporary directory itself is the first path that exists but is not a regular file.
  EXPECT_ERROR_TEXT(read_cluster_config(dir), "not a regular file");
  const std::string fifo = dir + "/pipe.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO would block a plain open and read forever.
  EXPECT_ERROR_TEXT(read_cluster_config(fifo), "not a regular file");
  EXPECT_ERROR_TEXT(read_cluster_config(dir + "/missing.yaml"), "No such file or directory (os error 2)");
  // A symbolic link to a regular file is followed.
  test_util::write_text(dir + "/real.yaml", kNoWorkers);
  std::filesystem::create_symlink(dir + "/real.yaml", dir + "/link.yaml");
  ASSERT_OK_AND_ASSIGN(ClusterConfig linked, read_cluster_config(dir + "/link.yaml"));
  EXPECT_EQ(linked, no_workers());
}

TEST(LoadClusterConfigTest, EnvironmentNamesTheFileAndFailuresMeanASingleNode) {
  const std::string dir = test_util::fresh_temp_dir("cluster_env");
  test_util::write_text(dir + "/good.yaml", kYaml);
  test_util::write_text(dir + "/bad.yaml", "coordinator_db: /c\n");
  test_util::write_text(dir + "/alias.yaml", "a: &x /c\ncoordinator_db: *x\nworkers: []\n");
  // A value of none leaves the variable unset; stderr_text is the line each of the two reads is
  // expected to print.
  struct Case {
    std::optional<std::string> value;
    bool loads;
    std::string stderr_text;
  };
  // Unset, empty, malformed (bad.yaml has no workers key) and missing all give no config and print
  // nothing; only the directory and the alias file print a line.
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {"", false, ""},
      {dir + "/good.yaml", true, ""},
      {dir + "/bad.yaml", false, ""},
      {dir + "/missing.yaml", false, ""},
      {dir, false, "quivra: ignoring cluster file " + dir + ": not a regular file\n"},
      {dir + "/alias.yaml", false,
       "quivra: ignoring cluster file " + dir + "/alias.yaml: YAML aliases are not supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("QUIVRA_CLUSTER_CONFIG", c.value);
    test_util::LogCapture log;
    const std::optional<ClusterConfig> loaded = load_cluster_config();
    // Read a second time through cluster_config_from_env, which must give the same result as
    // load_cluster_config.
    const std::optional<ClusterConfig> kept = cluster_config_from_env();
    const std::string printed = log.take();
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ(*loaded, two_workers());
    }
    EXPECT_EQ(kept, loaded);
    // Each of the two reads prints its own line.
    EXPECT_EQ(printed, c.stderr_text + c.stderr_text);
  }
}

// What the reader refuses for what the file is (not a regular file, too
// large, YAML aliases) is an invalid argument and is reported; a missing file
// is not found and a malformed one corrupt, and both stay silent.
TEST(ClusterFileTest, ErrorKindsDecideWhatIsReported) {
  for (const FileCase& c : file_cases()) {
    if (c.want.has_value()) continue;
    SCOPED_TRACE(c.name);
    const std::string path = test_util::fresh_temp_dir("cluster_kind") + "/" + c.file;
    test_util::write_text(path, c.text);
    const core::Result<ClusterConfig> got = read_cluster_config(path);
    ASSERT_TRUE(got.is_error());
    // Aliases are the only refusals this table can hit, since none of its files is oversize or
    // anything but a regular file.
    const bool refused = got.message() == "YAML aliases are not supported";
    EXPECT_EQ(got.kind(), refused ? core::StatusKind::InvalidArgument : core::StatusKind::Corruption)
        << got.message();
  }
  const std::string dir = test_util::fresh_temp_dir("cluster_kind");
  EXPECT_TRUE(read_cluster_config(dir + "/missing.yaml").is_not_found());
  EXPECT_TRUE(read_cluster_config(dir).is_invalid_argument());
  const std::string big = dir + "/big.yaml";
  // kMaxClusterFileBytes x's on top of the other text put the file well past the limit.
  test_util::write_text(big, std::string(kNoWorkers) + "#" + std::string(kMaxClusterFileBytes, 'x') + "\n");
  const core::Result<ClusterConfig> too_large = read_cluster_config(big);
  EXPECT_ERROR_TEXT(too_large, "larger than 1 MiB");
  EXPECT_TRUE(too_large.is_invalid_argument());

  // The oversize file, named through the environment, is reported like any other refusal, with one
  // line and no config.
  ScopedEnv env("QUIVRA_CLUSTER_CONFIG", big);
  test_util::LogCapture log;
  EXPECT_FALSE(load_cluster_config().has_value());
  EXPECT_EQ(log.take(), "quivra: ignoring cluster file " + big + ": larger than 1 MiB\n");
}

}  // namespace
}  // namespace quivra::cluster
