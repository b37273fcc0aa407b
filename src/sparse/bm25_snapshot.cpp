#include "sparse/bm25_snapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "core/executor.h"
#include "core/free_memory.h"
#include "sparse/bm25_internal.h"
#include "sparse/postings_starts_internal.h"
#include "sparse/qbm3.h"
#include "sparse/qbm3_internal.h"
#include "sparse/tokenizer_internal.h"

namespace quivra::sparse {

namespace {

using detail::Qbm3TermInput;

// The average length of `doc_count` documents whose lengths sum to `sum`.
float average_of_sum(uint64_t sum, uint32_t doc_count) {
  return doc_count == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(doc_count);
}

float average_length(const Bm25DocLengthMap& doc_lengths, uint32_t doc_count) {
  uint64_t sum = 0;
  for (const auto& [id, length] : doc_lengths) sum += length;
  return average_of_sum(sum, doc_count);
}

// Appends `from` to `into`; returns false when the joint puts a smaller id
// after a larger one.
bool append_postings(Bm25PostingList& into, Bm25PostingList&& from) {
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

// Lists below this many documents are indexed on the calling thread.
constexpr size_t kMinParallelDocuments = 2048;

// Builds over texts of this many bytes or more hand the allocator's free
// pages back to the system when they end (see ReleaseAfterLargeBuild).
constexpr uint64_t kReleaseAfterTextBytes = uint64_t{32} << 20;
constexpr size_t kDocumentsPerRange = 512;
constexpr size_t kTermShares = 16;

// One posting of a tokenized range: the term's bytes in the range's buffer,
// the hash that picks its gatherer, the document (its place in the list) and
// the term's count in it.
struct RangePosting {
  uint64_t hash = 0;
  uint32_t begin = 0;
  uint32_t size = 0;
  uint32_t doc = 0;
  uint32_t tf = 0;
};

// The postings of a run of consecutive documents, apart per gatherer, each
// in document order, and each document's number of tokens.
struct TokenizedRange {
  std::string bytes;
  std::vector<std::vector<RangePosting>> shares;
  std::vector<uint32_t> lengths;
};

size_t share_of(uint64_t hash, size_t shares) { return static_cast<size_t>((hash >> 7) % shares); }

void tokenize_range(std::span<const Bm25Document> documents, size_t first, size_t shares, TokenizedRange& out) {
  // Token bytes never outgrow the texts, and a token takes two bytes or
  // more of text with its separator: reserved so nothing grows as it fills.
  size_t text_bytes = 0;
  for (const Bm25Document& d : documents) text_bytes += d.text.size();
  out.bytes.reserve(text_bytes);
  out.shares.resize(shares);
  for (std::vector<RangePosting>& share : out.shares) share.reserve(text_bytes / 4 / shares + 16);
  out.lengths.reserve(documents.size());
  struct Token {
    uint64_t hash;
    uint32_t begin;
    uint32_t size;
  };
  std::vector<Token> tokens;
  for (size_t d = 0; d < documents.size(); ++d) {
    const std::string_view text = documents[d].text;
    tokens.clear();
    detail::for_each_token_span(text, [&](size_t begin, size_t end) {
      const size_t at = out.bytes.size();
      detail::append_token_text(out.bytes, text, begin, end);
      const uint32_t size = static_cast<uint32_t>(end - begin);
      tokens.push_back(Token{TermHash{}(std::string_view(out.bytes).substr(at, size)), static_cast<uint32_t>(at), size});
    });
    out.lengths.push_back(static_cast<uint32_t>(tokens.size()));
    const std::string_view bytes = out.bytes;
    const auto text_of = [&](const Token& t) { return bytes.substr(t.begin, t.size); };
    // Equal terms side by side (the order among different terms does not
    // matter): by hash, then by bytes among equal hashes.
    std::sort(tokens.begin(), tokens.end(), [&](const Token& a, const Token& b) {
      return a.hash != b.hash ? a.hash < b.hash : text_of(a) < text_of(b);
    });
    for (size_t i = 0; i < tokens.size();) {
      size_t j = i + 1;
      while (j < tokens.size() && tokens[j].hash == tokens[i].hash && text_of(tokens[j]) == text_of(tokens[i])) ++j;
      out.shares[share_of(tokens[i].hash, shares)].push_back(RangePosting{
          tokens[i].hash, tokens[i].begin, tokens[i].size, static_cast<uint32_t>(first + d),
          static_cast<uint32_t>(j - i)});
      i = j;
    }
  }
}

// The terms of one gatherer, in order of first appearance, with their
// postings' counts and where their lists start in the gathered array.
struct TermShare {
  std::vector<std::string_view> terms;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> term_of;  // each posting's term number, in gathering order
  std::vector<uint64_t> starts;   // per term, its list's start in GatheredPostings::postings
  uint64_t postings = 0;
  bool sorted = true;
};

// Numbers the share's terms and counts their postings.
void count_share(const std::vector<TokenizedRange>& ranges, size_t share, TermShare& out) {
  size_t postings = 0;
  for (const TokenizedRange& range : ranges) postings += range.shares[share].size();
  // Term numbers by open addressing on the hashes the ranges computed
  // (slot value: term number + 1, 0 for free), at most half full.
  size_t capacity = 16;
  while (capacity < 2 * postings) capacity *= 2;
  std::vector<uint32_t> slots(capacity, 0);
  std::vector<uint64_t> hashes;
  out.term_of.resize(postings);
  size_t k = 0;
  for (const TokenizedRange& range : ranges) {
    const std::string_view bytes = range.bytes;
    for (const RangePosting& p : range.shares[share]) {
      const std::string_view term = bytes.substr(p.begin, p.size);
      size_t at = static_cast<size_t>(p.hash) & (capacity - 1);
      while (true) {
        const uint32_t slot = slots[at];
        if (slot == 0) {
          slots[at] = static_cast<uint32_t>(out.terms.size() + 1);
          out.terms.push_back(term);
          hashes.push_back(p.hash);
          out.counts.push_back(0);
          break;
        }
        if (hashes[slot - 1] == p.hash && out.terms[slot - 1] == term) break;
        at = (at + 1) & (capacity - 1);
      }
      const uint32_t id = slots[at] - 1;
      out.term_of[k++] = id;
      ++out.counts[id];
    }
  }
  out.postings = postings;
}

// Writes the share's postings into their terms' places from `first` on (a
// counting sort by term, each term's postings in document order).
void fill_share(std::span<const Bm25Document> documents, const std::vector<TokenizedRange>& ranges, size_t share,
                uint64_t first, Bm25Posting* postings, TermShare& out) {
  out.starts.resize(out.terms.size());
  std::vector<uint64_t> cursor(out.terms.size());
  uint64_t at = first;
  for (size_t t = 0; t < out.terms.size(); ++t) {
    out.starts[t] = at;
    cursor[t] = at;
    at += out.counts[t];
  }
  size_t k = 0;
  for (const TokenizedRange& range : ranges) {
    for (const RangePosting& p : range.shares[share]) {
      const uint32_t t = out.term_of[k++];
      const uint64_t id = documents[p.doc].doc_id;
      uint64_t& c = cursor[t];
      if (c != out.starts[t] && postings[c - 1].doc_id > id) out.sorted = false;
      postings[c++] = Bm25Posting{id, p.tf};
    }
  }
  out.term_of = {};
}

// The tokenized ranges of a list and their postings gathered per term: the
// terms share by share, each share's lists one after the other in
// `postings`, so that the terms' lists lie in the order of their terms.
struct GatheredPostings {
  std::vector<TokenizedRange> ranges;
  std::vector<TermShare> shares;
  std::vector<Bm25Posting> postings;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;

  std::span<const Bm25Posting> list(const TermShare& share, size_t t) const {
    return std::span<const Bm25Posting>(postings).subspan(share.starts[t], share.counts[t]);
  }
};

void gather_in_ranges(std::span<const Bm25Document> documents, size_t docs_per_range, size_t term_shares,
                      GatheredPostings& out) {
  docs_per_range = std::max<size_t>(docs_per_range, 1);
  term_shares = std::max<size_t>(term_shares, 1);
  const size_t range_count = (documents.size() + docs_per_range - 1) / docs_per_range;
  out.ranges.resize(range_count);
  core::parallel_for(0, range_count, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const size_t first = r * docs_per_range;
      const size_t count = std::min(docs_per_range, documents.size() - first);
      tokenize_range(documents.subspan(first, count), first, term_shares, out.ranges[r]);
    }
  });
  out.shares.resize(term_shares);
  core::parallel_for(0, term_shares, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) count_share(out.ranges, s, out.shares[s]);
  });
  std::vector<uint64_t> firsts(term_shares);
  uint64_t total = 0;
  for (size_t s = 0; s < term_shares; ++s) {
    firsts[s] = total;
    total += out.shares[s].postings;
  }
  out.postings.assign(total, Bm25Posting{});
  core::parallel_for(0, term_shares, 1, [&](size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      fill_share(documents, out.ranges, s, firsts[s], out.postings.data(), out.shares[s]);
    }
  });
  uint64_t total_tokens = 0;
  for (const TokenizedRange& range : out.ranges) {
    for (const uint32_t length : range.lengths) total_tokens += length;
  }
  out.doc_count = static_cast<uint32_t>(documents.size());
  out.avg_doc_len =
      documents.empty() ? 0.0f : static_cast<float>(total_tokens) / static_cast<float>(out.doc_count);
}

