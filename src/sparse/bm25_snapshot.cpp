#include "sparse/bm25_snapshot.h"

#include <string>
#include <utility>

#include "sparse/bm25_internal.h"

namespace quivra::sparse {

namespace {

float average_length(const Bm25DocLengthMap& doc_lengths, uint32_t doc_count) {
  if (doc_count == 0) return 0.0f;
  uint64_t sum = 0;
  for (const auto& [id, length] : doc_lengths) sum += length;
  return static_cast<float>(sum) / static_cast<float>(doc_count);
}

// Appends `from` to `into`; returns false when the joint puts a smaller id
// after a larger one.
bool append_postings(std::vector<Bm25Posting>& into, std::vector<Bm25Posting>&& from) {
  const bool in_order = into.empty() || from.empty() || into.back().doc_id <= from.front().doc_id;
  if (into.empty()) {
    into = std::move(from);
  } else {
    into.insert(into.end(), from.begin(), from.end());
  }
  return in_order;
}

// Merges `right` into `left`; left's postings come first.
void merge_into(Bm25Snapshot& left, Bm25Snapshot&& right) {
  bool sorted = left.postings_sorted && right.postings_sorted;
  for (auto& [term, list] : right.postings) {
    sorted &= append_postings(left.postings.try_emplace(term).first->second, std::move(list));
  }
  left.postings_sorted = sorted;
  for (const auto& [id, length] : right.doc_lengths) left.doc_lengths.insert_or_assign(id, length);
  for (const auto& [term, freq] : right.doc_freq) left.doc_freq[term] += freq;
  left.doc_count += right.doc_count;
  left.avg_doc_len = average_length(left.doc_lengths, left.doc_count);
}

// The fields a live index and a snapshot share, from `from` to `to`: moved
// when `from` is an rvalue, copied otherwise.
template <typename From, typename To>
void take_shared_fields(From&& from, To& to) {
  to.postings = std::forward<From>(from).postings;
  to.doc_lengths = std::forward<From>(from).doc_lengths;
  to.doc_freq = std::forward<From>(from).doc_freq;
  to.doc_count = from.doc_count;
  to.avg_doc_len = from.avg_doc_len;
  to.postings_sorted = from.postings_sorted;
}

}  // namespace

Bm25Snapshot freeze_bm25_index(Bm25Index&& index) {
  Bm25Snapshot snapshot;
  take_shared_fields(std::move(index), snapshot);
  index.term_table.clear();  // it referred to the maps just taken
  return snapshot;
}

Bm25Index thaw_bm25_snapshot(Bm25Snapshot&& snapshot) {
  Bm25Index index;
  for (const auto& [id, length] : snapshot.doc_lengths) index.total_tokens += length;
  take_shared_fields(std::move(snapshot), index);
  bm25_rebuild_term_table(index);
  return index;
}

void bm25_add_snapshot(Bm25Index& index, Bm25Snapshot&& snapshot) {
  if (index.doc_count == 0 && index.postings.empty()) {
    index = thaw_bm25_snapshot(std::move(snapshot));
    return;
  }
  bool sorted = index.postings_sorted && snapshot.postings_sorted;
  for (auto& [term, list] : snapshot.postings) {
    auto it = index.postings.find(std::string_view(term));
    if (it == index.postings.end()) it = index.postings.emplace(term, std::vector<Bm25Posting>{}).first;
    sorted &= append_postings(it->second, std::move(list));
  }
  index.postings_sorted = sorted;
  for (const auto& [term, freq] : snapshot.doc_freq) {
    auto it = index.doc_freq.find(std::string_view(term));
    if (it == index.doc_freq.end()) {
      index.doc_freq.emplace(term, freq);
    } else {
      it->second += freq;
    }
  }
  for (const auto& [id, length] : snapshot.doc_lengths) {
    index.doc_lengths.insert_or_assign(id, length);
    index.total_tokens += length;
  }
  index.doc_count += snapshot.doc_count;
  index.avg_doc_len =
      index.doc_count == 0 ? 0.0f : static_cast<float>(index.total_tokens) / static_cast<float>(index.doc_count);
}

Bm25Snapshot snapshot_bm25_index(const Bm25Index& index) {
  Bm25Snapshot snapshot;
  take_shared_fields(index, snapshot);
  return snapshot;
}

core::CandidateSet bm25_search(const Bm25Snapshot& snapshot, std::string_view query, size_t k, float k1, float b) {
  return detail::bm25_search_impl(snapshot.postings, snapshot.doc_lengths, snapshot.doc_freq, snapshot.doc_count,
                                  snapshot.avg_doc_len, query, k, k1, b, /*prune=*/true, snapshot.postings_sorted);
}

std::optional<Bm25Snapshot> merge_bm25_snapshots(std::vector<Bm25Snapshot>&& snapshots) {
  if (snapshots.empty()) return std::nullopt;
  while (snapshots.size() > 1) {
    std::vector<Bm25Snapshot> next;
    next.reserve((snapshots.size() + 1) / 2);
    for (size_t i = 0; i + 1 < snapshots.size(); i += 2) {
      merge_into(snapshots[i], std::move(snapshots[i + 1]));
      next.push_back(std::move(snapshots[i]));
    }
    if (snapshots.size() % 2 == 1) next.push_back(std::move(snapshots.back()));
    snapshots = std::move(next);
  }
  Bm25Snapshot result = std::move(snapshots.front());
  snapshots.clear();
  return result;
}

std::optional<Bm25Snapshot> merge_bm25_snapshots_interned(std::vector<Bm25Snapshot>&& snapshots) {
  if (snapshots.empty()) return std::nullopt;
  if (snapshots.size() == 1) {
    Bm25Snapshot result = std::move(snapshots.front());
    snapshots.clear();
    return result;
  }
  std::vector<std::string> terms;                       // by term id, in order of first appearance
  std::unordered_map<std::string, uint32_t, TermHash, TermEqual> term_ids;
  std::vector<std::vector<Bm25Posting>> lists;           // by term id
  std::vector<uint32_t> freqs;                           // by term id
  Bm25DocLengthMap doc_lengths;
  uint32_t doc_count = 0;
  bool sorted = true;
  for (Bm25Snapshot& snapshot : snapshots) {
    doc_count += snapshot.doc_count;
    sorted &= snapshot.postings_sorted;
    if (doc_lengths.empty()) {
      doc_lengths = std::move(snapshot.doc_lengths);
    } else {
      for (const auto& [id, length] : snapshot.doc_lengths) doc_lengths.insert_or_assign(id, length);
    }
    for (auto& [term, list] : snapshot.postings) {
      auto [it, inserted] = term_ids.try_emplace(term, static_cast<uint32_t>(terms.size()));
      if (inserted) {
        terms.push_back(term);
        lists.emplace_back();
        freqs.push_back(0);
      }
      const uint32_t id = it->second;
      auto freq_it = snapshot.doc_freq.find(term);
      if (freq_it != snapshot.doc_freq.end()) freqs[id] += freq_it->second;
      sorted &= append_postings(lists[id], std::move(list));
    }
  }
  snapshots.clear();

  Bm25Snapshot result;
  result.postings.reserve(terms.size());
  result.doc_freq.reserve(terms.size());
  for (size_t id = 0; id < terms.size(); ++id) {
    result.doc_freq.emplace(terms[id], freqs[id]);
    result.postings.emplace(std::move(terms[id]), std::move(lists[id]));
  }
  // The token sum is taken once, over the final union of lengths.
  result.avg_doc_len = average_length(doc_lengths, doc_count);
  result.doc_lengths = std::move(doc_lengths);
  result.doc_count = doc_count;
  result.postings_sorted = sorted;
  return result;
}

}  // namespace quivra::sparse
