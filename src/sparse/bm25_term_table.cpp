#include "sparse/bm25_term_table.h"

#include <algorithm>
#include <cstring>
#include <utility>


#include "core/executor.h"
#include "core/free_memory.h"
#include "sparse/bm25.h"
#include "sparse/bm25_snapshot.h"
#include "sparse/doc_length_map.h"
#include "sparse/tokenizer_internal.h"

namespace quivra::sparse {

namespace {

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;

// Documents and gathered postings of one run at most: the gathered entries
// stay within a few megabytes.
constexpr size_t kRunDocuments = 8192;
constexpr size_t kRunPostings = size_t{1} << 19;

// Tables of this many terms or more rebuild their lists in parallel.
constexpr size_t kParallelRebuildTerms = 8192;

// How many postings ahead a pass over a list fetches document lengths.
constexpr size_t kLengthAhead = 16;

// How many lists ahead that pass fetches a list's vector, and half as many
// its first postings.
constexpr size_t kListAhead = 8;

// Freed list buffers past which the allocator's free pages go back to the
// system (see release_if_due).
constexpr size_t kReleaseBytes = size_t{64} << 20;

// Of a list buffer of `bytes` freed, what the heap keeps until trimmed (the
// pool hands long lists' buffers back itself).
size_t heap_bytes(size_t bytes) { return core::freed_to_heap(bytes) ? bytes : 0; }

inline uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t mix(uint64_t h) {
  h ^= h >> 32;
  h *= kMul1;
  h ^= h >> 29;
  return h;
}

// 64-bit hash of bytes: 8-byte words folded in with multiplications, the
// tail read whole.
inline uint64_t bytes_hash(const char* p, size_t n) {
  uint64_t h = static_cast<uint64_t>(n) * kMul1;
  while (n >= 8) {
    h = (h ^ load_u64(p)) * kMul2;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * kMul2;
  }
  return h;
}

// The length the index's map holds for `id`, 0 when none.
uint32_t index_length(const Bm25Index& index, uint64_t id) {
  const auto it = index.doc_lengths.find(id);
  return it == index.doc_lengths.end() ? 0u : it->second;
}

}  // namespace

template <size_t N>
void Bm25TermTable::Impacts<N>::add_unbounded(uint32_t tf, uint32_t doc_len) {
  // Drop the pairs the new one bounds, then insert it by tf.
  std::array<Impact, N + 1> kept;
  uint32_t n = 0;
  bool placed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const Impact& p = pairs[i];
    if (p.tf <= tf && p.doc_len >= doc_len) continue;
    if (!placed && p.tf > tf) {
      kept[n++] = Impact{tf, doc_len};
      placed = true;
    }
    kept[n++] = p;
  }
  if (!placed) kept[n++] = Impact{tf, doc_len};
  if (n > N) {
    // Merge the neighbours (i, i + 1) whose tfs and lengths are closest in
    // ratio: (tf[i + 1], len[i]) bounds both with the smallest overshoot.
    uint32_t best = 0;
    double best_loss = 0.0;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      const double tf_ratio = static_cast<double>(kept[i + 1].tf) / static_cast<double>(std::max(kept[i].tf, 1u));
      const double len_ratio =
          (static_cast<double>(kept[i + 1].doc_len) + 1.0) / (static_cast<double>(kept[i].doc_len) + 1.0);
      const double loss = tf_ratio * len_ratio;
      if (i == 0 || loss < best_loss) {
        best = i;
        best_loss = loss;
      }
    }
    kept[best] = Impact{kept[best + 1].tf, kept[best].doc_len};
    for (uint32_t i = best + 1; i + 1 < n; ++i) kept[i] = kept[i + 1];
    --n;
  }
  std::copy(kept.begin(), kept.begin() + n, pairs.begin());
  count = n;
}

template struct Bm25TermTable::Impacts<Bm25TermTable::kBlockImpacts>;
template struct Bm25TermTable::Impacts<Bm25TermTable::kTermImpacts>;

bool Bm25TermTable::maps_in_step(const Bm25Index& index) const {
  return index.postings.size() == terms_.size() && index.postings.size() == postings_size_ &&
         index.doc_freq.size() == doc_freq_size_ && index.doc_lengths.size() == doc_lengths_size_;
}

bool Bm25TermTable::in_step(const Bm25Index& index) const { return lengths_exact_ && maps_in_step(index); }

