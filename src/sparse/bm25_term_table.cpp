#include "sparse/bm25_term_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sparse/bm25.h"
#include "sparse/tokenizer_internal.h"

namespace quivra::sparse {

namespace {

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;

inline uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// 64-bit hash of a term's bytes: 8-byte words folded in with multiplications,
// the tail read whole. Terms are short, so this beats a general-purpose hash.
inline uint64_t term_hash(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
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
  h ^= h >> 32;
  h *= kMul1;
  h ^= h >> 29;
  return h;
}

inline uint32_t slot_hash(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

}  // namespace

template <size_t N>
void Bm25TermTable::Impacts<N>::add(uint32_t tf, uint32_t doc_len) {
  // Already bounded by a kept pair?
  for (uint32_t i = 0; i < count; ++i) {
    if (pairs[i].tf >= tf && pairs[i].doc_len <= doc_len) return;
  }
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

size_t Bm25TermTable::probe(std::string_view term, uint64_t hash) const {
  const uint32_t h = slot_hash(hash);
  for (size_t i = static_cast<size_t>(hash) & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.term_plus_one == 0) return i;
    if (s.hash == h && terms_[s.term_plus_one - 1].text == term) return i;
  }
}

const Bm25TermTable::Term* Bm25TermTable::find(std::string_view term) const {
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[probe(term, term_hash(term))];
  return s.term_plus_one == 0 ? nullptr : &terms_[s.term_plus_one - 1];
}

void Bm25TermTable::grow() {
  const size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (size_t id = 0; id < terms_.size(); ++id) {
    const uint64_t hash = term_hash(terms_[id].text);
    size_t i = static_cast<size_t>(hash) & mask_;
    while (slots_[i].term_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{slot_hash(hash), static_cast<uint32_t>(id + 1)};
  }
}

uint32_t Bm25TermTable::intern(Bm25Index& index, std::string_view term, uint64_t hash) {
  if (slots_.empty()) grow();
  size_t at = probe(term, hash);
  if (slots_[at].term_plus_one != 0) return slots_[at].term_plus_one - 1;
  if ((terms_.size() + 1) * 2 > slots_.size()) {
    grow();
    at = probe(term, hash);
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
  slots_[at] = Slot{slot_hash(hash), id + 1};
  return id;
}

void Bm25TermTable::append_posting(Term& term, uint64_t doc_id, uint32_t tf, uint32_t doc_len) {
  std::vector<Bm25Posting>& list = *term.postings;
  if (!list.empty() && list.back().doc_id >= doc_id) term.ascending = false;
  if (list.size() % kBlockSize == 0) term.blocks.emplace_back();
  list.push_back(Bm25Posting{doc_id, tf});
  term.doc_lens.push_back(doc_len);
  Block& block = term.blocks.back();
  block.last_doc = doc_id;
  block.impacts.add(tf, doc_len);
  term.impacts.add(tf, doc_len);
}

void Bm25TermTable::add_document(Bm25Index& index, uint64_t doc_id, std::string_view text) {
  if (!maps_in_step(index)) rebuild(index);
  if (++stamp_ == 0) {
    for (Term& t : terms_) t.seen_in = 0;
    stamp_ = 1;
  }
  index.doc_count += 1;
  doc_terms_.clear();
  uint64_t length = 0;
  detail::for_each_token(text, token_buffer_, [&](std::string_view token) {
    ++length;
    const uint32_t id = intern(index, token, term_hash(token));
    Term& t = terms_[id];
    if (t.seen_in != stamp_) {
      t.seen_in = stamp_;
      t.tf = 1;
      doc_terms_.push_back(id);
    } else {
      ++t.tf;
    }
  });
  const auto doc_len = static_cast<uint32_t>(length);
  // A repeated id replaces the length that earlier postings of it carry.
  if (!index.doc_lengths.insert_or_assign(doc_id, doc_len)) lengths_exact_ = false;
  index.total_tokens += length;
  index.avg_doc_len = static_cast<float>(index.total_tokens) / static_cast<float>(index.doc_count);
  for (const uint32_t id : doc_terms_) {
    Term& t = terms_[id];
    std::vector<Bm25Posting>& list = *t.postings;
    if (!list.empty() && list.back().doc_id > doc_id) index.postings_sorted = false;
    append_posting(t, doc_id, t.tf, doc_len);
    if (t.doc_freq == nullptr) t.doc_freq = &index.doc_freq.try_emplace(std::string(t.text), 0u).first->second;
    *t.doc_freq += 1;
  }
  note_sizes(index);
}

void Bm25TermTable::rebuild(Bm25Index& index) {
  clear();
  terms_.reserve(index.postings.size());
  size_t capacity = 64;
  while (capacity < index.postings.size() * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (auto& [text, list] : index.postings) {
    const uint64_t hash = term_hash(text);
    const size_t at = probe(text, hash);
    const auto id = static_cast<uint32_t>(terms_.size());
    Term& t = terms_.emplace_back();
    t.text = text;
    t.postings = &list;
    auto freq_it = index.doc_freq.find(std::string_view(text));
    t.doc_freq = freq_it == index.doc_freq.end() ? nullptr : &freq_it->second;
    slots_[at] = Slot{slot_hash(hash), id + 1};
    // The list is rebuilt in place through append_posting.
    std::vector<Bm25Posting> postings = std::move(list);
    list.clear();
    list.reserve(postings.size());
    t.doc_lens.reserve(postings.size());
    t.blocks.reserve((postings.size() + kBlockSize - 1) / kBlockSize);
    for (const Bm25Posting& p : postings) {
      auto len_it = index.doc_lengths.find(p.doc_id);
      append_posting(t, p.doc_id, p.tf, len_it == index.doc_lengths.end() ? 0u : len_it->second);
    }
  }
  note_sizes(index);
}

void Bm25TermTable::clear() {
  terms_.clear();
  slots_.clear();
  mask_ = 0;
  doc_terms_.clear();
  postings_size_ = 0;
  doc_freq_size_ = 0;
  doc_lengths_size_ = 0;
  lengths_exact_ = true;
}

}  // namespace quivra::sparse
