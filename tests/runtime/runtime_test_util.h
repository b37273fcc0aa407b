// Small builders for index runtime tests: documents, graphs and expected
// candidate lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/candidate.h"
#include "runtime/index_runtime.h"
#include "runtime/table_corpus.h"

namespace quivra::runtime::testing {

inline DocumentInput doc(std::string text, std::optional<std::vector<float>> embedding = std::nullopt,
                         MetadataMap metadata = {}) {
  DocumentInput d;
  d.text = std::move(text);
  d.embedding = std::move(embedding);
  d.metadata = std::move(metadata);
  return d;
}

inline DocumentInput sparse_doc(std::string text, std::vector<std::pair<std::string, float>> weights) {
  DocumentInput d;
  d.text = std::move(text);
  sparse::SparseDocWeights w;
  for (auto& [term, weight] : weights) w.set(std::move(term), weight);
  d.sparse = std::move(w);
  return d;
}

// A candidate list written out: {{id, score}, ...}.
inline core::CandidateSet rows(std::vector<std::pair<uint64_t, float>> list) {
  core::CandidateSet out;
  for (const auto& [id, score] : list) core::candidate_set_push(out, id, score);
  return out;
}

// The document stored under `id`; a test failure (and an empty document) when
// there is none.
inline const CorpusDocument& stored(const TableCorpus& corpus, uint64_t id) {
  static const CorpusDocument missing{"", std::vector<float>{}, std::nullopt};
  const CorpusDocument* d = corpus.documents.find(id);
  EXPECT_NE(d, nullptr) << "no document " << id;
  return d != nullptr ? *d : missing;
}

inline std::vector<uint64_t> ids_of(const core::CandidateSet& set) { return set.ids; }

inline std::vector<uint64_t> ids_of(const std::vector<CorpusDocumentRecord>& records) {
  std::vector<uint64_t> out;
  for (const CorpusDocumentRecord& r : records) out.push_back(r.id);
  return out;
}

// A graph of n nodes (ids first_id, first_id + 1, ...) over 2-d vectors.
inline vector::NeighbourGraph small_graph(size_t n, uint64_t first_id = 1000) {
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(first_id + i);
    vectors.push_back({static_cast<float>(i % 7) + 1.0f, static_cast<float>(i % 3)});
  }
  return *vector::build_graph(std::move(ids), std::move(vectors));
}

}  // namespace quivra::runtime::testing