void Bm25TermTable::note_sizes(const Bm25Index& index) {
  postings_size_ = index.postings.size();
  doc_freq_size_ = index.doc_freq.size();
  doc_lengths_size_ = index.doc_lengths.size();
}

Bm25TermTable::Key Bm25TermTable::key_of(std::string_view term) {
  char bytes[12] = {};
  std::memcpy(bytes, term.data(), std::min(term.size(), kInlineKeyBytes));
  Key key;
  key.head = static_cast<uint64_t>(std::min<size_t>(term.size(), 255)) | (load_u64(bytes) << 8);
  std::memcpy(&key.tail, bytes + 7, 4);
  return key;
}

uint64_t Bm25TermTable::hash_of(const Key& key, std::string_view term) {
  uint64_t h = (key.head * kMul1) ^ (static_cast<uint64_t>(key.tail) * kMul2);
  if (term.size() > kInlineKeyBytes) {
    h ^= bytes_hash(term.data() + kInlineKeyBytes, term.size() - kInlineKeyBytes);
    h *= kMul2;
  }
  return mix(h);
}

bool Bm25TermTable::slot_holds(const Slot& slot, const Key& key, std::string_view term) const {
  return slot.key.head == key.head && slot.key.tail == key.tail &&
         (term.size() <= kInlineKeyBytes || terms_[slot.term_plus_one - 1].text == term);
}

const Bm25TermTable::Term* Bm25TermTable::find(std::string_view term) const {
  if (slots_.empty()) return nullptr;
  const Key key = key_of(term);
  for (size_t i = static_cast<size_t>(hash_of(key, term)) & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.term_plus_one == 0) return nullptr;
    if (slot_holds(slot, key, term)) return &terms_[slot.term_plus_one - 1];
  }
}

size_t Bm25TermTable::free_slot(uint64_t hash) const {
  size_t i = static_cast<size_t>(hash) & mask_;
  while (slots_[i].term_plus_one != 0) i = (i + 1) & mask_;
  return i;
}

void Bm25TermTable::grow() {
  const size_t capacity = std::max<size_t>(64, slots_.size() * 2);
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.term_plus_one == 0) continue;
    slots_[free_slot(hash_of(slot.key, terms_[slot.term_plus_one - 1].text))] = slot;
  }
}

uint32_t Bm25TermTable::intern(Bm25Index& index, std::string_view term, const Key& key, uint64_t hash) {
  size_t i = static_cast<size_t>(hash) & mask_;
  if (!slots_.empty()) {
    for (;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.term_plus_one == 0) break;
      if (slot_holds(slot, key, term)) return slot.term_plus_one - 1;
    }
  }
  if ((terms_.size() + 1) * 2 > slots_.size()) {
    grow();
    i = free_slot(hash);
  }
  // A term new to the table is new to the postings map (the table holds all
  // of its keys); the frequency map may hold it already without postings.
  auto list_it = index.postings.try_emplace(std::string(term)).first;
  auto freq_it = index.doc_freq.try_emplace(list_it->first, 0u).first;
  const auto id = static_cast<uint32_t>(terms_.size());
  Term& t = terms_.emplace_back();
  t.text = list_it->first;
  t.postings = &list_it->second;
  t.doc_freq = &freq_it->second;
  scratch_.emplace_back();
  slots_[i] = Slot{key, id + 1};
  return id;
}

void Bm25TermTable::append_posting(Term& term, uint64_t doc_id, uint32_t tf, uint32_t doc_len) {
  Bm25PostingList& list = *term.postings;
  if (!list.empty() && list.back().doc_id >= doc_id) term.ascending = false;
  if (list.size() % kBlockSize == 0) term.blocks.emplace_back();
  list.push_back(Bm25Posting{doc_id, tf});
  term.doc_lens.push_back(short_length(doc_len));
  Block& block = term.blocks.back();
  block.last_doc = doc_id;
  block.impacts.add(tf, doc_len);
  if (list.size() % kBlockSize == 0) {
    for (uint32_t i = 0; i < block.impacts.count; ++i) {
      term.impacts.add(block.impacts.pairs[i].tf, block.impacts.pairs[i].doc_len);
    }
  }
}

void Bm25TermTable::add_documents(Bm25Index& index, const Document* documents, size_t count) {
  if (!maps_in_step(index)) rebuild(index);
  size_t done = 0;
  while (done < count) {
    const size_t before = done;
    size_t postings = 0;
    // A run ends after kRunDocuments documents or once kRunPostings postings
    // are gathered.
    while (done < count && done - before < kRunDocuments && postings < kRunPostings) {
      postings += documents[done].text.size() / 2 + 1;  // at most one token per two bytes
      ++done;
    }
    add_run(index, documents + before, done - before);
  }
  note_sizes(index);
  release_if_due();
}

