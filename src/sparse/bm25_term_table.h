// Bm25TermTable: the interned terms of a live BM25 index (Bm25Index), with
// what its block-max search reads beside each posting list:
//  - the length of the document of every posting, so a search never looks a
//    length up in the index's length map (but for documents of 65,535
//    tokens or more, whose lengths do not fit the 16 bits kept);
//  - per block of 128 postings, the block's last document id and a few
//    (tf, document length) pairs, its impacts, such that every posting of
//    the block has a tf at most and a length at least those of one of them.
//    A posting's BM25 contribution grows with tf and falls with the length
//    for every k1 >= 0 and 0 <= b <= 1, so the impacts bound the block's
//    scores whatever k1, b and average length a search uses;
//  - the same kind of impacts over the list's full blocks (with the last
//    block's, the term's bound).
// A term is found with one probe of an open-addressing table keyed by the
// term bytes (the keys of the index's postings map, which never move), so
// adding a document costs one probe per token, plus the map insertions of
// terms never seen before; the postings of a run of documents are gathered
// per term and appended list by list.
//
// The table refers to the maps of the index that owns it: additions keep it
// in step, appending to the last block of each list they touch. Code that
// changes the maps in any other way calls bm25_rebuild_term_table (bm25.h)
// before the next addition or search through the index; a change of map
// sizes alone is noticed (additions then rebuild, searches use the maps).
//
// Thread-safety: as the index: any number of searches may read the table
// while no addition runs; additions need exclusive access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/huge_page_pool.h"

namespace quivra::sparse {

struct Bm25Index;
struct Bm25Posting;
// A term's postings. Lists of 64 KiB and more live in huge pages (see
// core/huge_page_pool.h): a search jumps through them at random.
using Bm25PostingList = std::vector<Bm25Posting, core::PooledAllocator<Bm25Posting>>;
struct Bm25Snapshot;
struct Bm25Batch;

class Bm25TermTable {
 public:
  static constexpr size_t kBlockSize = 128;  // postings per block
  static constexpr size_t kBlockImpacts = 4;
  static constexpr size_t kTermImpacts = 16;
  // Per-posting lengths are held in 16 bits (two bytes a posting instead of
  // four); this value stands for any length that does not fit.
  static constexpr uint16_t kLongLength = 0xFFFF;
  static uint16_t short_length(uint32_t length) {
    return length >= kLongLength ? kLongLength : static_cast<uint16_t>(length);
  }

  // A (tf, document length) pair that bounds postings: those with tf <= `tf`
  // and length >= `doc_len`.
  struct Impact {
    uint32_t tf = 0;
    uint32_t doc_len = 0;
    friend bool operator==(const Impact&, const Impact&) = default;
  };

  // At most N impacts that together bound every posting added. Pairs are
  // kept by tf ascending, each pair not bounded by another (so lengths
  // ascend too); when a new pair would make N + 1, the two neighbours whose
  // merge loses least are replaced by (the larger tf, the smaller length),
  // which bounds both.
  template <size_t N>
  struct Impacts {
    std::array<Impact, N> pairs{};
    uint32_t count = 0;
    // True when a kept pair bounds (tf, doc_len); add changes nothing then.
    bool bounds(uint32_t tf, uint32_t doc_len) const {
      for (uint32_t i = 0; i < count; ++i) {
        if (pairs[i].tf >= tf && pairs[i].doc_len <= doc_len) return true;
      }
      return false;
    }
    // Most pairs are bounded by one kept already: that test is inline, the
    // change of the pairs out of line.
    void add(uint32_t tf, uint32_t doc_len) {
      if (!bounds(tf, doc_len)) add_unbounded(tf, doc_len);
    }
    void add_unbounded(uint32_t tf, uint32_t doc_len);
  };

  struct Block {
    uint64_t last_doc = 0;  // id of the block's last posting
    Impacts<kBlockImpacts> impacts;
  };

  // What an append reads and writes for every term it touches (the list,
  // the count, the lengths and the blocks) fills the record's first cache
  // line, so one fetch serves it; the rest is read when a block fills or a
  // long term is compared.
  struct alignas(64) Term {
    Bm25PostingList* postings = nullptr;  // the index's list of the term
    uint32_t* doc_freq = nullptr;         // the index's count, null while the map has none
    // Per posting: the length of its document, or kLongLength for a length
    // of kLongLength or more (read from the index's length map then).
    std::vector<uint16_t> doc_lens;
    std::vector<Block> blocks;            // postings [128 i, 128 (i + 1)) form block i
    std::string_view text;  // the key in the index's postings map
    // Ids strictly ascending, as the block search needs; false once a posting
    // did not follow the one before it.
    bool ascending = true;
    // Over every full block; the last block, full or not, has its own.
    Impacts<kTermImpacts> impacts;
  };