// Declared before the gathered postings of a build, so that it runs after
// they are freed: their tokenized ranges take several times the texts'
// bytes, which the allocator would otherwise keep once the build is done.
class ReleaseAfterLargeBuild {
 public:
  explicit ReleaseAfterLargeBuild(std::span<const Bm25Document> documents) {
    uint64_t bytes = 0;
    for (const Bm25Document& d : documents) bytes += d.text.size();
    large_ = bytes >= kReleaseAfterTextBytes;
  }
  ~ReleaseAfterLargeBuild() {
    if (large_) core::release_free_memory();
  }
  ReleaseAfterLargeBuild(const ReleaseAfterLargeBuild&) = delete;
  ReleaseAfterLargeBuild& operator=(const ReleaseAfterLargeBuild&) = delete;

 private:
  bool large_ = false;
};

// The snapshot's maps from the gathered postings, each list copied out of
// the gathered array.
Bm25Snapshot fill_snapshot(std::span<const Bm25Document> documents, const GatheredPostings& gathered) {
  Bm25Snapshot snapshot;
  size_t term_count = 0;
  for (const TermShare& share : gathered.shares) term_count += share.terms.size();
  const auto fill_postings = [&] {
    snapshot.postings.reserve(term_count);
    for (const TermShare& share : gathered.shares) {
      for (size_t i = 0; i < share.terms.size(); ++i) {
        const std::span<const Bm25Posting> list = gathered.list(share, i);
        snapshot.postings.emplace(std::string(share.terms[i]), Bm25PostingList(list.begin(), list.end()));
      }
    }
  };
  const auto fill_doc_freq = [&] {
    snapshot.doc_freq.reserve(term_count);
    for (const TermShare& share : gathered.shares) {
      for (size_t i = 0; i < share.terms.size(); ++i) {
        snapshot.doc_freq.emplace(std::string(share.terms[i]), share.counts[i]);
      }
    }
  };
  const auto fill_doc_lengths = [&] {
    snapshot.doc_lengths.reserve(documents.size());
    size_t d = 0;
    for (const TokenizedRange& range : gathered.ranges) {
      for (const uint32_t length : range.lengths) {
        snapshot.doc_lengths.insert_or_assign(documents[d++].doc_id, length);
      }
    }
  };
  core::run_pieces(3, [&](size_t piece) {
    if (piece == 0) {
      fill_postings();
    } else if (piece == 1) {
      fill_doc_freq();
    } else {
      fill_doc_lengths();
    }
  });
  snapshot.doc_count = gathered.doc_count;
  snapshot.avg_doc_len = gathered.avg_doc_len;
  snapshot.postings_sorted = std::all_of(gathered.shares.begin(), gathered.shares.end(),
                                         [](const TermShare& share) { return share.sorted; });
  return snapshot;
}

// The batch of the gathered postings: the terms' bytes copied together,
// the postings array taken. The gathered ranges and shares stay.
Bm25Batch take_batch(std::span<const Bm25Document> documents, GatheredPostings& gathered) {
  Bm25Batch batch;
  size_t term_count = 0;
  uint64_t term_bytes = 0;
  for (const TermShare& share : gathered.shares) {
    term_count += share.terms.size();
    for (const std::string_view term : share.terms) term_bytes += term.size();
  }
  batch.term_bytes.reserve(term_bytes);
  batch.term_ends.reserve(term_count);
  batch.list_ends.reserve(term_count);
  for (const TermShare& share : gathered.shares) {
    for (size_t i = 0; i < share.terms.size(); ++i) {
      batch.term_bytes.append(share.terms[i]);
      batch.term_ends.push_back(batch.term_bytes.size());
      batch.list_ends.push_back(share.starts[i] + share.counts[i]);
    }
  }
  batch.postings = std::move(gathered.postings);
  batch.doc_ids.reserve(documents.size());
  batch.doc_lengths.reserve(documents.size());
  for (const Bm25Document& d : documents) batch.doc_ids.push_back(d.doc_id);
  for (const TokenizedRange& range : gathered.ranges) {
    batch.doc_lengths.insert(batch.doc_lengths.end(), range.lengths.begin(), range.lengths.end());
  }
  batch.doc_count = gathered.doc_count;
  batch.avg_doc_len = gathered.avg_doc_len;
  batch.postings_sorted = std::all_of(gathered.shares.begin(), gathered.shares.end(),
                                      [](const TermShare& share) { return share.sorted; });
  return batch;
}

