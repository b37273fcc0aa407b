#include "sparse/qbm3_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "core/executor.h"
#include "sparse/qbm3_internal.h"
#include "sparse/tokenizer.h"
#include "sparse/top_k.h"
#include "sparse/wand_internal.h"

namespace quivra::sparse {

namespace {

constexpr uint64_t kEndDoc = std::numeric_limits<uint64_t>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr size_t kNoBlock = std::numeric_limits<size_t>::max();
constexpr size_t kMaxQueryTerms = 32;
// One term: parallel only above this many blocks, with at least
// kBlocksPerPiece blocks per piece.
constexpr uint32_t kOneTermParallelBlocks = 2048;
constexpr uint32_t kBlocksPerPiece = 512;
// Several terms: parallel only when some term has this many readable blocks,
// in at most kMaxRanges document-id ranges.
constexpr size_t kManyTermParallelBlocks = 2049;
constexpr uint64_t kMaxRanges = 8;
// Several terms: the score floor is sought only for k up to this.
constexpr uint64_t kMaxFloorDocs = 256;

// ---------------------------------------------------------------------------
// Terms

// qbm3_tf_score(tf, avg) for the small tfs.
using TfFactors = std::array<float, Qbm3SearchAids::kFactors>;

TfFactors compute_tf_factors(float avg_doc_len) {
  TfFactors out;
  for (uint32_t tf = 0; tf < out.size(); ++tf) out[tf] = qbm3_tf_score(tf, avg_doc_len);
  return out;
}

// qbm3_tf_score(tf, avg) * idf, with the factors of small tfs computed once
// (bit-identical to computing them each time).
class TermScores {
 public:
  TermScores(const TfFactors& factors, float avg_doc_len, float idf) : factors_(factors), avg_(avg_doc_len), idf_(idf) {}
  float operator()(uint32_t tf) const {
    return tf < factors_.size() ? factors_[tf] * idf_ : qbm3_tf_score(tf, avg_) * idf_;
  }

 private:
  TfFactors factors_;
  float avg_;
  float idf_;
};

// One query term found in the dictionary with postings, positioned before its
// first block.
struct Qbm3TermCursor {
  float idf = 0.0f;
  uint32_t count = 0;        // postings, from the term's postings header
  uint32_t block_count = 0;  // from the same header
  Qbm3BlockHeader first;     // header of block 0; meaningful when block_count > 0
};

// Byte-wise comparison, the shorter first on a common prefix (std::string_view
// compares chars as unsigned values).
std::optional<size_t> find_term(const Qbm3View& view, std::string_view token) {
  size_t size = view.dict.size();
  if (size == 0) return std::nullopt;
  size_t base = 0;
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (!(view.term(mid) > token)) base = mid;
    size -= half;
  }
  if (view.term(base) != token) return std::nullopt;
  return base;
}

float term_idf(uint32_t doc_count, uint32_t doc_freq) {
  const float n = doc_count == 0 ? 1.0f : static_cast<float>(doc_count);
  const float df = static_cast<float>(doc_freq);
  float x = n - df;
  x = x + 0.5f;
  const float y = df + 0.5f;
  x = x / y;
  x = x + 1.0f;
  return std::log(x);
}

// The dictionary entry of one query token; none when the file lacks it.
// `position` receives its place in the dictionary.
std::optional<Qbm3DictEntry> find_entry(const Qbm3View& view, std::string_view token, const Qbm3SearchAids* aids,
                                        uint32_t& position) {
  if (view.index != nullptr) return view.index->find(view.bytes, token, &position);
  const std::optional<size_t> index = aids != nullptr ? aids->find(view, token) : find_term(view, token);
  if (!index) return std::nullopt;
  position = static_cast<uint32_t>(*index);
  return view.dict[*index];
}

// The cursor of a dictionary entry when the file has readable postings for
// it.
std::optional<Qbm3TermCursor> read_term_cursor(const Qbm3View& view, const Qbm3DictEntry& entry) {
  const std::string_view bytes = view.bytes;
  const uint64_t at = view.postings_base + entry.postings_offset;
  if (at > bytes.size() || bytes.size() - at < 8) return std::nullopt;
  Qbm3TermCursor cursor;
  cursor.idf = term_idf(view.doc_count, entry.doc_freq);
  cursor.count = core::get_u32(bytes, at);
  cursor.block_count = core::get_u32(bytes, at + 4);
  if (cursor.count == 0) return std::nullopt;
  if (cursor.block_count > 0) {
    const std::optional<Qbm3BlockHeader> first = read_qbm3_block_header(bytes, at + 8);
    if (!first) return std::nullopt;
    cursor.first = *first;
  }
  return cursor;
}

// Walking a term's block headers is a chain of dependent loads (each header
// says where the next one is), so a walk over memory that is not in cache
// would wait on every header. The postings of a term are contiguous and the
// walk visits all of them in order: this keeps the cache lines a few KiB ahead
// of the walk requested, so the chain finds them loaded.
class LinearPrefetcher {
 public:
  LinearPrefetcher(std::string_view bytes, uint64_t from) : bytes_(bytes), next_(from & ~uint64_t{63}) {}
  void ahead_of(uint64_t pos) {
    const uint64_t until = std::min<uint64_t>(pos + kDistance, bytes_.size());
    for (; next_ < until; next_ += 64) __builtin_prefetch(bytes_.data() + next_);
  }