void Bm25TermTable::add_run(Bm25Index& index, const Document* documents, size_t count) {
  if (++run_stamp_ == 0) {
    for (Scratch& s : scratch_) s.seen_in_run = 0;
    run_stamp_ = 1;
  }
  gathered_.clear();
  touched_.clear();
  run_lengths_.clear();
  // Count each document's terms and gather its postings. A document's
  // tokens are hashed first and their slots and counters fetched ahead, so
  // that the cache misses of its tokens overlap.
  for (size_t d = 0; d < count; ++d) {
    if (++doc_stamp_ == 0) {
      for (Scratch& s : scratch_) s.seen_in_doc = 0;
      doc_stamp_ = 1;
    }
    const std::string_view text = documents[d].text;
    tokens_.clear();
    token_bytes_.clear();
    detail::for_each_token_span(text, [&](size_t begin, size_t end) {
      const size_t at = token_bytes_.size();
      detail::append_token_text(token_bytes_, text, begin, end);
      tokens_.push_back(Token{{}, 0, at, end - begin});
    });
    for (Token& t : tokens_) {
      const std::string_view term(token_bytes_.data() + t.begin, t.size);
      t.key = key_of(term);
      t.hash = hash_of(t.key, term);
      if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(t.hash) & mask_]);
    }
    token_terms_.clear();
    for (const Token& t : tokens_) {
      const uint32_t id = intern(index, std::string_view(token_bytes_.data() + t.begin, t.size), t.key, t.hash);
      token_terms_.push_back(id);
      __builtin_prefetch(&scratch_[id]);
    }
    const auto doc = static_cast<uint32_t>(d);
    const size_t first_gathered = gathered_.size();
    for (const uint32_t id : token_terms_) {
      Scratch& s = scratch_[id];
      if (s.seen_in_doc != doc_stamp_) {
        s.seen_in_doc = doc_stamp_;
        s.tf = 1;
        gathered_.push_back(Gathered{id, doc, 0});
        if (s.seen_in_run != run_stamp_) {
          s.seen_in_run = run_stamp_;
          s.at = 0;
          touched_.push_back(id);
        }
        ++s.at;
      } else {
        ++s.tf;
      }
    }
    for (size_t g = first_gathered; g < gathered_.size(); ++g) gathered_[g].tf = scratch_[gathered_[g].term].tf;
    run_lengths_.push_back(static_cast<uint32_t>(tokens_.size()));
    index.total_tokens += tokens_.size();
  }
  // Document counts and lengths, in document order: a repeated id replaces
  // the length that its earlier postings carry.
  for (size_t d = 0; d < count; ++d) {
    if (!index.doc_lengths.insert_or_assign(documents[d].doc_id, run_lengths_[d])) lengths_exact_ = false;
  }
  index.doc_count += static_cast<uint32_t>(count);
  index.avg_doc_len = static_cast<float>(index.total_tokens) / static_cast<float>(index.doc_count);

  // Sort the gathered postings by term (counting sort, stable: document
  // order within a term), terms in order of first touch.
  touched_start_.resize(touched_.size());
  uint32_t offset = 0;
  for (size_t i = 0; i < touched_.size(); ++i) {
    Scratch& s = scratch_[touched_[i]];
    touched_start_[i] = offset;
    offset += s.at;
    s.at = touched_start_[i];
  }
  sorted_.resize(gathered_.size());
  for (const Gathered& g : gathered_) sorted_[scratch_[g.term].at++] = Sorted{g.doc, g.tf};

  // Each touched list once, the records of the terms a few places ahead
  // fetched early.
  for (size_t i = 0; i < touched_.size(); ++i) {
    prefetch_appends(i);
    const uint32_t id = touched_[i];
    Term& t = terms_[id];
    const uint32_t begin = touched_start_[i];
    const uint32_t end = scratch_[id].at;
    Bm25PostingList& list = *t.postings;
    const size_t n = end - begin;
    reserve_more(t, n);
    for (uint32_t e = begin; e < end; ++e) {
      const Sorted& p = sorted_[e];
      const uint64_t doc_id = documents[p.doc].doc_id;
      if (!list.empty() && list.back().doc_id > doc_id) index.postings_sorted = false;
      append_posting(t, doc_id, p.tf, run_lengths_[p.doc]);
    }
    if (t.doc_freq == nullptr) t.doc_freq = &index.doc_freq.try_emplace(std::string(t.text), 0u).first->second;
    *t.doc_freq += static_cast<uint32_t>(n);
  }
}