// Lists that build_bm25_snapshot indexes in ranges.
bool builds_in_ranges(std::span<const Bm25Document> documents) {
  // The ranges address their token bytes and documents in 32 bits.
  uint64_t text_bytes = 0;
  for (const Bm25Document& d : documents) text_bytes += d.text.size();
  return documents.size() >= kMinParallelDocuments && documents.size() <= UINT32_MAX &&
         text_bytes <= UINT32_MAX / 2;
}

// The gathered terms as encoder input, sorted by bytes (each term once, so
// the order does not depend on the sort).
std::vector<Qbm3TermInput> sorted_term_inputs(const GatheredPostings& gathered) {
  std::vector<Qbm3TermInput> terms;
  size_t term_count = 0;
  for (const TermShare& share : gathered.shares) term_count += share.terms.size();
  terms.reserve(term_count);
  for (const TermShare& share : gathered.shares) {
    for (size_t i = 0; i < share.terms.size(); ++i) {
      terms.push_back(Qbm3TermInput{share.terms[i], gathered.list(share, i), share.counts[i]});
    }
  }
  core::parallel_sort(terms.begin(), terms.end(),
                      [](const Qbm3TermInput& a, const Qbm3TermInput& b) { return a.term < b.term; });
  return terms;
}

// The batch's terms as encoder input, sorted by bytes.
std::vector<Qbm3TermInput> sorted_term_inputs(const Bm25Batch& batch) {
  std::vector<Qbm3TermInput> terms;
  terms.reserve(batch.term_count());
  for (size_t i = 0; i < batch.term_count(); ++i) {
    const std::span<const Bm25Posting> list = batch.list(i);
    terms.push_back(Qbm3TermInput{batch.term(i), list, static_cast<uint32_t>(list.size())});
  }
  core::parallel_sort(terms.begin(), terms.end(),
                      [](const Qbm3TermInput& a, const Qbm3TermInput& b) { return a.term < b.term; });
  return terms;
}

}  // namespace

namespace detail {

Bm25Snapshot build_bm25_snapshot_in_ranges(std::span<const Bm25Document> documents, size_t docs_per_range,
                                           size_t term_shares) {
  const ReleaseAfterLargeBuild release(documents);
  GatheredPostings gathered;
  gather_in_ranges(documents, docs_per_range, term_shares, gathered);
  return fill_snapshot(documents, gathered);
}

Bm25SnapshotImage build_bm25_snapshot_with_qbm3_in_ranges(std::span<const Bm25Document> documents,
                                                          size_t docs_per_range, size_t term_shares) {
  const ReleaseAfterLargeBuild release(documents);
  GatheredPostings gathered;
  gather_in_ranges(documents, docs_per_range, term_shares, gathered);
  const std::vector<Qbm3TermInput> terms = sorted_term_inputs(gathered);
  // The image is encoded from the gathered array while the maps copy it.
  Bm25SnapshotImage out;
  core::run_pieces(2, [&](size_t piece) {
    if (piece == 0) {
      out.snapshot = fill_snapshot(documents, gathered);
    } else {
      out.image = encode_qbm3_terms(terms, gathered.doc_count, gathered.avg_doc_len, kQbm3TermsPerRun,
                                    &out.sorted_terms);
    }
  });
  return out;
}

Bm25BatchImage build_bm25_batch_with_qbm3_in_ranges(std::span<const Bm25Document> documents, size_t docs_per_range,
                                                    size_t term_shares) {
  const ReleaseAfterLargeBuild release(documents);
  Bm25BatchImage out;
  {
    GatheredPostings gathered;
    gather_in_ranges(documents, docs_per_range, term_shares, gathered);
    out.batch = take_batch(documents, gathered);
  }
  // The tokenized ranges are gone; the image is encoded from the batch.
  const std::vector<Qbm3TermInput> terms = sorted_term_inputs(out.batch);
  out.image = encode_qbm3_terms(terms, out.batch.doc_count, out.batch.avg_doc_len, kQbm3TermsPerRun,
                                &out.sorted_terms);
  return out;
}

core::Result<std::string> build_qbm3_image_in_ranges(std::span<const Bm25Document> documents, size_t docs_per_range,
                                                     size_t term_shares, std::vector<std::string>* sorted_terms) {
  const ReleaseAfterLargeBuild release(documents);
  GatheredPostings gathered;
  gather_in_ranges(documents, docs_per_range, term_shares, gathered);
  const std::vector<Qbm3TermInput> terms = sorted_term_inputs(gathered);
  return encode_qbm3_terms(terms, gathered.doc_count, gathered.avg_doc_len, kQbm3TermsPerRun, sorted_terms);
}

}  // namespace detail

Bm25Snapshot build_bm25_snapshot(std::span<const Bm25Document> documents) {
  if (!builds_in_ranges(documents)) {
    Bm25Index index;
    bm25_add_documents(index, documents);
    return freeze_bm25_index(std::move(index));
  }
  return detail::build_bm25_snapshot_in_ranges(documents, kDocumentsPerRange, kTermShares);
}

Bm25SnapshotImage build_bm25_snapshot_with_qbm3(std::span<const Bm25Document> documents) {
  if (!builds_in_ranges(documents)) {
    Bm25SnapshotImage out;
    out.snapshot = build_bm25_snapshot(documents);
    out.image = encode_qbm3(out.snapshot, &out.sorted_terms);
    return out;
  }
  return detail::build_bm25_snapshot_with_qbm3_in_ranges(documents, kDocumentsPerRange, kTermShares);
}

core::Result<std::string> build_qbm3_image(std::span<const Bm25Document> documents,
                                           std::vector<std::string>* sorted_terms) {
  if (!builds_in_ranges(documents)) return encode_qbm3(build_bm25_snapshot(documents), sorted_terms);
  return detail::build_qbm3_image_in_ranges(documents, kDocumentsPerRange, kTermShares, sorted_terms);
}

