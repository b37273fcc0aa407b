#include "runtime/exact_scan.h"

#include <algorithm>
#include <utility>

#include "simd/kernel_table.h"
#include "vector/dense_order.h"

namespace quivra::runtime {
namespace {

struct Scored {
  uint64_t id;
  float score;
};

// The dense score order with equal scores by ascending id: a strict total
// order over rows of distinct ids, the one a stable sort by score gives to
// rows collected in ascending id order.
bool ranks_before(const Scored& a, const Scored& b) {
  if (vector::dense_score_before(a.score, b.score)) return true;
  if (vector::dense_score_before(b.score, a.score)) return false;
  return a.id < b.id;
}

// The best k of the rows offered, whatever their order.
class BestK {
 public:
  explicit BestK(size_t k) : k_(k) {}

  void offer(std::span<const uint64_t> ids, std::span<const float> scores) {
    size_t i = 0;
    // Until k rows are held every row is kept.
    for (; i < ids.size() && heap_.size() < k_; ++i) {
      heap_.push_back(Scored{ids[i], scores[i]});
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
    for (; i < ids.size(); ++i) {
      const Scored row{ids[i], scores[i]};
      const Scored& worst = heap_.front();
      // Most rows score below the worst held: one comparison (false for a
      // NaN on either side, which ranks_before then settles).
      if (row.score < worst.score || !ranks_before(row, worst)) continue;
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = row;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  core::CandidateSet take() {
    std::sort(heap_.begin(), heap_.end(), ranks_before);
    core::CandidateSet out = core::candidate_set_with_capacity(heap_.size());
    for (const Scored& r : heap_) core::candidate_set_push(out, r.id, r.score);
    heap_.clear();
    return out;
  }

 private:
  size_t k_;
  std::vector<Scored> heap_;  // a heap whose root ranks last of those held
};

uint32_t modulus_of(const TableCorpus& corpus) { return std::max<uint32_t>(corpus.partition_count, 1); }

bool has_partition_graph(const TableCorpus& corpus, uint32_t partition) {
  return corpus.partition_graphs.find(partition) != corpus.partition_graphs.end();
}

// Offers every document of partition `residue` (of `modulus`) whose
// embedding has query.size() values, scored by dot_f32.
void scan_selection(const TableCorpus& corpus, uint32_t modulus, uint32_t residue, std::span<const float> query,
                    BestK& best) {
  if (query.empty()) {
    // Empty embeddings hold no rows to copy: each scores dot_f32's -0.0.
    for (const auto& [id, doc] : corpus.documents) {
      if (doc.embedding.has_value() && doc.embedding->empty() && id % modulus == residue) {
        const uint64_t ids[] = {id};
        const float scores[] = {simd::dot_f32({}, {})};
        best.offer(ids, scores);
      }
    }
    return;
  }
  const ScanRowLease lease = corpus.scan_rows.rows(corpus.documents, ScanSelection{query.size(), modulus, residue});
  lease.rows().score(query, [&](std::span<const uint64_t> ids, std::span<const float> scores) {
    best.offer(ids, scores);
  });
}

}  // namespace

core::CandidateSet exact_scan_corpus(const TableCorpus& corpus, std::span<const float> query, size_t k) {
  const uint32_t modulus = modulus_of(corpus);
  corpus.scan_rows.retain(
      [&](const ScanSelection& s) { return s.dim == query.size() && s.modulus == modulus; });
  if (k == 0) return {};
  BestK best(k);
  for (uint32_t residue = 0; residue < modulus; ++residue) scan_selection(corpus, modulus, residue, query, best);
  return best.take();
}

std::vector<core::CandidateSet> exact_scan_partitions(const TableCorpus& corpus,
                                                      std::span<const uint32_t> partitions,
                                                      std::span<const float> query, size_t k) {
  const uint32_t modulus = modulus_of(corpus);
  // The copies of partitions that have a graph are not scanned any more.
  corpus.scan_rows.retain([&](const ScanSelection& s) {
    return s.dim == query.size() && s.modulus == modulus && !has_partition_graph(corpus, s.residue);
  });
  std::vector<core::CandidateSet> out(partitions.size());
  if (k == 0) return out;
  for (size_t i = 0; i < partitions.size(); ++i) {
    // A partition past the count holds no document.
    if (partitions[i] >= modulus) continue;
    BestK best(k);
    scan_selection(corpus, modulus, partitions[i], query, best);
    out[i] = best.take();
  }
  return out;
}

core::CandidateSet exact_scan_partition(const TableCorpus& corpus, uint32_t partition,
                                        std::span<const float> query, size_t k) {
  return std::move(exact_scan_partitions(corpus, std::span<const uint32_t>(&partition, 1), query, k).front());
}

}  // namespace quivra::runtime