template <typename TextOf>
void Bm25TermTable::intern_tokens(Bm25Index& index, TextOf text_of) {
  const size_t n = tokens_.size();
  touched_.clear();
  touched_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAppendAhead < n && !slots_.empty()) {
      __builtin_prefetch(&slots_[static_cast<size_t>(tokens_[i + kAppendAhead].hash) & mask_]);
    }
    touched_.push_back(intern(index, text_of(i), tokens_[i].key, tokens_[i].hash));
  }
}

void Bm25TermTable::prefetch_appends(size_t i) const {
  const size_t n = touched_.size();
  if (i + kAppendAhead < n) __builtin_prefetch(&terms_[touched_[i + kAppendAhead]]);
  if (i + kAppendAhead / 2 < n) {
    const Term& next = terms_[touched_[i + kAppendAhead / 2]];
    __builtin_prefetch(next.postings);
    __builtin_prefetch(next.doc_freq);
    if (!next.blocks.empty()) __builtin_prefetch(&next.blocks.back());
    __builtin_prefetch(next.doc_lens.data() + next.doc_lens.size());
  }
  if (i + 1 < n) {
    const Bm25PostingList& next_list = *terms_[touched_[i + 1]].postings;
    __builtin_prefetch(next_list.data() + next_list.size());
  }
}

template <typename LengthOf>
void Bm25TermTable::append_to(Bm25Index& index, Term& t, std::span<const Bm25Posting> postings, LengthOf length_of) {
  if (postings.empty()) return;
  Bm25PostingList& list = *t.postings;
  reserve_more(t, postings.size());
  // What append_posting does one posting at a time, a block at a time: the
  // postings copied in one go, the lengths and blocks sized once, then each
  // block's part filled without per-posting growth checks.
  const size_t old_size = list.size();
  const size_t new_size = old_size + postings.size();
  bool has_previous = old_size != 0;
  uint64_t previous = has_previous ? static_cast<uint64_t>(list.back().doc_id) : 0;
  list.insert(list.end(), postings.begin(), postings.end());
  t.doc_lens.resize(new_size);
  t.blocks.resize((new_size + kBlockSize - 1) / kBlockSize);
  uint16_t* lens = t.doc_lens.data();
  bool ascending = true;
  bool sorted = true;
  size_t at = old_size;
  const Bm25Posting* p = postings.data();
  while (at < new_size) {
    const size_t block_end = std::min(new_size, (at / kBlockSize + 1) * kBlockSize);
    Block& block = t.blocks[at / kBlockSize];
    for (; at < block_end; ++at, ++p) {
      const uint64_t doc_id = p->doc_id;
      if (has_previous) {
        if (previous >= doc_id) ascending = false;
        if (previous > doc_id) sorted = false;
      }
      has_previous = true;
      previous = doc_id;
      // A document with a posting has a token at least: 0 means the id is
      // not one of the addition's, and the index's map answers for it.
      uint32_t length = length_of(doc_id);
      if (length == 0) length = index_length(index, doc_id);
      lens[at] = short_length(length);
      block.impacts.add(p->tf, length);
    }
    block.last_doc = previous;
    if (block_end % kBlockSize == 0) {
      for (uint32_t i = 0; i < block.impacts.count; ++i) {
        t.impacts.add(block.impacts.pairs[i].tf, block.impacts.pairs[i].doc_len);
      }
    }
  }
  if (!ascending) t.ascending = false;
  if (!sorted) index.postings_sorted = false;
}

