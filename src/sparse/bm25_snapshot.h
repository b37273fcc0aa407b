// Bm25Snapshot: the frozen form of a BM25 index, the unit that is written to
// and read from postings files, built per segment, copied out of a live index
// for saving, and merged into a table-level index.
//
// Thread-safety: plain values. Freezing and merging consume their inputs;
// snapshot_bm25_index only reads the live index (no concurrent addition).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "sparse/bm25.h"

namespace quivra::sparse {

// The maps and statistics of Bm25Index without the token total (whoever turns
// a snapshot back into a live index recomputes it). bm25_search runs on a
// snapshot's maps as on a live index's.
struct Bm25Snapshot {
  Bm25PostingMap postings;
  Bm25DocLengthMap doc_lengths;
  Bm25DocFreqMap doc_freq;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;
  // True only when every posting list is known to be in non-decreasing id
  // order (see Bm25Index::postings_sorted). False is always safe: searches
  // then check each list they read. Readers that build a snapshot from a file
  // leave it false unless they verified the order.
  bool postings_sorted = false;
  friend bool operator==(const Bm25Snapshot&, const Bm25Snapshot&) = default;
};

// bm25_search over a snapshot's maps; lists are checked only when the
// snapshot does not vouch for their order.
core::CandidateSet bm25_search(const Bm25Snapshot& snapshot, std::string_view query, size_t k, float k1, float b);

// Takes the index's maps, doc_count, avg_doc_len and postings_sorted; the token total is
// dropped with the index.
Bm25Snapshot freeze_bm25_index(Bm25Index&& index);

// The inverse of freeze_bm25_index: a live index holding the snapshot's maps,
// doc_count, avg_doc_len and postings_sorted, its token total recomputed as
// the sum of the document lengths, and its term table built. Further
// documents can be added to it.
Bm25Index thaw_bm25_snapshot(Bm25Snapshot&& snapshot);

// Adds the documents of `snapshot` (consumed) to a live index. When every id
// of the snapshot is new to the index, the index ends equal to one that was
// given the same documents by bm25_add_document in the snapshot's posting
// order (ascending id for a snapshot built that way): each term's postings
// appended, document frequencies and lengths added, the token total and
// average updated, postings_sorted kept only while every list stays in id
// order. A term table in step with the index stays so (the lists are
// appended through it), unless an added id held a length already.
void bm25_add_snapshot(Bm25Index& index, Bm25Snapshot&& snapshot);

// The snapshot that bm25_add_documents of `documents` into an empty index,
// then freeze_bm25_index, gives. A large list is tokenized in ranges of
// documents and its postings gathered per share of the terms, at once on the
// current pool (core/executor.h), without merging partial indexes.
Bm25Snapshot build_bm25_snapshot(std::span<const Bm25Document> documents);

// build_bm25_snapshot and the QBM3 image encode_qbm3 makes of it, with the
// terms in file order (`sorted_terms`), in one go: a large list's image is
// encoded from its gathered postings while the snapshot's maps are filled.
// The same snapshot and the same bytes as the two calls.
struct Bm25SnapshotImage {
  Bm25Snapshot snapshot;
  core::Result<std::string> image = std::string();
  std::vector<std::string> sorted_terms;
};
Bm25SnapshotImage build_bm25_snapshot_with_qbm3(std::span<const Bm25Document> documents);

// The QBM3 image alone that encode_qbm3 makes of build_bm25_snapshot of the
// documents, with the terms in file order when `sorted_terms` is given: a
// large list's image is encoded from its gathered postings and no snapshot
// maps are filled. The same bytes and errors as the two calls.
core::Result<std::string> build_qbm3_image(std::span<const Bm25Document> documents,
                                           std::vector<std::string>* sorted_terms);

// The postings of a list of documents gathered flat, as an addition takes
// them: each term's bytes, its postings (its document frequency is their
// number) and every document's length, in arrays rather than maps, so that
// neither building nor dropping it costs an allocation per term. A short
// list is held as its snapshot instead (`snapshot` set, the arrays empty).
//
// Thread-safety: a plain value.
struct Bm25Batch {
  std::string term_bytes;                 // the terms' bytes, one after the other
  std::vector<uint64_t> term_ends;        // per term, the end of its bytes
  std::vector<Bm25Posting> postings;      // the terms' lists, one after the other
  std::vector<uint64_t> list_ends;        // per term, the end of its list
  std::vector<uint64_t> doc_ids;          // per document, in list order
  std::vector<uint32_t> doc_lengths;      // per document: its number of tokens
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;
  bool postings_sorted = true;            // every list in non-decreasing id order
  std::optional<Bm25Snapshot> snapshot;