 private:
  static constexpr uint64_t kDistance = 4096;
  std::string_view bytes_;
  uint64_t next_;
};

// Calls visit(offset, base, header) for the term's blocks in order, from the
// first up to (not including) the first whose header or payload does not fit
// in the file or whose count or bit width is out of range. `offset` is where
// the block's header starts and `base` the id its deltas start from (the
// previous block's last_doc_id, 0 for the first).
template <typename Visit>
void walk_qbm3_blocks(std::string_view bytes, const Qbm3TermCursor& cursor, Visit&& visit) {
  if (cursor.block_count == 0) return;
  Qbm3BlockHeader header = cursor.first;
  uint64_t base = 0;
  LinearPrefetcher prefetcher(bytes, header.payload_start);
  for (uint32_t b = 0; b < cursor.block_count; ++b) {
    if (b > 0) {
      prefetcher.ahead_of(header.payload_end);
      const std::optional<Qbm3BlockHeader> next = read_qbm3_block_header(bytes, header.payload_end);
      if (!next) break;
      base = header.last_doc_id;
      header = *next;
    }
    if (!qbm3_block_header_valid(header)) break;
    visit(header.payload_start - kQbm3BlockHeaderSize, base, header);
  }
}

// Room for the term's blocks: every block takes at least its 25-byte header.
size_t qbm3_block_room(std::string_view bytes, const Qbm3TermCursor& cursor) {
  return static_cast<size_t>(std::min<uint64_t>(
      cursor.block_count, (bytes.size() - cursor.first.payload_start) / kQbm3BlockHeaderSize + 1));
}

// A count that only grows, learned by searches that may share it (relaxed
// atomics: a search that reads an older count does the checks itself).
class KnownBlocks {
 public:
  KnownBlocks() = default;
  KnownBlocks(const KnownBlocks& other) : n_(other.get()) {}
  KnownBlocks& operator=(const KnownBlocks& other) {
    n_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }
  size_t get() const { return n_.load(std::memory_order_relaxed); }
  void raise(size_t n) {
    size_t now = get();
    while (now < n && !n_.compare_exchange_weak(now, n, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<size_t> n_{0};
};

// The readable blocks of one term with their bounds, shared read-only by the
// cursors of every range.
struct Qbm3TermBlocks {
  struct Entry {
    uint64_t offset = 0;       // of the block header
    uint64_t base = 0;         // the previous block's last_doc_id, 0 for the first
    uint64_t last_doc_id = 0;
    float bound = 0.0f;        // max_score * idf clamped at 0, with the rounding slack (NaN: +infinity)
  };
  std::vector<Entry> entries;
  float upper_bound = 0.0f;  // largest max_score * idf, >= 0 (+infinity for a NaN one)
  float bound = 0.0f;        // upper_bound with the rounding slack
  TermScores scores;
  // The tf areas of entries [0, n) are known to decode: an earlier scan
  // checked them. The bytes never change under a term, so a later scan
  // skips those blocks without reading them again.
  mutable KnownBlocks checked;
};

Qbm3TermBlocks build_qbm3_term_blocks(const Qbm3View& view, const Qbm3TermCursor& cursor, const TfFactors& factors) {
  Qbm3TermBlocks term{{}, 0.0f, 0.0f, TermScores(factors, view.avg_doc_len, cursor.idf), {}};
  if (cursor.block_count == 0) return term;
  term.entries.reserve(qbm3_block_room(view.bytes, cursor));
  walk_qbm3_blocks(view.bytes, cursor, [&](uint64_t offset, uint64_t base, const Qbm3BlockHeader& header) {
    const float weighted = header.max_score * cursor.idf;
    float bound = 0.0f;
    if (std::isnan(weighted)) {
      // A NaN max_score (a damaged header, or a NaN idf) bounds nothing.
      bound = kInfinity;
      term.upper_bound = kInfinity;
    } else if (weighted > 0.0f) {
      bound = weighted * detail::kBoundSlack;
      if (weighted > term.upper_bound) term.upper_bound = weighted;
    }
    // A negative idf gives negative scores: the block then adds nothing to a
    // bound.
    term.entries.push_back({offset, base, header.last_doc_id, bound});
  });
  term.bound = term.upper_bound * detail::kBoundSlack;
  return term;
}

// ---------------------------------------------------------------------------
// One term

// Scores the postings of blocks [begin, end) of a term's readable blocks into
// `heap`, leaving out the ids in `excluded` and skipping what cannot reach
// the threshold: the k-th score of `heap` or `floor`, whichever is higher. A
// block whose bound lies below it is not scored, only checked to decode. False
// when a block cannot be decoded (the scan ends there; earlier postings
// count), as a scan of every block would.
bool scan_qbm3_term(std::string_view bytes, const Qbm3TermBlocks& term, size_t begin, size_t end, float floor,
                    const core::IdSet* excluded, TopKHeap& heap) {
  Qbm3Block block;
  float threshold = std::max(heap.threshold(), floor);
  const size_t known = term.checked.get();
  // The scan leaves at b with blocks [0, b) all checked (those before
  // `begin` by earlier scans): what the next scans may skip unread. Answers
  // whether the scan went through.
  const auto leave = [&](size_t b, bool through) {
    if (begin <= known) term.checked.raise(b);
    return through;
  };
  for (size_t b = begin; b < end; ++b) {
    const Qbm3TermBlocks::Entry& entry = term.entries[b];
    // A block below the k-th score adds nothing; it is only checked to
    // decode (a damaged block ends the term), unless a scan did so before.
    if (entry.bound < threshold && b < known) continue;
    const std::optional<Qbm3BlockHeader> header = read_qbm3_block_header(bytes, entry.offset);
    if (!header) return leave(b, false);
    if (entry.bound < threshold) {
      if (detail::decode_qbm3_tfs(bytes, *header, block.tfs.data()).is_error()) return leave(b, false);
      continue;
    }
    if (decode_qbm3_block(bytes, *header, entry.base, block).is_error()) return leave(b, false);
    for (uint32_t i = 0; i < block.count; ++i) {
      const float score = term.scores(block.tfs[i]);
      // What offer_top_k would refuse anyway: below the k-th score.
      if (score < threshold) continue;
      if (excluded != nullptr && excluded->contains(block.ids[i])) continue;
      if (offer_top_k(heap, block.ids[i], score)) threshold = std::max(heap.threshold(), floor);
    }
  }
  return leave(end, true);
}

core::CandidateSet search_one_term(std::string_view bytes, const Qbm3TermBlocks& term, uint64_t k, float floor,
                                   const core::IdSet* excluded) {
  const size_t blocks_total = term.entries.size();
  if (blocks_total > kOneTermParallelBlocks) {
    const size_t threads = std::max<uint32_t>(core::current_pool_threads(), 1);
    const size_t pieces = std::min<size_t>(blocks_total / kBlocksPerPiece, threads);
    if (pieces >= 2) {
      // The pieces cover the same postings as one scan unless a block fails
      // to decode; then the single scan below defines where the term ends.
      const size_t chunk = (blocks_total + pieces - 1) / pieces;
      std::vector<std::pair<size_t, size_t>> ranges;
      for (size_t i = 0; i < pieces && i * chunk < blocks_total; ++i) {
        ranges.emplace_back(i * chunk, std::min(blocks_total, (i + 1) * chunk));
      }
      std::vector<core::CandidateSet> results(ranges.size());
      std::vector<char> complete(ranges.size(), 0);
      core::run_pieces(ranges.size(), [&](size_t i) {
        TopKHeap heap(k);
        complete[i] = scan_qbm3_term(bytes, term, ranges[i].first, ranges[i].second, floor, excluded, heap);
        results[i] = top_k_into_candidates(std::move(heap));
      });
      if (std::all_of(complete.begin(), complete.end(), [](char c) { return c != 0; })) {
        TopKHeap heap(k);
        for (const core::CandidateSet& part : results) {
          for (size_t j = 0; j < part.size(); ++j) offer_top_k(heap, part.ids[j], part.scores[j]);
        }
        return top_k_into_candidates(std::move(heap));
      }
    }
  }
  TopKHeap heap(k);
  static_cast<void>(scan_qbm3_term(bytes, term, 0, blocks_total, floor, excluded, heap));
  return top_k_into_candidates(std::move(heap));
}

// ---------------------------------------------------------------------------
// Several terms

// The first entry at or after `from` whose last_doc_id >= target (entries.size()
// when none).
inline size_t first_block_reaching(std::span<const Qbm3TermBlocks::Entry> entries, size_t from,
                                   uint64_t target) {
  const size_t n = entries.size();
  if (from >= n || entries[from].last_doc_id >= target) return from;
  return detail::gallop_to_key(entries.data(), n, from, target,
                               [](const Qbm3TermBlocks::Entry& e) { return e.last_doc_id; });
}

// The first position in ids[from, count) whose id >= target (count when
// none): probes from+1, +2, +4, ... then binary-searches the last gap. Cursors
// mostly move a few postings at a time.
inline uint32_t gallop_ids(const uint64_t* ids, uint32_t from, uint32_t count, uint64_t target) {
  if (from >= count || ids[from] >= target) return from;
  uint32_t low = from;  // ids[low] < target
  uint32_t step = 1;
  uint32_t high = from + 1;
  while (high < count && ids[high] < target) {
    low = high;
    step <<= 1;
    high = from + step;
  }
  if (high > count) high = count;
  return static_cast<uint32_t>(std::lower_bound(ids + low + 1, ids + high, target) - ids);
}

// A cursor over one term's postings for one WAND run. Its position moves
// only forward. Besides the decoded block it keeps a "shallow" block index
// for block-max bounds of documents ahead of it, found from the table alone.
// A block's ids are decoded when the cursor enters it, its tfs only when a
// posting of it is scored.
class Qbm3ScoringCursor {
 public:
  Qbm3ScoringCursor(const Qbm3TermBlocks& term, std::string_view bytes, bool& damaged)
      : term_(&term), bytes_(bytes), damaged_(&damaged) {}

  bool exhausted() const { return exhausted_; }
  // The current document; 2^64 - 1 once exhausted.
  uint64_t doc() const { return doc_; }
  float bound() const { return term_->bound; }

  // Positions the cursor on the first posting of the first block.
  void start() { load_block(0); }

  // The score of the current posting into `score`. False when the block's
  // tfs cannot be decoded: the cursor then ends (and the run is damaged).
  bool posting_score(float& score) {
    if (!tfs_ready_) {
      if (detail::decode_qbm3_tfs(bytes_, header_, tfs_.data()).is_error()) {
        *damaged_ = true;
        finish();
        return false;
      }
      tfs_ready_ = true;
    }
    score = term_->scores(tfs_[pos_]);
    return true;
  }

  // Adds the score of the current posting to `sum` and moves to the next.
  void score_and_next(float& sum) {
    float score;
    if (!posting_score(score)) return;
    sum += score;
    next();
  }

  void next() {
    if (exhausted_) return;
    if (++pos_ < header_.count) {
      doc_ = ids_[pos_];
    } else {
      load_block(loaded_ + 1);
    }
  }

  // Moves to the first posting whose id >= target (nothing when already there).
  void skip_to(uint64_t target) {
    if (exhausted_ || doc_ >= target) return;
    const uint32_t count = header_.count;
    if (target <= ids_[count - 1]) {
      const uint32_t at = gallop_ids(ids_.data(), pos_ + 1, count, target);
      if (at < count) {
        pos_ = at;
        doc_ = ids_[at];
        return;
      }
    }
    const size_t b = first_block_reaching(term_->entries, loaded_ + 1, target);
    if (!load_block(b)) return;
    const uint32_t at = gallop_ids(ids_.data(), 0, header_.count, target);
    if (at == header_.count) {
      load_block(b + 1);
      return;
    }
    pos_ = at;
    doc_ = ids_[at];
  }

  // The bound of the block that would hold `target` (>= doc()): the first
  // block from the current one whose last_doc_id >= target; 0 past the last.
  // Moves the shallow index only.
  float block_bound(uint64_t target) {
    shallow_ = first_block_reaching(term_->entries, std::max(shallow_, loaded_), target);
    return shallow_ < term_->entries.size() ? term_->entries[shallow_].bound : 0.0f;
  }
  // The last document id of the block found by the latest block_bound.
  uint64_t shallow_last() const {
    return shallow_ < term_->entries.size() ? term_->entries[shallow_].last_doc_id : kEndDoc;
  }

 private:
  // Decodes the ids of table entry b and positions on its first posting. Past
  // the table the cursor is exhausted; so it is when the block cannot be
  // read, which also marks the run as damaged.
  bool load_block(size_t b) {
    if (b >= term_->entries.size()) return finish();
    const Qbm3TermBlocks::Entry& entry = term_->entries[b];
    const std::optional<Qbm3BlockHeader> header = read_qbm3_block_header(bytes_, entry.offset);
    if (!header || !qbm3_block_header_valid(*header)) {
      *damaged_ = true;
      return finish();
    }
    header_ = *header;
    detail::unpack_qbm3_ids(bytes_, header_, entry.base, ids_.data());
    tfs_ready_ = false;
    loaded_ = b;
    shallow_ = std::max(shallow_, b);
    pos_ = 0;
    doc_ = ids_[0];
    return true;
  }

  bool finish() {
    exhausted_ = true;
    doc_ = kEndDoc;
    return false;
  }

  const Qbm3TermBlocks* term_;
  std::string_view bytes_;
  bool* damaged_;
  Qbm3BlockHeader header_;  // of the loaded block
  std::array<uint64_t, kQbm3BlockSize> ids_;
  std::array<uint32_t, kQbm3BlockSize> tfs_;
  bool tfs_ready_ = false;
  size_t loaded_ = kNoBlock;  // table index of the loaded block
  size_t shallow_ = 0;
  uint32_t pos_ = 0;
  uint64_t doc_ = kEndDoc;
  bool exhausted_ = false;
};

struct RangeResult {
  core::CandidateSet top;
  bool damaged = false;
};

// A score that at least k documents of [start, end) outside `excluded` reach,
// so documents
// whose bound lies below it can be skipped before the heap holds k entries:
// the k-th best exact score of the first k documents of the term of largest
// bound (the rarest, most decisive one), each scored over every term in
// cursor order as the WAND loop will score it. Minus infinity when that term
// has fewer than k documents there, or when k is too large for the probes to
// pay off.
float score_floor(const Qbm3View& view, const std::vector<const Qbm3TermBlocks*>& terms, uint64_t k, uint64_t start,
                  uint64_t end, const core::IdSet* excluded, bool& damaged) {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  if (k == 0 || k > kMaxFloorDocs || terms.empty()) return kNone;
  size_t lead = 0;
  for (size_t i = 1; i < terms.size(); ++i) {
    if (terms[i]->bound > terms[lead]->bound) lead = i;
  }
  std::vector<uint64_t> docs;
  docs.reserve(k);
  Qbm3ScoringCursor lead_cursor(*terms[lead], view.bytes, damaged);
  lead_cursor.start();
  lead_cursor.skip_to(start);
  while (docs.size() < k && !lead_cursor.exhausted() && lead_cursor.doc() < end) {
    const uint64_t doc = lead_cursor.doc();
    if ((docs.empty() || docs.back() != doc) && (excluded == nullptr || !excluded->contains(doc))) {
      docs.push_back(doc);
    }
    lead_cursor.next();
  }
  if (docs.size() < k) return kNone;
  std::vector<Qbm3ScoringCursor> probes;
  probes.reserve(terms.size());
  for (const Qbm3TermBlocks* term : terms) {
    probes.emplace_back(*term, view.bytes, damaged);
    probes.back().start();
    probes.back().skip_to(start);
  }
  std::vector<float> scores;
  scores.reserve(k);
  for (const uint64_t doc : docs) {
    float score = 0.0f;
    for (Qbm3ScoringCursor& probe : probes) {
      probe.skip_to(doc);
      float part;
      if (!probe.exhausted() && probe.doc() == doc && probe.posting_score(part)) score += part;
    }
    scores.push_back(score);
  }
  // The k-th largest, NaN below every number.
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k - 1), scores.end(),
                   [](float a, float b) { return ranks_ahead(ScoredId{0, a}, ScoredId{0, b}); });
  const float floor = scores[k - 1];
  return std::isnan(floor) ? kNone : floor;
}

// Block-max WAND over the documents [start, end) of the terms (in cursor
// order, which is also the order a document's term scores are added in),
// leaving out the ids in `excluded`; documents below `start_floor` may be
// left out too.
// Documents are visited in ascending id order. One is scored only when none
// of these bounds of its score lies below the threshold: the sum of the
// term bounds of the cursors at or before it, the sum of the bounds of the
// blocks that would hold it, and that sum with the actual scores of the
// cursors already on it. Every bound carries the rounding slack, so the
// result is the exact top k of the range.
RangeResult wand_qbm3_range(const Qbm3View& view, const std::vector<const Qbm3TermBlocks*>& terms, uint64_t k,
                            uint64_t start, uint64_t end, float start_floor, const core::IdSet* excluded) {
  RangeResult result;
  TopKHeap heap(k);
  std::vector<Qbm3ScoringCursor> cursors;
  cursors.reserve(terms.size());
  for (const Qbm3TermBlocks* term : terms) {
    cursors.emplace_back(*term, view.bytes, result.damaged);
    cursors.back().start();
    if (start > 0) cursors.back().skip_to(start);
  }
  const size_t n = cursors.size();
  std::vector<Qbm3ScoringCursor*> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = &cursors[i];

  // Documents are skipped when a bound of theirs lies below `threshold`: the
  // k-th score of the heap, or a floor while that is higher.
  const float floor = std::max(score_floor(view, terms, k, start, end, excluded, result.damaged), start_floor);
  float threshold = std::max(heap.threshold(), floor);
  std::array<float, kMaxQueryTerms> block_bounds{};
  while (n > 0) {
    // By current document; equal documents keep their previous order.
    for (size_t i = 1; i < n; ++i) {
      Qbm3ScoringCursor* c = order[i];
      size_t j = i;
      while (j > 0 && order[j - 1]->doc() > c->doc()) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = c;
    }
    if (order[0]->exhausted()) break;
    float sum = 0.0f;
    size_t pivot = n;
    for (size_t i = 0; i < n && !order[i]->exhausted(); ++i) {
      sum += order[i]->bound();
      if (sum >= threshold) {
        pivot = i;
        break;
      }
    }
    if (pivot == n) break;
    const uint64_t p = order[pivot]->doc();
    if (p >= end) break;
    while (pivot + 1 < n && order[pivot + 1]->doc() == p) ++pivot;

    // Block-max bound of p over the cursors at or before the pivot.
    float block_max = 0.0f;
    for (size_t i = 0; i <= pivot; ++i) {
      block_bounds[i] = order[i]->block_bound(p);
      block_max += block_bounds[i];
    }
    if (threshold > block_max) {
      // No document from p up to the end of the nearest of those blocks (or
      // up to the next cursor's document) can reach the threshold: move the
      // cursor of the largest bound past them.
      uint64_t next = kEndDoc;
      size_t mover = 0;
      for (size_t i = 0; i <= pivot; ++i) {
        const uint64_t last = order[i]->shallow_last();
        next = std::min(next, last == kEndDoc ? kEndDoc : last + 1);
        if (order[i]->bound() > order[mover]->bound()) mover = i;
      }
      if (pivot + 1 < n) next = std::min(next, order[pivot + 1]->doc());
      if (next <= p) next = p + 1;
      order[mover]->skip_to(next);
      continue;
    }
    if (order[0]->doc() != p) {
      // A sharper bound of p before moving anything: the cursors already on
      // p add their actual scores (clamped at 0, with the rounding slack)
      // instead of their block maxima.
      if (threshold > -std::numeric_limits<float>::infinity()) {
        float sharper = 0.0f;
        for (size_t i = 0; i <= pivot; ++i) {
          float actual;
          if (order[i]->doc() != p) {
            sharper += block_bounds[i];
          } else if (order[i]->posting_score(actual) && actual > 0.0f) {
            sharper += actual * detail::kBoundSlack;
          }
        }
        if (threshold > sharper) {
          for (size_t i = 0; i <= pivot; ++i) {
            if (order[i]->doc() == p) order[i]->next();
          }
          continue;
        }
      }
      // Move the most selective of the cursors behind p (largest bound: the
      // rarest term) first; should it land past p, the common terms need not
      // be moved to p at all.
      size_t mover = 0;
      for (size_t i = 1; i < pivot && order[i]->doc() < p; ++i) {
        if (order[i]->bound() > order[mover]->bound()) mover = i;
      }
      order[mover]->skip_to(p);
      continue;
    }
    if (excluded != nullptr && excluded->contains(p)) {
      for (Qbm3ScoringCursor& c : cursors) {
        if (c.doc() == p && !c.exhausted()) c.next();
      }
      continue;
    }
    float score = 0.0f;
    for (Qbm3ScoringCursor& c : cursors) {
      if (c.doc() == p && !c.exhausted()) c.score_and_next(score);
    }
    if (offer_top_k(heap, p, score)) threshold = std::max(heap.threshold(), floor);
  }
  result.top = top_k_into_candidates(std::move(heap));
  return result;
}

core::CandidateSet search_many_terms(const Qbm3View& view, const std::vector<const Qbm3TermBlocks*>& terms, uint64_t k,
                                     float floor, const core::IdSet* excluded) {
  if (terms.empty()) return core::CandidateSet();
  size_t most_blocks = 0;
  uint64_t last_doc = 0;
  for (const Qbm3TermBlocks* term : terms) {
    most_blocks = std::max(most_blocks, term->entries.size());
    last_doc = std::max(last_doc, term->entries.back().last_doc_id);
  }
  const uint32_t threads = most_blocks >= kManyTermParallelBlocks ? core::current_pool_threads() : 1;
  if (threads >= 2) {
    const uint64_t pieces = std::min<uint64_t>(static_cast<uint64_t>(threads), kMaxRanges);
    const uint64_t width = std::max<uint64_t>(last_doc / pieces, 1);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint64_t i = 0; i < pieces; ++i) {
      const uint64_t begin = i * width;
      const uint64_t finish = i + 1 < pieces ? (i + 1) * width : kEndDoc;
      if (begin < finish) ranges.emplace_back(begin, finish);
    }
    std::vector<RangeResult> results(ranges.size());
    core::run_pieces(ranges.size(), [&](size_t i) {
      results[i] = wand_qbm3_range(view, terms, k, ranges[i].first, ranges[i].second, floor, excluded);
    });
    // A block that could not be decoded ends its term's cursor where one run
    // over all documents would have met it, which the ranges cannot know:
    // such a query is answered by that one run.
    if (std::none_of(results.begin(), results.end(), [](const RangeResult& r) { return r.damaged; })) {
      TopKHeap heap(k);
      for (const RangeResult& part : results) {
        for (size_t j = 0; j < part.top.size(); ++j) offer_top_k(heap, part.top.ids[j], part.top.scores[j]);
      }
      return top_k_into_candidates(std::move(heap));
    }
  }
  return wand_qbm3_range(view, terms, k, 0, kEndDoc, floor, excluded).top;
}

}  // namespace