void Bm25TermTable::append_snapshot_lists(Bm25Index& index, const Bm25Snapshot& snapshot) {
  const DenseDocLengths added(snapshot.doc_lengths);
  // Each term is hashed a few places ahead of its interning, so that the
  // probe finds its slot fetched; then each list is appended, the records a
  // few terms ahead fetched as in add_run.
  const size_t n = snapshot.postings.size();
  tokens_.clear();
  lists_.clear();
  tokens_.reserve(n);
  lists_.reserve(n);
  // Each list's frequency: a snapshot built in one go fills its two maps
  // with the same terms in the same order, so the frequency map is walked
  // beside the lists while the keys agree, and searched for the rest.
  const Bm25DocFreqMap& freqs = snapshot.doc_freq;
  auto next_freq = freqs.begin();
  size_t freqs_taken = 0;
  for (const auto& [text, list] : snapshot.postings) {
    Token t;
    t.key = key_of(text);
    t.hash = hash_of(t.key, text);
    tokens_.push_back(t);
    const uint32_t* freq = nullptr;
    if (next_freq != freqs.end() && next_freq->first == text) {
      freq = &next_freq->second;
      ++next_freq;
    } else if (auto it = freqs.find(text); it != freqs.end()) {
      freq = &it->second;
      next_freq = freqs.end();
    }
    if (freq != nullptr) ++freqs_taken;
    lists_.push_back(ListRef{text, &list, freq});
  }
  // Frequencies of terms without a list (none in a snapshot the system
  // makes) go through the map.
  if (freqs_taken != freqs.size()) {
    for (const auto& [text, freq] : freqs) {
      if (snapshot.postings.contains(text)) continue;
      auto it = index.doc_freq.find(std::string_view(text));
      if (it == index.doc_freq.end()) {
        index.doc_freq.emplace(text, freq);
      } else {
        it->second += freq;
      }
    }
  }
  intern_tokens(index, [&](size_t i) { return lists_[i].text; });
  for (size_t i = 0; i < n; ++i) {
    prefetch_appends(i);
    Term& t = terms_[touched_[i]];
    append_to(index, t, *lists_[i].list, [&](uint64_t id) { return added.length_of(id); });
    if (lists_[i].doc_freq != nullptr) {
      if (t.doc_freq == nullptr) t.doc_freq = &index.doc_freq.try_emplace(std::string(t.text), 0u).first->second;
      *t.doc_freq += *lists_[i].doc_freq;
    }
  }
  lists_.clear();
}

void Bm25TermTable::append_batch_lists(Bm25Index& index, const Bm25Batch& batch) {
  // The batch's lengths by offset from its first id.
  const uint64_t first = batch.doc_ids.front();
  std::vector<uint32_t> lengths(static_cast<size_t>(batch.doc_ids.back() - first) + 1, 0);
  for (size_t d = 0; d < batch.doc_ids.size(); ++d) {
    lengths[static_cast<size_t>(batch.doc_ids[d] - first)] = batch.doc_lengths[d];
  }
  const size_t n = batch.term_count();
  tokens_.clear();
  tokens_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view text = batch.term(i);
    Token t;
    t.key = key_of(text);
    t.hash = hash_of(t.key, text);
    tokens_.push_back(t);
  }
  intern_tokens(index, [&](size_t i) { return batch.term(i); });
  for (size_t i = 0; i < n; ++i) {
    prefetch_appends(i);
    Term& t = terms_[touched_[i]];
    const std::span<const Bm25Posting> list = batch.list(i);
    append_to(index, t, list, [&](uint64_t id) -> uint32_t {
      const uint64_t offset = id - first;
      return id >= first && offset < lengths.size() ? lengths[static_cast<size_t>(offset)] : 0;
    });
    if (t.doc_freq == nullptr) t.doc_freq = &index.doc_freq.try_emplace(std::string(t.text), 0u).first->second;
    *t.doc_freq += static_cast<uint32_t>(list.size());
  }
}

void Bm25TermTable::end_appends(const Bm25Index& index, bool length_replaced) {
  if (length_replaced) lengths_exact_ = false;
  note_sizes(index);
  release_if_due();
}

void Bm25TermTable::reserve_more(Term& term, size_t extra) {
  Bm25PostingList& list = *term.postings;
  if (list.capacity() >= list.size() + extra) return;
  released_bytes_ += heap_bytes(list.capacity() * sizeof(Bm25Posting)) + term.doc_lens.capacity() * sizeof(uint16_t);
  const size_t want = std::max(list.size() + extra, list.capacity() * 3 / 2);
  list.reserve(want);
  term.doc_lens.reserve(want);
}

void Bm25TermTable::release_if_due() {
  if (released_bytes_ < kReleaseBytes) return;
  released_bytes_ = 0;
  core::release_free_memory();
}