  size_t term_count() const { return term_ends.size(); }
  std::string_view term(size_t i) const {
    const uint64_t begin = i == 0 ? 0 : term_ends[i - 1];
    return std::string_view(term_bytes).substr(begin, term_ends[i] - begin);
  }
  std::span<const Bm25Posting> list(size_t i) const {
    const uint64_t begin = i == 0 ? 0 : list_ends[i - 1];
    return std::span<const Bm25Posting>(postings).subspan(begin, list_ends[i] - begin);
  }
};

// The batch of `documents`: what bm25_batch_snapshot turns into the
// snapshot build_bm25_snapshot gives. Runs on the current pool.
Bm25Batch build_bm25_batch(std::span<const Bm25Document> documents);

// The snapshot a batch stands for (consumed).
Bm25Snapshot bm25_batch_snapshot(Bm25Batch&& batch);

// bm25_add_snapshot(index, bm25_batch_snapshot(batch)), with the same
// outcome: the index's maps and counts and its term table. Into an index
// whose term table is in step, a batch of distinct ascending ids is added
// from its arrays, each term's list and frequency through the table's
// record; anything else goes through the snapshot.
void bm25_add_batch(Bm25Index& index, Bm25Batch&& batch);

// build_bm25_batch and the QBM3 image encode_qbm3 makes of its snapshot,
// with the terms in file order, encoded from the batch's arrays: the same
// bytes as the two calls.
struct Bm25BatchImage {
  Bm25Batch batch;
  core::Result<std::string> image = std::string();
  std::vector<std::string> sorted_terms;
};
Bm25BatchImage build_bm25_batch_with_qbm3(std::span<const Bm25Document> documents);

// Copies the index's maps, doc_count, avg_doc_len and postings_sorted; the
// index is unchanged.
Bm25Snapshot snapshot_bm25_index(const Bm25Index& index);

// Both merges combine snapshots S1..Sn (consumed) the same way:
//  - none for an empty list; a single snapshot is returned unchanged (its
//    avg_doc_len is not recomputed);
//  - postings: per term, S1's list, then S2's, ... (nothing removed: a
//    document in two snapshots keeps both postings);
//  - doc_lengths: the union; for an id in several snapshots the last wins;
//  - doc_freq: per term, the sum; doc_count: the sum (u32);
//  - avg_doc_len: (sum of the merged doc_lengths values, u64 -> f32) /
//    (doc_count -> f32), or 0 when doc_count is 0;
//  - postings_sorted: true when every input's is and no concatenation puts a
//    smaller id after a larger one.
// They give equal snapshots whenever every input's doc_freq has exactly the
// terms of its postings (true of every snapshot the system makes). For a
// doc_freq term without postings the plain merge adds its value to the
// result, the interned merge ignores it.

// Pairwise passes: (S1,S2), (S3,S4), ... until one snapshot is left.
std::optional<Bm25Snapshot> merge_bm25_snapshots(std::vector<Bm25Snapshot>&& snapshots);

// One pass over the inputs through a term interner (each distinct term is
// hashed into a small id once); suited to merging many segment indexes.
std::optional<Bm25Snapshot> merge_bm25_snapshots_interned(std::vector<Bm25Snapshot>&& snapshots);

// The live index that thaw_bm25_snapshot gives of the merge of the decoded
// QBM3 images (decode_qbm3 of each, merged in order as above), built without
// the snapshots: each term's parts are decoded one after the other into its
// list, allocated once at its final length, each image's document lengths
// are summed as its postings are decoded, and the term table is computed
// over the lists where they lie. None for no images. An error for any image
// that decode_qbm3 would refuse, and for the irregular ones it takes but this
// load does not (a term listed twice in one image, a list whose postings
// differ from its stated count): a caller then decodes them one by one.
// Runs on the current pool (core/executor.h). The images must outlive the
// call only.
core::Result<std::optional<Bm25Index>> load_bm25_index_from_qbm3(std::span<const std::string_view> images);

namespace detail {
// load_bm25_index_from_qbm3 image by image: every list filled with zeros at
// its final length, each image's entries decoded into their places, then
// each image's lengths summed from the lists. The same answer, errors
// included; the fast load falls back to it on any irregular entry.
core::Result<std::optional<Bm25Index>> load_bm25_index_from_qbm3_by_image(std::span<const std::string_view> images);
}  // namespace detail

// merge_bm25_snapshots_interned fed one snapshot at a time: each input is
// folded in and dropped as it comes, so a load that reads many segment
// indexes holds the merged lists and the input at hand, never every input
// at once. add(S1) .. add(Sn) then finish() answers what
// merge_bm25_snapshots_interned({S1 .. Sn}) answers.
//
// Thread-safety: a plain value; one thread at a time.
class Bm25SnapshotMerger {
 public:
  // Folds `snapshot` (consumed) in after the ones added before.
  void add(Bm25Snapshot&& snapshot);
  // The merge of everything added (none when nothing was); the merger is
  // empty afterwards.
  std::optional<Bm25Snapshot> finish();

 private:
  void fold(Bm25Snapshot&& snapshot);

  size_t added_ = 0;
  std::optional<Bm25Snapshot> first_;  // the only input while there is one
  std::vector<std::string> terms_;     // by term id, in order of first appearance
  std::unordered_map<std::string, uint32_t, TermHash, TermEqual> term_ids_;
  std::vector<Bm25PostingList> lists_;  // by term id
  std::vector<uint32_t> freqs_;         // by term id
  Bm25DocLengthMap doc_lengths_;
  uint32_t doc_count_ = 0;
  bool sorted_ = true;
};

}  // namespace quivra::sparse