namespace detail {

// A token as read from one file: its cursor, the bounds of its readable
// blocks, and why its list is damaged when it is.
struct Qbm3FoundTerm {
  Qbm3TermCursor cursor;
  Qbm3TermBlocks blocks;
  std::string damage;  // empty when the list reads whole as written
};

// The terms of a prepared query. One term is scanned (its blocks may be
// none); several run the WAND loop over those with readable blocks, in
// ascending order of their posting counts (the order scores are summed in).
struct Qbm3PreparedTerms {
  bool one_term = false;
  std::vector<Qbm3FoundTermPtr> owned;       // what `terms` point into
  std::vector<const Qbm3TermBlocks*> terms;
  float bound = -kInfinity;
  std::string damage;  // the first damaged term's (Qbm3PreparedQuery::damage)
};

}  // namespace detail

Qbm3PreparedQuery::Qbm3PreparedQuery() = default;
Qbm3PreparedQuery::~Qbm3PreparedQuery() = default;
Qbm3PreparedQuery::Qbm3PreparedQuery(Qbm3PreparedQuery&&) noexcept = default;
Qbm3PreparedQuery& Qbm3PreparedQuery::operator=(Qbm3PreparedQuery&&) noexcept = default;

bool Qbm3PreparedQuery::empty() const { return terms_ == nullptr || terms_->terms.empty(); }

