/*
 * Works on a CandidateSet as two parallel lists, ids and scores, where row i is ids[i] with
 * scores[i]. Filtering builds a fresh set from the kept rows and moves it over the old one.
 * Sorting packs the rows into pairs, orders them with rows_before, then writes them back.
 * Reservations are capped, so a large requested room does not allocate it all at once.
 */
#include "core/candidate.h"

#include <algorithm>
#include <cmath>

namespace quivra::core {

namespace {
// Upper bound on what a capacity request reserves up front (rows).
constexpr size_t kMaxReservedRows = size_t{1} << 20;

// Non-NaN rows: score in the asked direction, ties by id ascending. NaN rows
// after all others, by id ascending.
bool rows_before(bool descending, uint64_t id_a, float a, uint64_t id_b, float b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  // Exactly one NaN: a ranks first only when b is the NaN, so a=1.0, b=NaN gives true.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (descending ? a > b : a < b) return true;
    if (descending ? a < b : a > b) return false;
  }
  return id_a < id_b;
}

void keep_positions(CandidateSet& set, std::span<const size_t> positions) {
  CandidateSet out = candidate_set_with_capacity(positions.size());
  const size_t n = set.ids.size();
  for (size_t p : positions) {
    // The output follows the order of `positions`, a position repeated copies its row again, and a
    // position at or past the end is skipped.
    if (p < n) candidate_set_push(out, set.ids[p], set.scores[p]);
  }
  set = std::move(out);
}
}  // namespace

CandidateSet candidate_set_with_capacity(size_t room) {
  CandidateSet set;
  // A room of 5,000,000 reserves 1,048,576 rows; the lists still grow past that as rows are
  // pushed.
  const size_t reserve = std::min(room, kMaxReservedRows);
  set.ids.reserve(reserve);
  set.scores.reserve(reserve);
  return set;
}

void candidate_set_keep_positions(CandidateSet& set, std::span<const size_t> positions) {
  keep_positions(set, positions);
}

void candidate_set_keep_rows(CandidateSet& set, std::span<const size_t> positions) {
  keep_positions(set, positions);
}

void candidate_set_exclude_ids(CandidateSet& set, const IdSet& excluded) {
  if (excluded.empty() || set.ids.empty()) return;
  CandidateSet out = candidate_set_with_capacity(set.ids.size());
  for (size_t i = 0; i < set.ids.size(); ++i) {
    if (!excluded.contains(set.ids[i])) candidate_set_push(out, set.ids[i], set.scores[i]);
  }
  set = std::move(out);
}

CandidateSet candidate_set_slice(const CandidateSet& set, size_t offset, size_t limit) {
  const size_t n = set.ids.size();
  if (offset >= n) return CandidateSet();
  // Testing limit against n - offset avoids the overflow of offset + limit, e.g. limit = SIZE_MAX.
  const size_t end = (limit > n - offset) ? n : offset + limit;
  CandidateSet out;
  out.ids.assign(set.ids.begin() + offset, set.ids.begin() + end);
  out.scores.assign(set.scores.begin() + offset, set.scores.begin() + end);
  return out;
}

void candidate_set_sort_by_score(CandidateSet& set, bool descending) {
  // Rows past the shorter list are dropped; the resizes below cut both lists to n.
  const size_t n = std::min(set.ids.size(), set.scores.size());
  struct Row {
    uint64_t id;
    float score;
  };
  std::vector<Row> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = {set.ids[i], set.scores[i]};
  auto before = [descending](const Row& a, const Row& b) {
    return rows_before(descending, a.id, a.score, b.id, b.score);
  };
  std::stable_sort(rows.begin(), rows.end(), before);
  set.ids.resize(n);
  set.scores.resize(n);
  for (size_t i = 0; i < n; ++i) {
    set.ids[i] = rows[i].id;
    set.scores[i] = rows[i].score;
  }
}

bool candidate_ranks_before(uint64_t id_a, float score_a, uint64_t id_b, float score_b) {
  return rows_before(true, id_a, score_a, id_b, score_b);
}

}  // namespace quivra::core
