#include "runtime/exact_scan.h"

#include <algorithm>
#include <utility>

#include "runtime/dense_route.h"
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

  void offer(uint64_t id, float score) {
    if (heap_.size() < k_) {
      heap_.push_back(Scored{id, score});
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
      return;
    }
    const Scored row{id, score};
    const Scored& worst = heap_.front();
    // Most rows score below the worst held: one comparison (false for a
    // NaN on either side, which ranks_before then settles).
    if (row.score < worst.score || !ranks_before(row, worst)) return;
    std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
    heap_.back() = row;
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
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

// corpus_graph_partition_of for ascending ids, one division per gap: consecutive
// ids step the residue.
class PartitionOf {
 public:
  explicit PartitionOf(uint32_t count) : count_(count) {}

  uint32_t operator()(uint64_t id) {
    if (count_ <= 1) return 0;
    if (has_last_ && id == last_ + 1) {
      residue_ = residue_ + 1 == count_ ? 0 : residue_ + 1;
    } else {
      residue_ = static_cast<uint32_t>(id % count_);
    }
    last_ = id;
    has_last_ = true;
    return residue_;
  }

 private:
  uint32_t count_;
  uint64_t last_ = 0;
  bool has_last_ = false;
  uint32_t residue_ = 0;
};

// The selection of the live documents with embeddings of `dim` values and
// ids of `residue` modulo `modulus`.
ScanSelection live_selection(size_t dim, uint32_t modulus, uint32_t residue, const DeletedIds& deleted) {
  return ScanSelection{dim, modulus, residue, deleted_or_null(deleted) != nullptr ? deleted : nullptr};
}

// Calls offer(id, score) for every document from `first_id` on whose
// embedding has query.size() values, whose id modulo `modulus` is `residue`
// and whose id `deleted` does not hold, in ascending id order, scored by
// dot_f32.
template <typename Offer>
void scan_rows(const TableCorpus& corpus, std::span<const float> query, uint32_t modulus, uint32_t residue,
               uint64_t first_id, const DeletedIds& deleted, Offer&& offer) {
  if (query.empty()) {
    // Empty embeddings hold no rows to copy: each scores dot_f32's -0.0.
    const float score = simd::dot_f32({}, {});
    const core::IdSet* skip = deleted_or_null(deleted);
    for (auto it = corpus.documents.lower_bound(first_id); it != corpus.documents.end(); ++it) {
      const auto [id, doc] = *it;
      if (doc.embedding.has_value() && doc.embedding->empty() && id % modulus == residue &&
          (skip == nullptr || !skip->contains(id))) {
        offer(id, score);
      }
    }
    return;
  }
  const ScanRowLease lease =
      corpus.scan_rows.rows(corpus.documents, live_selection(query.size(), modulus, residue, deleted), first_id);
  const std::span<const uint64_t> ids = lease.rows().ids();
  const size_t first_row = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), first_id) - ids.begin());
  lease.rows().score(query, first_row, [&](std::span<const uint64_t> run, std::span<const float> scores) {
    for (size_t i = 0; i < run.size(); ++i) offer(run[i], scores[i]);
  });
}

// The partitions of the partition graphs, which the partition scans follow.
uint32_t partition_count(const TableCorpus& corpus) { return corpus_dense_partitions(corpus); }

// Lets go of the copies no scan of the corpus reads any more: those of
// other lengths, other partition counts or another set of deleted ids, those
// of partitions that the partition searches walk, and, unless `all_rows` or
// the search of the whole corpus scans its live rows, the copy of every row.
void drop_unused_copies(const TableCorpus& corpus, size_t dim, bool all_rows, const DeletedIds& deleted) {
  const uint32_t count = partition_count(corpus);
  const DeletedIds excluded = deleted_or_null(deleted) != nullptr ? deleted : nullptr;
  const bool whole_scanned = all_rows || corpus_live_rows_scanned(corpus, dim, deleted);
  corpus.scan_rows.retain([&](const ScanSelection& s) {
    if (s.dim != dim || s.excluded != excluded) return false;
    if (s.modulus == 1) return whole_scanned;
    return s.modulus == count && partition_scanned(corpus, s.residue, dim, deleted);
  });
}

// The partitions of `partitions` below the partition count, each once, in
// their order.
std::vector<uint32_t> asked_partitions(const TableCorpus& corpus, std::span<const uint32_t> partitions) {
  const uint32_t count = partition_count(corpus);
  std::vector<bool> seen(count, false);
  std::vector<uint32_t> asked;
  for (const uint32_t p : partitions) {
    if (p < count && !seen[p]) {
      seen[p] = true;
      asked.push_back(p);
    }
  }
  return asked;
}

// exact_scan_partitions; `alone` keeps the copy of every row even when not
// every partition is asked for (see exact_scan_partition).
std::vector<core::CandidateSet> scan_partitions(const TableCorpus& corpus, std::span<const uint32_t> partitions,
                                                std::span<const float> query, size_t k, uint64_t first_id,
                                                bool alone, const DeletedIds& deleted);

}  // namespace