Bm25Batch build_bm25_batch(std::span<const Bm25Document> documents) {
  Bm25Batch batch;
  if (!builds_in_ranges(documents)) {
    batch.snapshot = build_bm25_snapshot(documents);
    return batch;
  }
  const ReleaseAfterLargeBuild release(documents);
  GatheredPostings gathered;
  gather_in_ranges(documents, kDocumentsPerRange, kTermShares, gathered);
  return take_batch(documents, gathered);
}

Bm25BatchImage build_bm25_batch_with_qbm3(std::span<const Bm25Document> documents) {
  if (!builds_in_ranges(documents)) {
    Bm25BatchImage out;
    out.batch.snapshot = build_bm25_snapshot(documents);
    out.image = encode_qbm3(*out.batch.snapshot, &out.sorted_terms);
    return out;
  }
  return detail::build_bm25_batch_with_qbm3_in_ranges(documents, kDocumentsPerRange, kTermShares);
}

Bm25Snapshot bm25_batch_snapshot(Bm25Batch&& batch) {
  if (batch.snapshot.has_value()) return std::move(*batch.snapshot);
  Bm25Snapshot snapshot;
  const size_t n = batch.term_count();
  snapshot.postings.reserve(n);
  snapshot.doc_freq.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::span<const Bm25Posting> list = batch.list(i);
    snapshot.postings.emplace(std::string(batch.term(i)), Bm25PostingList(list.begin(), list.end()));
    snapshot.doc_freq.emplace(std::string(batch.term(i)), static_cast<uint32_t>(list.size()));
  }
  snapshot.doc_lengths.reserve(batch.doc_ids.size());
  for (size_t d = 0; d < batch.doc_ids.size(); ++d) {
    snapshot.doc_lengths.insert_or_assign(batch.doc_ids[d], batch.doc_lengths[d]);
  }
  snapshot.doc_count = batch.doc_count;
  snapshot.avg_doc_len = batch.avg_doc_len;
  snapshot.postings_sorted = batch.postings_sorted;
  batch = Bm25Batch();
  return snapshot;
}