float Qbm3PreparedQuery::score_bound() const { return empty() ? -kInfinity : terms_->bound; }

std::string_view Qbm3PreparedQuery::damage() const {
  return terms_ == nullptr ? std::string_view() : std::string_view(terms_->damage);
}

uint64_t Qbm3PreparedQuery::blocks() const {
  if (empty()) return 0;
  uint64_t total = 0;
  for (const Qbm3TermBlocks* term : terms_->terms) total += term->entries.size();
  return total;
}

namespace {

// The first (up to) 8 bytes of a term as a number that orders like the
// bytes: big-endian, zero-padded.
uint64_t term_prefix(std::string_view term) {
  uint64_t key = 0;
  const size_t n = std::min<size_t>(term.size(), 8);
  for (size_t i = 0; i < n; ++i) key |= uint64_t{static_cast<uint8_t>(term[i])} << (56 - 8 * i);
  return key;
}

// A multiplicative hash over 8-byte words of the term and its length.
uint64_t term_hash(std::string_view term) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ term.size();
  size_t at = 0;
  for (; at + 8 <= term.size(); at += 8) {
    h = (h ^ core::load_le64(term.data() + at)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  for (size_t i = 0; at + i < term.size(); ++i) tail |= uint64_t{static_cast<uint8_t>(term[at + i])} << (8 * i);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

}  // namespace

std::shared_ptr<const Qbm3SearchAids> Qbm3SearchAids::build(const Qbm3View& view) {
  auto aids = std::make_shared<Qbm3SearchAids>();
  aids->tf_factors_ = compute_tf_factors(view.avg_doc_len);
  const size_t n = view.dict.size();
  uint64_t previous = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t prefix = term_prefix(view.term(i));
    // Not strictly ascending: the binary search decides what is found.
    if (i > 0 && (prefix < previous || (prefix == previous && !(view.term(i - 1) < view.term(i))))) return aids;
    previous = prefix;
  }
  uint64_t slots = 16;
  while (slots < 2 * static_cast<uint64_t>(n)) slots <<= 1;
  aids->slots_.assign(static_cast<size_t>(slots), 0);
  aids->mask_ = slots - 1;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t hash = term_hash(view.term(i));
    uint64_t at = hash & aids->mask_;
    while (aids->slots_[at] != 0) at = (at + 1) & aids->mask_;
    aids->slots_[at] = (hash & kHashBits) | (static_cast<uint64_t>(i) + 1);
  }
  return aids;
}