  // One document of an addition.
  struct Document {
    uint64_t doc_id = 0;
    std::string_view text;
  };

  Bm25TermTable() = default;
  Bm25TermTable(Bm25TermTable&&) noexcept = default;
  Bm25TermTable& operator=(Bm25TermTable&&) noexcept = default;
  // A copy would refer to the maps of the index it was copied from.
  Bm25TermTable(const Bm25TermTable&) = delete;
  Bm25TermTable& operator=(const Bm25TermTable&) = delete;

  // True when the table describes `index`'s maps as far as the map sizes
  // tell, and every per-posting length still equals the map's (no document id
  // was added twice with a new length).
  bool in_step(const Bm25Index& index) const;

  // The term's record, or null when the term is not interned.
  const Term* find(std::string_view term) const;

  // The additions of bm25_add_document and bm25_add_documents: tokenizes the
  // texts and updates the index's counts, length map, postings and document
  // frequencies, and this table, with the result of adding the documents one
  // by one in order. The postings of a run of documents are gathered per
  // term first, so that each list is appended to once per run. Rebuilds the
  // table first when it is not in step with the maps.
  void add_documents(Bm25Index& index, const Document* documents, size_t count);

  // Appends the lists of `snapshot`, whose documents the caller has added
  // to the index itself (bm25_add_snapshot: counts and lengths), in the
  // map's order: each to the list of its term and to the term's lengths,
  // blocks and impacts, interning the term (with empty entries in the
  // postings and frequency maps) when new; a list whose ids fall back
  // clears index.postings_sorted. The snapshot's document frequencies are
  // added to the index's (each term's through its record; a frequency of a
  // term without a list through the map). Each posting's length is read
  // from the snapshot's lengths (a small table, or an array by id), the
  // index's map answering only for a document the snapshot holds no length
  // of; the records of the terms a few places ahead are fetched early.
  // REQUIRES: in_step(index) held before the caller changed the index for
  // this addition; end_appends follows.
  void append_snapshot_lists(Bm25Index& index, const Bm25Snapshot& snapshot);
  // append_snapshot_lists of the batch's lists and frequencies (each term's
  // frequency the length of its list), in the batch's order, each posting's
  // length read from the batch's. REQUIRES as append_snapshot_lists, and
  // the batch's ids distinct and ascending.
  void append_batch_lists(Bm25Index& index, const Bm25Batch& batch);
  // Ends an addition made through append_snapshot_lists or
  // append_batch_lists: the table is in step with
  // the maps again, unless `length_replaced` (an added document's id held a
  // length already, which earlier postings still carry).
  void end_appends(const Bm25Index& index, bool length_replaced);

  // Reinterns every term of `index.postings` and recomputes lengths, blocks
  // and impacts from the maps (a missing length counts as 0). A large table
  // recomputes its terms at once on the current pool.
  void rebuild(Bm25Index& index);

  // The table rebuild gives, for an index whose lists hold their final
  // postings (a load that decoded them in place): the same terms, lengths,
  // blocks and impacts, computed from the lists where they lie instead of
  // appending each list anew. A large table computes its terms at once on
  // the current pool.
  void rebuild_over_lists(Bm25Index& index);

  // Drops everything (the table of a fresh index).
  void clear();

  size_t size() const { return terms_.size(); }

 private:
  // A term's first bytes held in the slot itself, so that a probe mostly
  // compares without leaving the slot: `head` packs the length (capped at
  // 255) and bytes 0..6, `tail` bytes 7..10, zero-padded. Longer terms also
  // compare their remaining bytes with the term's text.
  struct Key {
    uint64_t head = 0;
    uint32_t tail = 0;
  };
  static constexpr size_t kInlineKeyBytes = 11;
  struct Slot {
    Key key;
    uint32_t term_plus_one = 0;  // 0: free
  };
  // Per term, what an addition counts before anything is appended.
  struct Scratch {
    uint32_t seen_in_doc = 0;  // the document stamp of the last count
    uint32_t tf = 0;           // occurrences in that document
    uint32_t seen_in_run = 0;  // the run stamp of the first posting gathered
    uint32_t at = 0;           // the run's postings of the term: their count, then the sort's write position
  };
  // A posting of a run, gathered in document order: term id, the run's
  // document number, tf.
  struct Gathered {
    uint32_t term = 0;
    uint32_t doc = 0;
    uint32_t tf = 0;
  };
  // The same posting once sorted by term.
  struct Sorted {
    uint32_t doc = 0;
    uint32_t tf = 0;
  };
  // A token of the document at hand: its key, hash and bytes in
  // `token_bytes_`.
  struct Token {
    Key key;
    uint64_t hash = 0;
    size_t begin = 0;
    size_t size = 0;
  };

