// Helpers of the index build, bulk ingest and compaction tests: documents
// to add, a file system that records every build status written, and the
// bytes of a table's index files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/forwarding_fs.h"
#include "common/test_util.h"
#include "core/file_system.h"
#include "runtime/document_table.h"
#include "db/build_status.h"
#include "db/table_paths.h"

namespace quivra::db::testing {

// `n` documents "doc {k} {word}" with metadata k and, with `dim` > 0, an
// embedding of that length derived from k.
inline std::vector<runtime::DocumentInput> make_documents(size_t n, size_t first = 0, size_t dim = 0) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "omega"};
  std::vector<runtime::DocumentInput> docs;
  for (size_t k = first; k < first + n; ++k) {
    runtime::DocumentInput d;
    d.text = "doc " + std::to_string(k) + " " + kWords[k % 5];
    d.metadata["k"] = std::to_string(k);
    if (dim > 0) {
      std::vector<float> v(dim);
      for (size_t j = 0; j < dim; ++j) v[j] = static_cast<float>((k * 7 + j * 3) % 11) - 5.0f;
      d.embedding = std::move(v);
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// Forwards to the operating system's file system and keeps, in order, every
// build status text written (the writers go through the temporary sibling).
class StatusRecordingFileSystem final : public test_util::ForwardingFileSystem {
 public:
  std::vector<IndexBuildStatus> statuses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.clear();
  }

  core::Status write_file(const std::string& p, std::string_view data) override {
    if (p.ends_with("build_status.json.tmp")) {
      auto status = parse_index_build_status(data);
      EXPECT_TRUE(status.is_ok()) << status.message();
      std::lock_guard<std::mutex> lock(mu_);
      if (status.is_ok()) statuses_.push_back(*status);
    }
    return inner().write_file(p, data);
  }

 private:
  mutable std::mutex mu_;
  std::vector<IndexBuildStatus> statuses_;
};

// File name -> bytes of every file of the table's "indexes" directory but
// the build status (which holds the time of its write).
inline std::map<std::string, std::string> index_file_bytes(const std::string& root, const std::string& table) {
  std::map<std::string, std::string> files;
  const std::string dir = table_indexes_dir(root, table);
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "build_status.json") continue;
    files[name] = test_util::read_text(entry.path().string());
  }
  return files;
}

}  // namespace quivra::db::testing