std::optional<size_t> Qbm3SearchAids::find(const Qbm3View& view, std::string_view token) const {
  if (slots_.empty()) return find_term(view, token);
  const uint64_t hash = term_hash(token);
  for (uint64_t at = hash & mask_;; at = (at + 1) & mask_) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if ((slot & kHashBits) != (hash & kHashBits)) continue;
    const size_t index = static_cast<size_t>((slot & ~kHashBits) - 1);
    if (view.term(index) == token) return index;
  }
}

void Qbm3SearchAids::prefetch(std::string_view token) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[term_hash(token) & mask_]);
}

std::vector<std::string> qbm3_query_terms(std::string_view query) {
  std::vector<std::string> distinct;
  for (std::string& token : tokenize_text(query)) {
    if (std::find(distinct.begin(), distinct.end(), token) == distinct.end()) distinct.push_back(std::move(token));
  }
  return distinct;
}

namespace {

// Whether the list of `entry` (dictionary position `position`) reads as the
// writer lays it out: check_qbm3_list, once for every view that shares the
// view's memo of sound lists (its copies; through a dictionary index, every
// mapping of the file version).
core::Status check_entry_list(const Qbm3View& view, const Qbm3DictEntry& entry, uint32_t position) {
  Qbm3ListMemo* const memo = view.lists.get();
  if (memo != nullptr && memo->sound(position)) return core::OkStatus();
  const uint64_t start = view.postings_base + entry.postings_offset;
  core::Status sound = check_qbm3_list(view.bytes, start, start + entry.postings_len, view.avg_doc_len);
  if (memo != nullptr) memo->note(position, sound.is_ok());
  return sound;
}

Qbm3FoundTermPtr read_found_term(const Qbm3View& view, std::string_view token, const Qbm3SearchAids* aids) {
  uint32_t position = 0;
  const std::optional<Qbm3DictEntry> entry = find_entry(view, token, aids, position);
  if (!entry) return nullptr;
  // The whole list is read once, here: a search may skip blocks by their
  // max_score, pass over a list it cannot start or stop at a block it cannot
  // read, and must not do so unnoticed on a list that is not what the writer
  // made.
  const core::Status sound = check_entry_list(view, *entry, position);
  const TfFactors factors = view.index != nullptr ? view.index->tf_factors()
                            : aids != nullptr     ? aids->tf_factors()
                                                  : compute_tf_factors(view.avg_doc_len);
  const std::optional<Qbm3TermCursor> cursor = read_term_cursor(view, *entry);
  if (!cursor) {
    // No postings the search can read: an empty list, or a damaged one that
    // takes no part.
    if (sound.is_ok()) return nullptr;
    const Qbm3TermCursor none;
    return std::make_shared<const detail::Qbm3FoundTerm>(detail::Qbm3FoundTerm{
        none, Qbm3TermBlocks{{}, 0.0f, 0.0f, TermScores(factors, view.avg_doc_len, none.idf), {}}, sound.message()});
  }
  auto found = std::make_shared<detail::Qbm3FoundTerm>(
      detail::Qbm3FoundTerm{*cursor, build_qbm3_term_blocks(view, *cursor, factors), {}});
  if (sound.is_error()) {
    found->damage = sound.message();
  } else {
    // Every block decodes: scans need not check again those they skip.
    found->blocks.checked.raise(found->blocks.entries.size());
  }
  return found;
}

}  // namespace