  static Key key_of(std::string_view term);
  static uint64_t hash_of(const Key& key, std::string_view term);
  bool slot_holds(const Slot& slot, const Key& key, std::string_view term) const;
  // The first free slot on the probe path of `hash`. REQUIRES: a free slot.
  size_t free_slot(uint64_t hash) const;
  // The id of `term`, interning it (and creating its entries in the index's
  // maps) when new.
  uint32_t intern(Bm25Index& index, std::string_view term, const Key& key, uint64_t hash);
  void grow();
  void add_run(Bm25Index& index, const Document* documents, size_t count);
  void append_posting(Term& term, uint64_t doc_id, uint32_t tf, uint32_t doc_len);
  // Interns every term of the index's postings map with empty records
  // (rebuild, rebuild_over_lists).
  void intern_all(Bm25Index& index);
  // Appends `postings` to the interned term `t`, each posting's length
  // `length_of(id)`, where 0 (no length in the addition) lets the index's
  // map answer.
  template <typename LengthOf>
  void append_to(Bm25Index& index, Term& t, std::span<const Bm25Posting> postings, LengthOf length_of);
  // How many terms ahead a run of interns or appends fetches records.
  static constexpr size_t kAppendAhead = 8;
  // Interns, in order, the terms whose keys and hashes tokens_ holds into
  // touched_, each term's slot fetched a few terms early; `text_of(i)` is
  // term i's text.
  template <typename TextOf>
  void intern_tokens(Bm25Index& index, TextOf text_of);
  // Fetches what the appends of the terms after touched_[i] read first: the
  // term records a few places ahead, then their lists, lengths and blocks.
  void prefetch_appends(size_t i) const;
  void note_sizes(const Bm25Index& index);
  // The map sizes are those the table last saw (its pointers are still good).
  bool maps_in_step(const Bm25Index& index) const;
  // Makes room for `extra` more postings in the term's list and lengths,
  // growing by half at least, and counts the buffers a growth frees.
  void reserve_more(Term& term, size_t extra);
  // Hands the allocator's free pages back to the system once the buffers
  // freed here since the last time reach kReleaseBytes: list growth frees
  // about as much as the lists hold, and the allocator would keep it.
  void release_if_due();

  std::vector<Term> terms_;        // by term id
  std::vector<Scratch> scratch_;   // by term id
  std::vector<Slot> slots_;        // power-of-two capacity, at most half full
  size_t mask_ = 0;
  uint32_t doc_stamp_ = 0;         // counts documents, for Scratch::seen_in_doc
  uint32_t run_stamp_ = 0;         // counts runs, for Scratch::seen_in_run
  // Scratch of a run: the tokens and term ids of the document at hand,
  // gathered and sorted postings, terms touched with the start of their
  // sorted postings, document lengths.
  std::vector<Token> tokens_;
  // The lists of the snapshot at hand (append_snapshot_lists), with the
  // snapshot's document frequency of the term when it holds one.
  struct ListRef {
    std::string_view text;
    const Bm25PostingList* list = nullptr;
    const uint32_t* doc_freq = nullptr;
  };
  std::vector<ListRef> lists_;
  std::string token_bytes_;
  std::vector<uint32_t> token_terms_;
  std::vector<Gathered> gathered_;
  std::vector<Sorted> sorted_;
  std::vector<uint32_t> touched_;
  std::vector<uint32_t> touched_start_;
  std::vector<uint32_t> run_lengths_;
  // Bytes of list buffers freed by growth and rebuilds since the allocator
  // last returned its free pages (release_if_due).
  size_t released_bytes_ = 0;
  size_t postings_size_ = 0;       // map sizes after the last change made here
  size_t doc_freq_size_ = 0;
  size_t doc_lengths_size_ = 0;
  bool lengths_exact_ = true;
};

}  // namespace quivra::sparse
