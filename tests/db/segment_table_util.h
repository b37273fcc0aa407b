// Small segment tables for the read-side tests: each batch of texts becomes
// one flushed segment (segment file, BM25 side file and lexicon, vector side
// files when the documents carry embeddings, manifest entry with its id
// range and row count), with consecutive ids.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/file_system.h"
#include "storage/segment_document.h"
#include "db/ingest.h"
#include "db/table_settings.h"

namespace quivra::db::testing {

// One segment's documents: texts, and optionally an embedding per text.
struct Batch {
  Batch() = default;
  Batch(std::vector<std::string> t, std::vector<std::vector<float>> e = {})
      : texts(std::move(t)), embeddings(std::move(e)) {}

  std::vector<std::string> texts;
  std::vector<std::vector<float>> embeddings;  // empty or one per text
};

// Flushes the batches as consecutive segments of `table`, ids from
// `first_id` on, and answers the segment file names in order. With
// `segment_only` the manifest's index mode is "segment_only".
inline std::vector<std::string> write_segments(const std::string& root, const std::string& table,
                                               const std::vector<Batch>& batches, bool segment_only,
                                               uint64_t first_id = 0) {
  std::vector<std::string> names;
  uint64_t id = first_id;
  for (const Batch& batch : batches) {
    std::vector<storage::SegmentDocument> docs;
    for (size_t i = 0; i < batch.texts.size(); ++i) {
      storage::SegmentDocument d;
      d.id = id++;
      d.text = batch.texts[i];
      d.metadata["n"] = std::to_string(d.id);
      if (!batch.embeddings.empty()) d.embedding = batch.embeddings[i];
      docs.push_back(std::move(d));
    }
    auto name = flush_batch(Table(root, table, core::default_file_system()), docs, docs.front().id,
                            runtime::IngestFlushOptions{});
    EXPECT_TRUE(name.is_ok()) << name.message();
    if (name.is_ok()) names.push_back(*name);
  }
  if (segment_only) {
    const core::Status st = mark_table_segment_only(Table(root, table, core::default_file_system()));
    EXPECT_TRUE(st.is_ok()) << st.message();
  }
  return names;
}

// Batches of `per_segment` texts each.
inline std::vector<Batch> batches_of(const std::vector<std::string>& texts, size_t per_segment) {
  std::vector<Batch> out;
  for (size_t i = 0; i < texts.size(); i += per_segment) {
    Batch b;
    for (size_t j = i; j < std::min(texts.size(), i + per_segment); ++j) b.texts.push_back(texts[j]);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace quivra::db::testing