void bm25_add_batch(Bm25Index& index, Bm25Batch&& batch) {
  // The arrays go in directly only where bm25_add_snapshot would append
  // through the table and each document's length is found by its offset
  // from the first id.
  const auto ids_ascend = [&] {
    for (size_t d = 1; d < batch.doc_ids.size(); ++d) {
      if (batch.doc_ids[d - 1] >= batch.doc_ids[d]) return false;
    }
    return true;
  };
  const bool direct = !batch.snapshot.has_value() && !batch.doc_ids.empty() &&
                      !(index.doc_count == 0 && index.postings.empty()) && index.term_table.in_step(index) &&
                      ids_ascend() &&
                      batch.doc_ids.back() - batch.doc_ids.front() < 2 * uint64_t{batch.doc_ids.size()} + 1024;
  if (!direct) {
    bm25_add_snapshot(index, bm25_batch_snapshot(std::move(batch)));
    return;
  }
  bool length_replaced = false;
  for (size_t d = 0; d < batch.doc_ids.size(); ++d) {
    if (!index.doc_lengths.insert_or_assign(batch.doc_ids[d], batch.doc_lengths[d])) length_replaced = true;
    index.total_tokens += batch.doc_lengths[d];
  }
  index.doc_count += batch.doc_count;
  index.avg_doc_len =
      index.doc_count == 0 ? 0.0f : static_cast<float>(index.total_tokens) / static_cast<float>(index.doc_count);
  if (!batch.postings_sorted) index.postings_sorted = false;
  index.term_table.append_batch_lists(index, batch);
  index.term_table.end_appends(index, length_replaced);
  // Consumed: its arrays go now, not with the caller's variable.
  batch = Bm25Batch();
}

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
  // An index whose term table is in step keeps it so: the snapshot's lists
  // are appended through the table, which then still answers searches by
  // block maxima, and their frequencies added through its records.
  // Otherwise the maps alone change.
  const bool through_table = index.term_table.in_step(index);
  if (!through_table) {
    bool sorted = index.postings_sorted && snapshot.postings_sorted;
    for (auto& [term, list] : snapshot.postings) {
      auto it = index.postings.find(std::string_view(term));
      if (it == index.postings.end()) it = index.postings.emplace(term, Bm25PostingList{}).first;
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
  }
  bool length_replaced = false;
  for (const auto& [id, length] : snapshot.doc_lengths) {
    if (!index.doc_lengths.insert_or_assign(id, length)) length_replaced = true;
    index.total_tokens += length;
  }
  index.doc_count += snapshot.doc_count;
  index.avg_doc_len =
      index.doc_count == 0 ? 0.0f : static_cast<float>(index.total_tokens) / static_cast<float>(index.doc_count);
  if (through_table) {
    // The lengths are in place: each posting takes its document's.
    if (!snapshot.postings_sorted) index.postings_sorted = false;
    index.term_table.append_snapshot_lists(index, snapshot);
    index.term_table.end_appends(index, length_replaced);
  }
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

namespace {

// One image of load_bm25_index_from_qbm3: its parsed dictionary and, per
// dictionary entry, the term's load id, where its postings lie in the file,
// where they go in the term's merged list and how many there are.
struct LoadedImage {
  Qbm3View view;
  std::vector<uint32_t> term;
  std::vector<uint64_t> start;
  std::vector<uint64_t> limit;
  std::vector<uint64_t> at;
  std::vector<uint32_t> count;
  uint64_t postings = 0;
  uint64_t min_id = std::numeric_limits<uint64_t>::max();
  uint64_t max_id = 0;
  bool wrapped = false;  // an id sum overflowed (decode_qbm3 then calls the lists unsorted)
  // The documents' lengths (their summed tfs): by offset from min_id with a
  // mark per offset when the ids are dense, else in the map.
  std::vector<uint32_t> dense_lengths;
  std::vector<uint8_t> dense_seen;
  Bm25DocLengthMap sparse_lengths;
};

// The checks decode_qbm3 makes of a dictionary entry's postings header.
core::Status locate_postings(LoadedImage& image) {
  const Qbm3View& view = image.view;
  const std::string_view bytes = view.bytes;
  const uint64_t size = bytes.size();
  if (view.term_count > view.dict.size()) return core::Status::corruption("term index out of range");
  std::vector<uint64_t> starts;
  starts.reserve(view.dict.size());
  for (const Qbm3DictEntry& entry : view.dict) starts.push_back(view.postings_base + entry.postings_offset);
  const detail::PostingsStarts postings_starts(std::move(starts));
  const uint32_t n = view.term_count;
  image.start.resize(n);
  image.limit.resize(n);
  image.count.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = view.postings_base + view.dict[i].postings_offset;
    if (at > size || size - at < 8) return core::Status::corruption("truncated QBM3 postings");
    const std::optional<uint64_t> limit = postings_starts.limit(at, size);
    if (!limit || *limit - at < 8) return core::Status::corruption("overlapping QBM3 postings");
    const uint32_t count = core::get_u32(bytes, at);
    // Every posting takes a byte at least (its tf): a count past the bytes
    // is a damaged list, which the one-by-one decoder reads as it is.
    if (count > *limit - at - 8) return core::Status::corruption("QBM3 list longer than its bytes");
    image.start[i] = at;
    image.limit[i] = *limit;
    image.count[i] = count;
    image.postings += count;
  }
  return core::OkStatus();
}

// Decodes the entries [begin, end) of `image` into their places in `lists`;
// each must hold exactly its stated count.
core::Status decode_entries(LoadedImage& image, size_t begin, size_t end, std::vector<Bm25PostingList>& lists,
                            uint64_t& min_id, uint64_t& max_id, bool& wrapped) {
  const std::string_view bytes = image.view.bytes;
  const uint64_t size = bytes.size();
  Qbm3Block block;
  for (size_t i = begin; i < end; ++i) {
    Bm25Posting* out = lists[image.term[i]].data() + image.at[i];
    const uint32_t count = image.count[i];
    const uint32_t block_count = core::get_u32(bytes, image.start[i] + 4);
    uint64_t pos = image.start[i] + 8;
    uint64_t previous = 0;
    uint32_t written = 0;
    for (uint32_t b = 0; b < block_count; ++b) {
      if (size - pos < kQbm3BlockHeaderSize) return core::Status::corruption("truncated QBM3 block header");
      const std::optional<Qbm3BlockHeader> header = read_qbm3_block_header(bytes, pos);
      if (!header) return core::Status::corruption("truncated QBM3 block payload");
      if (header->payload_end > image.limit[i]) return core::Status::corruption("overlapping QBM3 postings");
      RETURN_IF_ERROR(decode_qbm3_block(bytes, *header, previous, block));
      if (block.count > count - written) return core::Status::corruption("QBM3 list longer than its count");
      for (uint32_t j = 0; j < block.count; ++j) {
        const uint64_t id = block.ids[j];
        if (id < previous) wrapped = true;
        previous = id;
        min_id = std::min(min_id, id);
        max_id = std::max(max_id, id);
        out[written++] = Bm25Posting{id, block.tfs[j]};
      }
      pos = header->payload_end;
    }
    if (written != count) return core::Status::corruption("QBM3 list shorter than its count");
  }
  return core::OkStatus();
}

inline void add_length(uint32_t& length, uint32_t tf) {
  length = tf > std::numeric_limits<uint32_t>::max() - length ? std::numeric_limits<uint32_t>::max() : length + tf;
}

// Whether the image's lengths are kept by offset from its smallest id: its
// ids span fewer than 2 * postings + 1024 (as many as its documents when
// they are numbered in turn). REQUIRES: the image has postings.
bool lengths_dense(const LoadedImage& image) { return image.max_id - image.min_id < 2 * image.postings + 1024; }

// The image's documents' lengths, from its postings in the merged lists.
void sum_lengths(LoadedImage& image, const std::vector<Bm25PostingList>& lists) {
  if (image.postings == 0) return;
  const uint64_t span = image.max_id - image.min_id;
  const bool dense = lengths_dense(image);
  if (dense) {
    image.dense_lengths.assign(static_cast<size_t>(span) + 1, 0);
    image.dense_seen.assign(static_cast<size_t>(span) + 1, 0);
  }
  for (size_t i = 0; i < image.term.size(); ++i) {
    const Bm25Posting* p = lists[image.term[i]].data() + image.at[i];
    for (uint32_t k = 0; k < image.count[i]; ++k) {
      const uint64_t id = p[k].doc_id;
      if (dense) {
        const auto offset = static_cast<size_t>(id - image.min_id);
        add_length(image.dense_lengths[offset], p[k].tf);
        image.dense_seen[offset] = 1;
      } else {
        add_length(image.sparse_lengths[id], p[k].tf);
      }
    }
  }
}

// What a load knows once the images' dictionaries are read: per image its
// entries, per term (numbered in order of first appearance; each image's
// postings of a term follow those of the images before it) its text, its
// merged list's length and its summed document frequency.
struct LoadPlan {
  std::vector<LoadedImage> loaded;
  std::vector<std::string_view> terms;
  std::vector<uint64_t> totals;
  std::vector<uint32_t> freqs;
};

core::Result<LoadPlan> plan_load(std::span<const std::string_view> images) {
  LoadPlan plan;
  std::vector<LoadedImage>& loaded = plan.loaded;
  loaded.resize(images.size());
  std::vector<core::Status> statuses(images.size());
  core::run_pieces(images.size(), [&](size_t m) {
    statuses[m] = core::capture_exceptions([&]() -> core::Status {
      ASSIGN_OR_RETURN(loaded[m].view, parse_qbm3_header(images[m]));
      return locate_postings(loaded[m]);
    });
  });
  for (const core::Status& status : statuses) RETURN_IF_ERROR(status);

  std::unordered_map<std::string_view, uint32_t, TermHash, TermEqual> ids;
  // Room for the largest dictionary: most terms of the others are in it.
  size_t largest = 0;
  for (const LoadedImage& image : loaded) largest = std::max<size_t>(largest, image.view.term_count);
  ids.reserve(largest);
  std::vector<uint32_t> seen_in;  // 1 + the last image that listed the term
  for (size_t m = 0; m < loaded.size(); ++m) {
    LoadedImage& image = loaded[m];
    const uint32_t n = image.view.term_count;
    image.term.resize(n);
    image.at.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      const std::string_view text = image.view.term(i);
      const auto [it, added] = ids.try_emplace(text, static_cast<uint32_t>(plan.terms.size()));
      if (added) {
        plan.terms.push_back(text);
        plan.totals.push_back(0);
        plan.freqs.push_back(0);
        seen_in.push_back(0);
      }
      const uint32_t id = it->second;
      if (seen_in[id] == m + 1) return core::Status::corruption("QBM3 term listed twice");
      seen_in[id] = static_cast<uint32_t>(m + 1);
      image.term[i] = id;
      image.at[i] = plan.totals[id];
      plan.totals[id] += image.count[i];
      plan.freqs[id] += image.view.dict[i].doc_freq;
    }
  }
  return plan;
}