Qbm3FoundTermPtr find_qbm3_term(const Qbm3View& view, std::string_view token, const Qbm3SearchAids* aids) {
  if (view.index == nullptr) return read_found_term(view, token, aids);
  // What the file holds for a token is the same for every mapping of it:
  // kept with its index.
  if (const std::optional<std::shared_ptr<const void>> kept = view.index->found(token)) {
    return std::static_pointer_cast<const detail::Qbm3FoundTerm>(*kept);
  }
  Qbm3FoundTermPtr found = read_found_term(view, token, aids);
  view.index->keep_found(token, found, 64 + token.size() + qbm3_found_term_bytes(found));
  return found;
}

uint64_t qbm3_found_term_bytes(const Qbm3FoundTermPtr& found) {
  if (found == nullptr) return 0;
  return sizeof(detail::Qbm3FoundTerm) + found->blocks.entries.capacity() * sizeof(Qbm3TermBlocks::Entry) +
         found->damage.capacity();
}

Qbm3PreparedQuery prepare_qbm3_found(std::vector<Qbm3FoundTermPtr> found) {
  Qbm3PreparedQuery prepared;
  std::erase(found, nullptr);
  if (found.empty()) return prepared;
  std::string damage;
  for (const Qbm3FoundTermPtr& term : found) {
    if (!term->damage.empty()) {
      damage = term->damage;
      break;
    }
  }
  if (found.size() > kMaxQueryTerms) {
    // Highest idf first (NaN after every number), equal idf: fewer postings.
    std::stable_sort(found.begin(), found.end(), [](const Qbm3FoundTermPtr& x, const Qbm3FoundTermPtr& y) {
      const Qbm3TermCursor& a = x->cursor;
      const Qbm3TermCursor& b = y->cursor;
      const bool a_nan = std::isnan(a.idf);
      const bool b_nan = std::isnan(b.idf);
      if (a_nan != b_nan) return b_nan;
      if (!a_nan && a.idf != b.idf) return a.idf > b.idf;
      return a.count < b.count;
    });
    found.resize(kMaxQueryTerms);
  }
  auto out = std::make_unique<detail::Qbm3PreparedTerms>();
  out->one_term = found.size() == 1;
  if (found.size() > 1) {
    std::stable_sort(found.begin(), found.end(), [](const Qbm3FoundTermPtr& a, const Qbm3FoundTermPtr& b) {
      return a->cursor.count < b->cursor.count;
    });
  }
  out->terms.reserve(found.size());
  float bound = 0.0f;
  for (const Qbm3FoundTermPtr& term : found) {
    if (term->blocks.entries.empty()) continue;
    // Bounds are >= 0 and rounded sums are monotone: this sum is at least
    // any document's score summed in the same order.
    bound += term->blocks.bound;
    out->terms.push_back(&term->blocks);
  }
  if (!out->terms.empty()) out->bound = bound;
  out->damage = std::move(damage);
  out->owned = std::move(found);
  prepared.terms_ = std::move(out);
  return prepared;
}

