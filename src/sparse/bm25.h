// Bm25Index: the live in-memory full-text index of one table (term -> posting
// list, document lengths, document frequencies), and bm25_search, the Okapi
// BM25 top-k search with WAND pruning that runs over the maps of a live index
// or of a Bm25Snapshot alike. Over a live index the search reads the index's
// term table (block maxima and per-posting lengths, bm25_term_table.h) and
// skips whole blocks; the answer is the same.
//
// Thread-safety: no internal locking. Additions need exclusive access; any
// number of searches may read the same maps while no addition runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/candidate.h"
#include "core/status.h"
#include "sparse/bm25_term_table.h"
#include "sparse/doc_length_map.h"

namespace quivra::sparse {

// A u64 held as two 4-byte halves: a struct of it and a u32 takes 12 bytes
// with 4-byte alignment, not 16, and every access stays aligned. It reads
// and converts as the u64 it holds (a reference to it binds to a copy).
class U64Halves {
 public:
  constexpr U64Halves() = default;
  constexpr U64Halves(uint64_t value)  // NOLINT: converts like the u64 it stands for
      : lo_(static_cast<uint32_t>(value)), hi_(static_cast<uint32_t>(value >> 32)) {}
  constexpr operator uint64_t() const { return (static_cast<uint64_t>(hi_) << 32) | lo_; }  // NOLINT

 private:
  uint32_t lo_ = 0;
  uint32_t hi_ = 0;
};

// One entry of a term's posting list: 12 bytes, as posting lists are most
// of a table's memory.
struct Bm25Posting {
  U64Halves doc_id = 0;
  uint32_t tf = 0;  // occurrences of the term in the document
  friend bool operator==(const Bm25Posting& a, const Bm25Posting& b) {
    return static_cast<uint64_t>(a.doc_id) == static_cast<uint64_t>(b.doc_id) && a.tf == b.tf;
  }
};
static_assert(sizeof(Bm25Posting) == 12 && alignof(Bm25Posting) == 4);

// Hash and equality for text keys that also accept std::string_view lookups
// without building a std::string.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TermEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// term -> its postings; term -> number of documents holding it; document id
// -> number of tokens. Nothing computed from these maps depends on their
// iteration order.
using Bm25PostingMap = std::unordered_map<std::string, Bm25PostingList, TermHash, TermEqual>;
using Bm25DocFreqMap = std::unordered_map<std::string, uint32_t, TermHash, TermEqual>;
using Bm25DocLengthMap = DocLengthMap;

// Invariants when built only by bm25_add_document with distinct ids:
// doc_freq[t] == postings[t].size() for every term, doc_count ==
// doc_lengths.size(), and posting lists are in ascending id order when the
// documents were added in ascending id order.
struct Bm25Index {
  Bm25PostingMap postings;      // per term, postings in the order documents were added
  Bm25DocLengthMap doc_lengths;
  Bm25DocFreqMap doc_freq;
  uint64_t total_tokens = 0;    // sum of the token counts of all added documents
  uint32_t doc_count = 0;       // documents added
  float avg_doc_len = 0.0f;     // total_tokens / doc_count, in f32
  // True while every posting list is in non-decreasing id order, which lets
  // a search read the lists without checking them. bm25_add_document keeps
  // it; code that changes `postings` directly must clear it unless the order
  // is kept.
  bool postings_sorted = true;
  // Interned terms with per-posting lengths and block maxima, kept in step
  // by bm25_add_document. Code that changes the maps directly calls
  // bm25_rebuild_term_table before the next addition or search.
  Bm25TermTable term_table;