// Each list at its final length, then every image's entries decoded into
// place, at once; then the lengths per image from the lists.
core::Status decode_by_image(LoadPlan& plan, std::vector<Bm25PostingList>& lists) {
  lists.resize(plan.terms.size());
  core::parallel_for(0, lists.size(), 4096, [&](size_t begin, size_t end) {
    for (size_t id = begin; id < end; ++id) lists[id].resize(static_cast<size_t>(plan.totals[id]));
  });
  constexpr size_t kEntriesPerTask = 512;
  std::mutex mu;
  core::Status decoded;
  for (LoadedImage& image : plan.loaded) {
    core::parallel_for(0, image.term.size(), kEntriesPerTask, [&](size_t begin, size_t end) {
      uint64_t min_id = std::numeric_limits<uint64_t>::max();
      uint64_t max_id = 0;
      bool wrapped = false;
      core::Status status = core::capture_exceptions(
          [&] { return decode_entries(image, begin, end, lists, min_id, max_id, wrapped); });
      std::lock_guard<std::mutex> lock(mu);
      if (status.is_error() && decoded.is_ok()) decoded = std::move(status);
      image.min_id = std::min(image.min_id, min_id);
      image.max_id = std::max(image.max_id, max_id);
      image.wrapped = image.wrapped || wrapped;
    });
  }
  RETURN_IF_ERROR(decoded);
  core::run_pieces(plan.loaded.size(), [&](size_t m) { sum_lengths(plan.loaded[m], lists); });
  return core::OkStatus();
}

// The lengths of one image's documents summed over the postings that one
// worker decoded, with the id bounds it saw. Lengths lie in pages of 2^16
// ids, made as the ids reach them; when the pages would spread wider than
// `page_cap` the worker gives up (its image's lengths are then summed from
// the lists, as decode_by_image sums them).
struct PartialLengths {
  static constexpr unsigned kPageBits = 16;
  static constexpr size_t kPageIds = size_t{1} << kPageBits;
  // Per id, in two bytes (the pages of all workers should stay in the
  // cache): 0 while no posting was summed, 1 + the sum while that is below
  // kInMap - 1, kInMap once the sum is kept in `long_sums`.
  static constexpr uint16_t kInMap = 0xFFFF;
  struct Page {
    std::array<uint16_t, kPageIds> length{};
  };
  std::unordered_map<uint64_t, uint32_t> long_sums;
  uint64_t first_page = 0;                   // page number of pages[0]
  std::vector<std::unique_ptr<Page>> pages;  // null until an id reaches it
  size_t page_cap = 1;
  bool given_up = false;
  uint64_t min_id = std::numeric_limits<uint64_t>::max();
  uint64_t max_id = 0;
  bool wrapped = false;

  // The page of ids [number << kPageBits, (number + 1) << kPageBits), made
  // when new; null once given up.
  Page* page(uint64_t number) {
    const uint64_t k = number - first_page;
    if (k < pages.size() && pages[k]) return pages[k].get();
    if (given_up) return nullptr;
    if (pages.empty()) {
      first_page = number;
      pages.resize(1);
    } else if (number < first_page) {
      const uint64_t grow = first_page - number;
      if (grow > page_cap - pages.size()) return give_up();
      std::vector<std::unique_ptr<Page>> grown(pages.size() + static_cast<size_t>(grow));
      std::move(pages.begin(), pages.end(), grown.begin() + static_cast<std::ptrdiff_t>(grow));
      pages = std::move(grown);
      first_page = number;
    } else if (number - first_page >= pages.size()) {
      if (number - first_page >= page_cap) return give_up();
      pages.resize(static_cast<size_t>(number - first_page + 1));
    }
    std::unique_ptr<Page>& slot = pages[static_cast<size_t>(number - first_page)];
    if (!slot) slot = std::make_unique<Page>();
    return slot.get();
  }
  Page* give_up() {
    given_up = true;
    pages.clear();
    pages.shrink_to_fit();
    long_sums.clear();
    return nullptr;
  }
  // Adds tf to the sum of `id`, whose entry is `entry`.
  void add(uint16_t& entry, uint64_t id, uint32_t tf) {
    const uint64_t next = uint64_t{entry} + tf + (entry == 0 ? 1 : 0);
    if (entry != kInMap && next < kInMap) {
      entry = static_cast<uint16_t>(next);
      return;
    }
    add_long(entry, id, tf);
  }
  void add_long(uint16_t& entry, uint64_t id, uint32_t tf) {
    if (entry == kInMap) {
      add_length(long_sums[id], tf);
      return;
    }
    uint32_t sum = entry == 0 ? 0 : entry - 1u;
    add_length(sum, tf);
    long_sums[id] = sum;
    entry = kInMap;
  }
  // The sum of an entry that is not 0.
  uint32_t sum_of(uint16_t entry, uint64_t id) const { return entry == kInMap ? long_sums.at(id) : entry - 1u; }
};

// Decodes the entries `entries` (image, entry pairs in image order) of one
// term, appending their postings to `list` and summing each image's
// document lengths into `sums` (by image). False when an entry is one that
// decode_entries refuses.
bool decode_term(const std::vector<LoadedImage>& loaded, std::span<const std::pair<uint32_t, uint32_t>> entries,
                 Bm25PostingList& list, std::vector<PartialLengths>& sums) {
  Qbm3Block block;
  std::array<Bm25Posting, kQbm3BlockSize> out;
  std::array<PartialLengths::Page*, kQbm3BlockSize> pages;  // of each posting of the block, null when none
  for (const auto& [m, i] : entries) {
    const LoadedImage& image = loaded[m];
    PartialLengths& sum = sums[m];
    const std::string_view bytes = image.view.bytes;
    const uint64_t size = bytes.size();
    const uint32_t count = image.count[i];
    const uint32_t block_count = core::get_u32(bytes, image.start[i] + 4);
    uint64_t pos = image.start[i] + 8;
    uint64_t previous = 0;
    uint32_t written = 0;
    uint64_t page_number = std::numeric_limits<uint64_t>::max();
    PartialLengths::Page* page = nullptr;
    for (uint32_t b = 0; b < block_count; ++b) {
      if (size - pos < kQbm3BlockHeaderSize) return false;
      const std::optional<Qbm3BlockHeader> header = read_qbm3_block_header(bytes, pos);
      if (!header || header->payload_end > image.limit[i]) return false;
      if (decode_qbm3_block(bytes, *header, previous, block).is_error()) return false;
      if (block.count > count - written) return false;
      // The lengths of a block's documents are scattered over the pages:
      // all are fetched first, then summed.
      for (uint32_t j = 0; j < block.count; ++j) {
        const uint64_t id = block.ids[j];
        if (id < previous) sum.wrapped = true;
        previous = id;
        sum.min_id = std::min(sum.min_id, id);
        sum.max_id = std::max(sum.max_id, id);
        out[j] = Bm25Posting{id, block.tfs[j]};
        if (id >> PartialLengths::kPageBits != page_number) {
          page_number = id >> PartialLengths::kPageBits;
          page = sum.page(page_number);
        }
        pages[j] = page;
        if (page != nullptr) __builtin_prefetch(&page->length[id & (PartialLengths::kPageIds - 1)], 1);
      }
      // Pages fetched before a give-up in this block are gone; the image's
      // lengths then come from its lists.
      for (uint32_t j = 0; j < block.count && !sum.given_up; ++j) {
        if (pages[j] == nullptr) continue;
        const uint64_t id = block.ids[j];
        sum.add(pages[j]->length[id & (PartialLengths::kPageIds - 1)], id, block.tfs[j]);
      }
      list.insert(list.end(), out.begin(), out.begin() + block.count);
      written += block.count;
      pos = header->payload_end;
    }
    if (written != count) return false;
  }
  return true;
}