core::CandidateSet exact_scan_corpus(const TableCorpus& corpus, std::span<const float> query, size_t k,
                                     uint64_t first_id, const DeletedIds& deleted) {
  drop_unused_copies(corpus, query.size(), true, deleted);
  if (k == 0) return {};
  BestK best(k);
  scan_rows(corpus, query, 1, 0, first_id, deleted, [&](uint64_t id, float score) { best.offer(id, score); });
  return best.take();
}

std::vector<core::CandidateSet> exact_scan_partitions(const TableCorpus& corpus,
                                                      std::span<const uint32_t> partitions,
                                                      std::span<const float> query, size_t k,
                                                      uint64_t first_id, const DeletedIds& deleted) {
  return scan_partitions(corpus, partitions, query, k, first_id, false, deleted);
}

core::CandidateSet exact_scan_partition(const TableCorpus& corpus, uint32_t partition,
                                        std::span<const float> query, size_t k, uint64_t first_id,
                                        const DeletedIds& deleted) {
  // The partition searches that ask for one partition at a time follow a
  // pass over all of them: the copy of every row stays for the next.
  return std::move(
      scan_partitions(corpus, std::span<const uint32_t>(&partition, 1), query, k, first_id, true, deleted)
          .front());
}

uint64_t exact_scan_row_count(const TableCorpus& corpus, std::span<const uint32_t> partitions, size_t dim,
                              const DeletedIds& deleted) {
  const std::vector<uint32_t> asked = asked_partitions(corpus, partitions);
  if (asked.empty()) return 0;
  const uint32_t count = partition_count(corpus);
  if (dim == 0) {
    // No copies: the documents with empty embeddings, counted one by one.
    std::vector<bool> wanted(count, false);
    for (const uint32_t p : asked) wanted[p] = true;
    uint64_t n = 0;
    scan_rows(corpus, {}, 1, 0, 0, deleted, [&](uint64_t id, float) { n += wanted[id % count] ? 1 : 0; });
    return n;
  }
  // The copies exact_scan_partitions reads: the one of every row when every
  // partition is asked for, else each partition's own.
  if (asked.size() == count) {
    return corpus.scan_rows.rows(corpus.documents, live_selection(dim, 1, 0, deleted), 0).rows().size();
  }
  uint64_t n = 0;
  for (const uint32_t p : asked) {
    n += corpus.scan_rows.rows(corpus.documents, live_selection(dim, count, p, deleted), 0).rows().size();
  }
  return n;
}

uint64_t exact_scan_corpus_row_count(const TableCorpus& corpus, size_t dim, const DeletedIds& deleted) {
  if (dim == 0) {
    std::vector<uint32_t> all(partition_count(corpus));
    for (uint32_t p = 0; p < all.size(); ++p) all[p] = p;
    return exact_scan_row_count(corpus, all, 0, deleted);
  }
  return corpus.scan_rows.rows(corpus.documents, live_selection(dim, 1, 0, deleted), 0).rows().size();
}

namespace {

std::vector<core::CandidateSet> scan_partitions(const TableCorpus& corpus, std::span<const uint32_t> partitions,
                                                std::span<const float> query, size_t k, uint64_t first_id,
                                                bool alone, const DeletedIds& deleted) {
  std::vector<core::CandidateSet> out(partitions.size());
  if (partitions.empty()) {
    // Nothing to scan: every partition has a graph, and the copies go.
    corpus.scan_rows.retain([](const ScanSelection&) { return false; });
    return out;
  }
  // One heap per partition asked for; a partition past the count holds no
  // document.
  const uint32_t count = partition_count(corpus);
  const std::vector<uint32_t> asked = asked_partitions(corpus, partitions);
  std::vector<size_t> heap_of(count);
  for (size_t h = 0; h < asked.size(); ++h) heap_of[asked[h]] = h;
  // Every partition: one pass over the copy of every row, which does not
  // depend on the partition count. Some of them: each one's own copy.
  const bool every_partition = asked.size() == count;
  drop_unused_copies(corpus, query.size(), every_partition || alone, deleted);
  if (k == 0 || asked.empty()) return out;
  std::vector<BestK> heaps(asked.size(), BestK(k));
  if (every_partition) {
    PartitionOf partition_of(count);
    scan_rows(corpus, query, 1, 0, first_id, deleted,
              [&](uint64_t id, float score) { heaps[heap_of[partition_of(id)]].offer(id, score); });
  } else {
    for (size_t h = 0; h < asked.size(); ++h) {
      scan_rows(corpus, query, count, asked[h], first_id, deleted,
                [&](uint64_t id, float score) { heaps[h].offer(id, score); });
    }
  }
  std::vector<core::CandidateSet> found(heaps.size());
  for (size_t h = 0; h < heaps.size(); ++h) found[h] = heaps[h].take();
  for (size_t i = 0; i < partitions.size(); ++i) {
    if (partitions[i] < count) out[i] = found[heap_of[partitions[i]]];
  }
  return out;
}

}  // namespace

}  // namespace quivra::runtime