Qbm3PreparedQuery prepare_qbm3_query(const Qbm3View& view, const std::vector<std::string>& terms,
                                     const Qbm3SearchAids* aids) {
  std::vector<Qbm3FoundTermPtr> found;
  found.reserve(terms.size());
  for (const std::string& token : terms) found.push_back(find_qbm3_term(view, token, aids));
  return prepare_qbm3_found(std::move(found));
}

core::CandidateSet search_qbm3_prepared(const Qbm3View& view, const Qbm3PreparedQuery& query, uint64_t k,
                                        float floor, const core::IdSet* excluded) {
  if (k == 0 || query.empty()) return core::CandidateSet();
  const detail::Qbm3PreparedTerms& prepared = *query.terms_;
  if (std::isnan(floor)) floor = -kInfinity;
  if (prepared.bound < floor) return core::CandidateSet();
  if (prepared.one_term) return search_one_term(view.bytes, *prepared.terms.front(), k, floor, excluded);
  return search_many_terms(view, prepared.terms, k, floor, excluded);
}

core::CandidateSet search_qbm3(const Qbm3View& view, std::string_view query, uint64_t k) {
  if (k == 0) return core::CandidateSet();
  return search_qbm3_prepared(view, prepare_qbm3_query(view, qbm3_query_terms(query)), k, -kInfinity, nullptr);
}

}  // namespace quivra::sparse
