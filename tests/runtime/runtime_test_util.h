// Small builders for corpus and search tests: documents, graphs, expected
// candidate lists, and corpora kept by table name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/candidate.h"
#include "runtime/corpus_operations.h"
#include "runtime/table_corpus.h"

namespace quivra::runtime::testing {

// Corpora by table name, as a database keeps them in its table objects: a
// table has none until something is stored into it.
class CorpusMap {
 public:
  // The table's corpus, or nullptr.
  const TableCorpus* find(std::string_view table) const {
    auto it = corpora_.find(table);
    return it == corpora_.end() ? nullptr : &it->second;
  }
  // Get-or-create.
  TableCorpus& get(std::string_view table) {
    auto it = corpora_.find(table);
    if (it != corpora_.end()) return it->second;
    return corpora_.emplace(std::string(table), TableCorpus{}).first->second;
  }

 private:
  std::map<std::string, TableCorpus, std::less<>> corpora_;
};

inline DocumentInput doc(std::string text, std::optional<std::vector<float>> embedding = std::nullopt,
                         MetadataMap metadata = {}) {
  DocumentInput d;
  d.text = std::move(text);
  d.embedding = std::move(embedding);
  d.metadata = std::move(metadata);
  return d;
}

// Flush options that defer the vector indexes: adds leave the graphs to a
// later rebuild, so dense searches scan.
inline IngestFlushOptions deferred() {
  IngestFlushOptions o;
  o.defer_vector_indexes = true;
  return o;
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