// The image's dense lengths from the workers' pages, as sum_lengths gives
// them. REQUIRES: no worker gave up on the image, every id summed lies in
// [image.min_id, image.max_id], and that span is dense by sum_lengths' rule.
void gather_lengths(LoadedImage& image, size_t m, core::PerWorker<std::vector<PartialLengths>>& workers) {
  const uint64_t span = image.max_id - image.min_id;
  image.dense_lengths.assign(static_cast<size_t>(span) + 1, 0);
  image.dense_seen.assign(static_cast<size_t>(span) + 1, 0);
  workers.for_each([&](std::vector<PartialLengths>& sums) {
    if (sums.empty()) return;
    const PartialLengths& sum = sums[m];
    for (size_t k = 0; k < sum.pages.size(); ++k) {
      const PartialLengths::Page* page = sum.pages[k].get();
      if (page == nullptr) continue;
      const uint64_t first_id = (sum.first_page + k) << PartialLengths::kPageBits;
      for (size_t at = 0; at < PartialLengths::kPageIds; ++at) {
        const uint16_t entry = page->length[at];
        if (entry == 0) continue;
        const auto offset = static_cast<size_t>(first_id + at - image.min_id);
        add_length(image.dense_lengths[offset], sum.sum_of(entry, first_id + at));
        image.dense_seen[offset] = 1;
      }
    }
  });
}

// decode_by_image's result, reached per term: each term's parts decoded one
// after the other into its list (no list is filled with zeros first), and
// each image's lengths summed as its postings are decoded, per worker, while
// they are at hand, instead of from the lists afterwards. False, with the
// plan left as it was, when an entry is irregular (the caller then loads the
// plain way, which reports it) or the work fails.
bool decode_by_term(LoadPlan& plan, std::vector<Bm25PostingList>& lists) {
  std::vector<LoadedImage>& loaded = plan.loaded;
  const size_t images = loaded.size();
  // Each term's entries, in image order.
  std::vector<uint64_t> first(plan.terms.size() + 1, 0);
  for (const LoadedImage& image : loaded) {
    for (const uint32_t id : image.term) ++first[id + 1];
  }
  for (size_t id = 0; id < plan.terms.size(); ++id) first[id + 1] += first[id];
  std::vector<std::pair<uint32_t, uint32_t>> entries(static_cast<size_t>(first.back()));
  {
    std::vector<uint64_t> next(first.begin(), first.end() - 1);
    for (size_t m = 0; m < images; ++m) {
      for (size_t i = 0; i < loaded[m].term.size(); ++i) {
        entries[static_cast<size_t>(next[loaded[m].term[i]]++)] = {static_cast<uint32_t>(m), static_cast<uint32_t>(i)};
      }
    }
  }
  // A dense image (lengths_dense) spans fewer than 2 * postings + 1024 ids:
  // pages past that can only belong to an image summed from its lists.
  std::vector<size_t> page_caps(images);
  for (size_t m = 0; m < images; ++m) {
    const uint64_t ids = std::min<uint64_t>(2 * loaded[m].postings, 2 * uint64_t{loaded[m].view.doc_count}) + 1024;
    page_caps[m] = static_cast<size_t>(ids / PartialLengths::kPageIds + 3);
  }

  lists.assign(plan.terms.size(), {});
  core::PerWorker<std::vector<PartialLengths>> workers;
  std::atomic<bool> failed{false};
  constexpr size_t kTermsPerTask = 256;
  core::parallel_for(0, plan.terms.size(), kTermsPerTask, [&](size_t begin, size_t end) {
    if (failed.load(std::memory_order_relaxed)) return;
    const core::Status status = core::capture_exceptions([&]() -> core::Status {
      std::vector<PartialLengths>& sums = workers.local();
      if (sums.empty()) {
        sums.resize(images);
        for (size_t m = 0; m < images; ++m) sums[m].page_cap = page_caps[m];
      }
      for (size_t id = begin; id < end; ++id) {
        lists[id].reserve(static_cast<size_t>(plan.totals[id]));
        const std::span<const std::pair<uint32_t, uint32_t>> of_term(
            entries.data() + first[id], static_cast<size_t>(first[id + 1] - first[id]));
        if (!decode_term(loaded, of_term, lists[id], sums)) return core::Status::corruption("irregular QBM3 list");
      }
      return core::OkStatus();
    });
    if (status.is_error()) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) return false;

  std::vector<uint8_t> gave_up(images, 0);
  workers.for_each([&](std::vector<PartialLengths>& sums) {
    for (size_t m = 0; m < sums.size(); ++m) {
      loaded[m].min_id = std::min(loaded[m].min_id, sums[m].min_id);
      loaded[m].max_id = std::max(loaded[m].max_id, sums[m].max_id);
      loaded[m].wrapped = loaded[m].wrapped || sums[m].wrapped;
      if (sums[m].given_up) gave_up[m] = 1;
    }
  });
  core::run_pieces(images, [&](size_t m) {
    LoadedImage& image = loaded[m];
    if (image.postings == 0) return;
    if (lengths_dense(image) && gave_up[m] == 0) {
      gather_lengths(image, m, workers);
    } else {
      sum_lengths(image, lists);
    }
  });
  return true;
}

// The index from the decoded lists and the images' lengths.
Bm25Index finish_load(LoadPlan& plan, std::vector<Bm25PostingList>& lists) {
  std::vector<LoadedImage>& loaded = plan.loaded;
  // The union of the lengths in image order (a document in several images
  // keeps the last one's).
  Bm25Index index;
  size_t distinct = 0;
  for (const LoadedImage& image : loaded) {
    distinct += image.dense_lengths.empty() ? image.sparse_lengths.size()
                                            : static_cast<size_t>(std::count(image.dense_seen.begin(),
                                                                             image.dense_seen.end(), uint8_t{1}));
  }
  index.doc_lengths.reserve(distinct);
  uint32_t doc_count = 0;
  bool sorted = true;
  for (LoadedImage& image : loaded) {
    doc_count += image.view.doc_count;
    sorted = sorted && !image.wrapped;
    if (!image.dense_lengths.empty()) {
      for (size_t k = 0; k < image.dense_lengths.size(); ++k) {
        if (image.dense_seen[k] != 0) index.doc_lengths.insert_or_assign(image.min_id + k, image.dense_lengths[k]);
      }
    } else {
      for (const auto& [id, length] : image.sparse_lengths) index.doc_lengths.insert_or_assign(id, length);
    }
    image.dense_lengths = {};
    image.dense_seen = {};
    image.sparse_lengths = Bm25DocLengthMap();
  }
  // Without a wrapped sum each image's part of a list ascends; the lists are
  // sorted when every joint between two images' parts does too.
  for (size_t m = 1; m < loaded.size() && sorted; ++m) {
    const LoadedImage& image = loaded[m];
    for (size_t i = 0; i < image.term.size(); ++i) {
      const uint64_t at = image.at[i];
      if (at > 0 && image.count[i] > 0 && lists[image.term[i]][at - 1].doc_id > lists[image.term[i]][at].doc_id) {
        sorted = false;
        break;
      }
    }
  }

  const std::vector<std::string_view>& terms = plan.terms;
  index.postings.reserve(terms.size());
  index.doc_freq.reserve(terms.size());
  for (size_t id = 0; id < terms.size(); ++id) {
    index.doc_freq.emplace(std::string(terms[id]), plan.freqs[id]);
    index.postings.emplace(std::string(terms[id]), std::move(lists[id]));
  }
  lists = {};
  for (const auto& [id, length] : index.doc_lengths) index.total_tokens += length;
  index.doc_count = doc_count;
  // A single image keeps its own average, as a merge of one leaves it; else
  // the average of the union's lengths, whose sum total_tokens holds.
  index.avg_doc_len =
      loaded.size() == 1 ? loaded.front().view.avg_doc_len : average_of_sum(index.total_tokens, doc_count);
  index.postings_sorted = sorted;
  index.term_table.rebuild_over_lists(index);
  return index;
}

}  // namespace

