// CandidateSet: the ranked list that every retriever returns and every later
// stage filters, fuses, cuts, re-sorts and pages. A plain value: two parallel
// lists, no hidden state, no locking (distinct sets may be used from any
// thread; one set is not safe for concurrent mutation).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace quivra::core {

// Row i is (ids[i], scores[i]). Both lists have the same length; callers only
// append through candidate_set_push. Duplicate ids are allowed. Higher scores
// are better in every ranking.
struct CandidateSet {
  std::vector<uint64_t> ids;
  std::vector<float> scores;

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  friend bool operator==(const CandidateSet&, const CandidateSet&) = default;
};

using IdSet = std::unordered_set<uint64_t>;

// A new empty set with room for `room` rows. The reservation is capped (the
// lists still grow past it on demand), so a caller-supplied count can never
// force a huge allocation up front.
CandidateSet candidate_set_with_capacity(size_t room);

inline void candidate_set_push(CandidateSet& set, uint64_t id, float score) {
  set.ids.push_back(id);
  set.scores.push_back(score);
}

// Replaces the set by the rows at `positions`, in that order; a position may
// repeat, positions at or past the row count are skipped.
// REQUIRES: ids and scores have equal length.
void candidate_set_keep_positions(CandidateSet& set, std::span<const size_t> positions);
// Same operation; a second entry point kept for its callers.
void candidate_set_keep_rows(CandidateSet& set, std::span<const size_t> positions);

// Removes every row whose id is in `excluded`; the rest keep their order.
// REQUIRES: ids and scores have equal length.
void candidate_set_exclude_ids(CandidateSet& set, const IdSet& excluded);

// The rows from `offset` up to min(row count, offset + limit), as a new set;
// an offset + limit past the 64-bit range counts as the row count.
CandidateSet candidate_set_slice(const CandidateSet& set, size_t offset, size_t limit);

// Reorders the rows by score (descending or ascending); equal scores are
// ordered by id ascending in both directions, equal (score, id) rows keep their
// input order. Rows past min(len ids, len scores) are dropped. A NaN score
// compares neither above nor below any score; NaN rows are placed after every
// other row (in both directions), among themselves by id ascending, so the sort
// is a total order and keeps every row.
void candidate_set_sort_by_score(CandidateSet& set, bool descending);

// The ranked order of two rows that candidate_set_sort_by_score(set, true)
// sorts by: true when row a goes before row b (higher score first, NaN after
// every number, equal or both-NaN scores by smaller id). A strict weak order.
bool candidate_ranks_before(uint64_t id_a, float score_a, uint64_t id_b, float score_b);

// The score order of the ranked order as an unsigned number, for sorts that
// compare keys without a call: score a ranks before score b exactly when
// score_rank(a) > score_rank(b). Numbers map to their order (both zeros to
// one value, as they compare equal), every NaN to 0, below every number.
inline uint32_t score_rank(float score) {
  if (std::isnan(score)) return 0;
  uint32_t bits = std::bit_cast<uint32_t>(score);
  if ((bits << 1) == 0) bits = 0;  // -0.0f ranks with +0.0f
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

}  // namespace quivra::core