void Bm25TermTable::rebuild(Bm25Index& index) {
  intern_all(index);
  // Each list is rebuilt in place through append_posting; terms touch only
  // their own records, so large tables do it on the caller's task arena.
  const DenseDocLengths dense(index.doc_lengths);
  const auto rebuild_terms = [&](size_t begin, size_t end) {
    for (size_t id = begin; id < end; ++id) {
      Term& t = terms_[id];
      Bm25PostingList& list = *t.postings;
      Bm25PostingList postings = std::move(list);
      list.clear();
      list.reserve(postings.size());
      t.doc_lens.reserve(postings.size());
      t.blocks.reserve((postings.size() + kBlockSize - 1) / kBlockSize);
      for (const Bm25Posting& p : postings) append_posting(t, p.doc_id, p.tf, dense.length_of(p.doc_id));
    }
  };
  if (terms_.size() < kParallelRebuildTerms) {
    rebuild_terms(0, terms_.size());
  } else {
    core::parallel_for(0, terms_.size(), kParallelRebuildTerms / 4, rebuild_terms);
  }
  note_sizes(index);
  // The lists were copied out at their lengths and the old buffers freed.
  for (const Term& t : terms_) {
    released_bytes_ += heap_bytes(t.postings->size() * sizeof(Bm25Posting)) + t.postings->size() * sizeof(uint16_t);
  }
  release_if_due();
}

void Bm25TermTable::intern_all(Bm25Index& index) {
  clear();
  terms_.reserve(index.postings.size());
  scratch_.assign(index.postings.size(), Scratch{});
  size_t capacity = 64;
  while (capacity < index.postings.size() * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (auto& [text, list] : index.postings) {
    const Key key = key_of(text);
    const auto id = static_cast<uint32_t>(terms_.size());
    slots_[free_slot(hash_of(key, text))] = Slot{key, id + 1};
    Term& t = terms_.emplace_back();
    t.text = text;
    t.postings = &list;
    auto freq_it = index.doc_freq.find(std::string_view(text));
    t.doc_freq = freq_it == index.doc_freq.end() ? nullptr : &freq_it->second;
  }
}

void Bm25TermTable::rebuild_over_lists(Bm25Index& index) {
  intern_all(index);
  // What append_posting records per posting, from the list in place: each
  // term touches only its own record.
  const DenseDocLengths dense(index.doc_lengths);
  const auto describe_terms = [&](size_t begin, size_t end) {
    for (size_t id = begin; id < end; ++id) {
      // Most lists are short: the lists a few terms ahead are fetched early.
      if (id + kListAhead < end) __builtin_prefetch(terms_[id + kListAhead].postings);
      if (id + kListAhead / 2 < end) __builtin_prefetch(terms_[id + kListAhead / 2].postings->data());
      Term& t = terms_[id];
      const Bm25PostingList& list = *t.postings;
      const size_t n = list.size();
      t.doc_lens.resize(n);
      t.blocks.resize((n + kBlockSize - 1) / kBlockSize);
      uint64_t previous = 0;
      for (size_t first = 0; first < n; first += kBlockSize) {
        const size_t last = std::min(n, first + kBlockSize);
        Block& block = t.blocks[first / kBlockSize];
        for (size_t i = first; i < last; ++i) {
          // The lengths of a list are scattered over the length array: each
          // is fetched some postings ahead of its use.
          if (i + kLengthAhead < n) dense.prefetch(list[i + kLengthAhead].doc_id);
          const Bm25Posting& p = list[i];
          if (i > 0 && previous >= p.doc_id) t.ascending = false;
          previous = p.doc_id;
          const uint32_t length = dense.length_of(p.doc_id);
          t.doc_lens[i] = short_length(length);
          block.impacts.add(p.tf, length);
        }
        block.last_doc = list[last - 1].doc_id;
        if (last - first == kBlockSize) {
          for (uint32_t k = 0; k < block.impacts.count; ++k) {
            t.impacts.add(block.impacts.pairs[k].tf, block.impacts.pairs[k].doc_len);
          }
        }
      }
    }
  };
  if (terms_.size() < kParallelRebuildTerms) {
    describe_terms(0, terms_.size());
  } else {
    core::parallel_for(0, terms_.size(), kParallelRebuildTerms / 4, describe_terms);
  }
  note_sizes(index);
}

void Bm25TermTable::clear() {
  terms_.clear();
  scratch_.clear();
  slots_.clear();
  mask_ = 0;
  tokens_.clear();
  token_terms_.clear();
  gathered_.clear();
  sorted_.clear();
  touched_.clear();
  touched_start_.clear();
  run_lengths_.clear();
  postings_size_ = 0;
  doc_freq_size_ = 0;
  doc_lengths_size_ = 0;
  lengths_exact_ = true;
}

}  // namespace quivra::sparse