  Bm25Index() = default;
  // A copy gets its own term table, rebuilt over the copied maps.
  Bm25Index(const Bm25Index& other);
  Bm25Index& operator=(const Bm25Index& other);
  Bm25Index(Bm25Index&&) = default;
  Bm25Index& operator=(Bm25Index&&) = default;
};

// Rebuilds `index.term_table` from the index's maps: needed after code other
// than bm25_add_document changed `postings`, `doc_lengths` or `doc_freq`.
// Costs one pass over every posting.
void bm25_rebuild_term_table(Bm25Index& index);

// Tokenizes `text` and adds the document: doc_count + 1, its length (an
// earlier length of the same id is replaced), the token total and average,
// and one posting per distinct token. The caller gives each id once; a
// repeated id is not detected.
void bm25_add_document(Bm25Index& index, uint64_t doc_id, std::string_view text);
// The same operation under the name the table store and segment reader use.
void bm25_index_document(Bm25Index& index, uint64_t doc_id, std::string_view text);

// One document of a batch: its id and its text (read during the call only).
using Bm25Document = Bm25TermTable::Document;

// Adds the documents in order, with the same result as bm25_add_document on
// each in turn. Faster for many documents: the postings of a run of
// documents are gathered per term, so each posting list is appended to once
// per run rather than once per document.
void bm25_add_documents(Bm25Index& index, std::span<const Bm25Document> documents);

// Takes the documents out again (their texts as they were added): for each
// one the index holds a length for, doc_count - 1, its length out of the token
// total (the average follows; 0 without documents), and its posting out of
// the list of each distinct token, a term whose list empties leaving the
// maps; then the term table is rebuilt once. Documents the index does not
// hold are passed over. Answers how many were taken out. Costs the removed
// documents' lists plus one rebuild of the term table.
size_t bm25_remove_documents(Bm25Index& index, std::span<const Bm25Document> documents);

// OK when (k1, b) are parameters the search's pruning bound holds for:
// finite k1 >= 0 and 0 <= b <= 1. Entry points that take user values refuse
// others with this error.
core::Status check_bm25_params(float k1, float b);

// The best `k` documents for `query` by Okapi BM25 (all arithmetic in f32):
//   idf(t)   = ln(((N - df) + 0.5) / (df + 0.5) + 1), N = max(doc_count, 1)
//   w(t)     = (occurrences of t in the query) * idf(t)
//   norm(d)  = ((dl * b) / max(avg_doc_len, 1) + (1 - b)) * k1
//   score(d) = sum over query terms t in d of ((tf * (1 + k1)) * w(t)) / (norm(d) + tf)
// A document missing from `doc_lengths` has dl 0; a term missing from
// `doc_freq` has df 0. Query terms without postings are dropped; of more than
// 32 distinct terms only the 32 with the highest idf are used (equal idf: the
// byte-wise smaller term first). The sum runs over the terms in the order of
// their first occurrence in the query (by that idf order when capped), so a
// document's score is the same bit for bit however the search reached it.
// Result: at most k rows, score descending, equal scores by smaller id.
// REQUIRES for pruning: finite k1 >= 0 and 0 <= b <= 1 (check_bm25_params).
// Other values are scored without pruning, every document of the query terms
// being visited.
// Posting lists are read in place when in non-decreasing id order and from a
// sorted copy otherwise; this form checks every query term's list first.
core::CandidateSet bm25_search(const Bm25PostingMap& postings, const Bm25DocLengthMap& doc_lengths,
                               const Bm25DocFreqMap& doc_freq, uint32_t doc_count, float avg_doc_len,
                               std::string_view query, size_t k, float k1, float b);

// The same search over a live index, by block-max WAND over its term table:
// a posting list of the query is read in blocks of 128 postings, and a block
// whose bound cannot lift a document above the current k-th score is
// skipped; document lengths come from the table. Same rows and the same
// score bits as the form above. When the table cannot answer (not in step
// with the maps, a document id added twice with another length, or a query
// term whose list is not in strictly ascending id order) the search runs
// over the maps as above, checking lists only when the index does not vouch
// for their order (`postings_sorted`).
core::CandidateSet bm25_search(const Bm25Index& index, std::string_view query, size_t k, float k1, float b);

}  // namespace quivra::sparse