namespace detail {

core::Result<std::optional<Bm25Index>> load_bm25_index_from_qbm3_by_image(std::span<const std::string_view> images) {
  if (images.empty()) return std::optional<Bm25Index>();
  ASSIGN_OR_RETURN(LoadPlan plan, plan_load(images));
  std::vector<Bm25PostingList> lists;
  RETURN_IF_ERROR(decode_by_image(plan, lists));
  return std::optional<Bm25Index>(finish_load(plan, lists));
}

}  // namespace detail

core::Result<std::optional<Bm25Index>> load_bm25_index_from_qbm3(std::span<const std::string_view> images) {
  if (images.empty()) return std::optional<Bm25Index>();
  ASSIGN_OR_RETURN(LoadPlan plan, plan_load(images));
  std::vector<Bm25PostingList> lists;
  // An irregular entry: the plan is as it was read, the lists are made anew
  // the plain way, which reports it.
  if (!decode_by_term(plan, lists)) {
    lists = {};
    RETURN_IF_ERROR(decode_by_image(plan, lists));
  }
  return std::optional<Bm25Index>(finish_load(plan, lists));
}

std::optional<Bm25Snapshot> merge_bm25_snapshots_interned(std::vector<Bm25Snapshot>&& snapshots) {
  Bm25SnapshotMerger merger;
  for (Bm25Snapshot& snapshot : snapshots) merger.add(std::move(snapshot));
  snapshots.clear();
  return merger.finish();
}

void Bm25SnapshotMerger::add(Bm25Snapshot&& snapshot) {
  // A single input is answered unchanged: it waits until a second comes.
  if (++added_ == 1) {
    first_ = std::move(snapshot);
    return;
  }
  if (first_.has_value()) {
    Bm25Snapshot first = std::move(*first_);
    first_.reset();
    fold(std::move(first));
  }
  fold(std::move(snapshot));
}

void Bm25SnapshotMerger::fold(Bm25Snapshot&& snapshot) {
  doc_count_ += snapshot.doc_count;
  sorted_ &= snapshot.postings_sorted;
  if (doc_lengths_.empty()) {
    doc_lengths_ = std::move(snapshot.doc_lengths);
  } else {
    for (const auto& [id, length] : snapshot.doc_lengths) doc_lengths_.insert_or_assign(id, length);
  }
  for (auto& [term, list] : snapshot.postings) {
    auto [it, inserted] = term_ids_.try_emplace(term, static_cast<uint32_t>(terms_.size()));
    if (inserted) {
      terms_.push_back(term);
      lists_.emplace_back();
      freqs_.push_back(0);
    }
    const uint32_t id = it->second;
    auto freq_it = snapshot.doc_freq.find(term);
    if (freq_it != snapshot.doc_freq.end()) freqs_[id] += freq_it->second;
    sorted_ &= append_postings(lists_[id], std::move(list));
  }
  // The input's lists are taken or copied: what is left of it goes now.
  snapshot = Bm25Snapshot();
}

std::optional<Bm25Snapshot> Bm25SnapshotMerger::finish() {
  std::optional<Bm25Snapshot> result;
  if (added_ == 0) return result;
  if (first_.has_value()) {
    result = std::move(*first_);
    *this = Bm25SnapshotMerger();
    return result;
  }
  result.emplace();
  result->postings.reserve(terms_.size());
  result->doc_freq.reserve(terms_.size());
  for (size_t id = 0; id < terms_.size(); ++id) {
    result->doc_freq.emplace(terms_[id], freqs_[id]);
    result->postings.emplace(std::move(terms_[id]), std::move(lists_[id]));
  }
  // The token sum is taken once, over the final union of lengths.
  result->avg_doc_len = average_length(doc_lengths_, doc_count_);
  result->doc_lengths = std::move(doc_lengths_);
  result->doc_count = doc_count_;
  result->postings_sorted = sorted_;
  *this = Bm25SnapshotMerger();
  return result;
}

}  // namespace quivra::sparse
