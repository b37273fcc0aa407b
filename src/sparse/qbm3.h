// QBM3: the block-max postings file, the on-disk form of a frozen BM25 index
// (Bm25Snapshot). One file per table ("bm25.bin") and one per segment. The
// block-max search (qbm3_search.h) runs directly on the bytes; decode_qbm3
// turns a whole file back into a snapshot. All integers little-endian.
//
//   header (20 bytes)
//     0  "QBM3"   4  version 2   5  3 zero bytes (ignored on reading)
//     8  u32 doc_count   12  f32 avg_doc_len   16  u32 term_count
//   dictionary: term_count entries, terms in ascending byte order
//     u16 term_len (<= 65535) | term bytes | u32 doc_freq
//     | u32 postings_offset (from the postings base) | u32 postings_len
//   postings area (the postings base is the end of the dictionary), per term
//     u32 count | u32 block_count = ceil(count / 128) | blocks
//   block: 25-byte header, then the payload
//     u64 last_doc_id | u32 count (1..128) | f32 max_score | u8 bit_width (0..32)
//     | u32 delta_bytes | u32 tf_bytes | packed deltas | tf varints
//
// Document-id deltas are the differences of the low 32 bits of consecutive
// ids (the first of a block against the previous block's last_doc_id, the
// first block against 0), packed as bit_width-bit fields, least significant
// bit first. Term frequencies are LEB128 varints of tf - 1 (at most 5 bytes).
// max_score is the block's largest qbm3_tf_score(tf, avg_doc_len).
//
// Thread-safety: pure functions over values; a Qbm3View and the bytes it
// refers to are read-only and may be shared by any number of threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/executor.h"
#include "core/file_system.h"
#include "core/status.h"
#include "sparse/bm25_snapshot.h"

namespace quivra::sparse {

namespace detail {
class PostingsStarts;
}  // namespace detail

inline constexpr uint8_t kQbm3Version = 2;
inline constexpr size_t kQbm3HeaderSize = 20;
inline constexpr size_t kQbm3BlockHeaderSize = 25;
inline constexpr uint32_t kQbm3BlockSize = 128;  // postings per full block

// One dictionary entry. The term is not copied: its bytes are
// file[term_offset, term_offset + term_len).
struct Qbm3DictEntry {
  uint64_t term_offset = 0;  // absolute offset of the term bytes in the file
  uint16_t term_len = 0;
  uint32_t doc_freq = 0;
  uint32_t postings_offset = 0;  // from the postings base
  uint32_t postings_len = 0;     // written, not used by the readers
  friend bool operator==(const Qbm3DictEntry&, const Qbm3DictEntry&) = default;
};

// How strictly a reader takes a file: its dictionary (parse_qbm3_header,
// Qbm3DictIndex::build) and its posting lists (Qbm3ListReader).
enum class Qbm3ListChecks : uint8_t {
  // Those of decode_qbm3: a list's header and blocks lie in the file and end
  // before the next list starts (no two lists share bytes), and every block
  // decodes (decode_qbm3_block).
  Decoder,
  // Also the layout the writer gives every file, for a reader that must not
  // take a damaged file for a sound one (a raised length byte otherwise
  // decodes as shifted ids or term frequencies): the dictionary's terms
  // strictly ascending (two terms cut to the same 65535 bytes may be
  // equal); the lists back to back, the first at the postings base, the
  // last ending at the end of the file; block_count = ceil(count / 128),
  // every block but the last holding 128 postings and the blocks' counts
  // adding up to the list's; in each block, bit_width the bit length of its
  // largest delta, delta_bytes = ceil(count * bit_width / 8), the tf
  // varints filling tf_bytes exactly, last_doc_id its last id and max_score
  // the largest qbm3_tf_score of its tfs under the header's avg_doc_len, bit
  // for bit (a block-max search skips blocks by it); the ids of a list
  // strictly ascending. Bytes that only carry values (term bytes, tf values
  // below their block's largest, document frequencies, the document count)
  // are not checked: the file holds no checksum.
  AsWritten,
};

class Qbm3DictIndex;

// Which lists of one QBM3 file's bytes were found to read as the writer lays
// them out (check_qbm3_list): one bit per dictionary entry, so that a list
// is read whole once for all the queries, routes and threads that read it
// afterwards. A list found damaged is not kept: it is checked again (with
// the same verdict) whenever it is read. Cheap: term_count bits and a count.
//
// Thread-safety: the bits and the count are atomics; any number of threads
// may use one.
class Qbm3ListMemo {
 public:
  explicit Qbm3ListMemo(uint32_t term_count);

  // Whether the list of dictionary entry `position` (file order, from 0) was
  // noted sound.
  bool sound(uint32_t position) const {
    const uint64_t word = position / 64;
    return word < words_ && (bits_[word].load(std::memory_order_acquire) & (uint64_t{1} << (position % 64))) != 0;
  }
  // Notes that the list of entry `position` was checked whole and whether
  // it was sound; a position past the dictionary is only counted.
  void note(uint32_t position, bool sound);
  // The lists checked so far (note calls).
  uint64_t checks() const { return checks_.load(std::memory_order_relaxed); }
  uint64_t memory_bytes() const { return sizeof(Qbm3ListMemo) + 8 * words_; }

 private:
  uint64_t words_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> bits_;  // bit i of word i / 64: entry i
  std::atomic<uint64_t> checks_{0};
};

// The parsed header and dictionary of a QBM3 file over borrowed bytes.
// Valid only while the bytes it was parsed from live (the storage cache keeps
// it together with the shared mapping of the file).
//
// A view made from a dictionary index (qbm3_view_with_index) leaves `dict`
// empty: its terms are found through `index`, which reads only the bytes of
// the entries it compares.
//
// `lists` remembers which lists were found to read as the writer lays them
// out: made with the view (parse_qbm3_header) and shared by its copies, or
// the index's (which serves every mapping of one file version).
struct Qbm3View {
  std::string_view bytes;          // the whole file
  std::vector<Qbm3DictEntry> dict;  // in file order; empty when `index` is set
  uint64_t postings_base = 0;       // absolute offset of the postings area
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;
  uint32_t term_count = 0;
  std::shared_ptr<const Qbm3DictIndex> index;  // set only on a view without `dict`
  std::shared_ptr<Qbm3ListMemo> lists;          // null only on a view made by hand

  // The term text of dict[i]. REQUIRES: i < dict.size().
  std::string_view term(size_t i) const { return bytes.substr(dict[i].term_offset, dict[i].term_len); }
};

// A sampled index of the dictionary of one QBM3 file: the header's values and
// where every 32nd dictionary entry starts (with the first bytes of its
// term), so that a term is found by a binary search over the samples and a
// scan of at most 32 entries of the file, touching a few cache lines of it
// instead of parsing the whole dictionary. It holds no pointer into the
// bytes it was made from: made once per version of a file (one walk over the
// dictionary, validating it as parse_qbm3_header does), it serves every later
// mapping of the same bytes. A dictionary that is not in strictly ascending
// byte order (never written so) is kept whole instead, and searched exactly
// as the binary search over a parsed view searches it.
//
// The index also keeps what searches read from the file for a token (the
// search's own record, qbm3_search.h: find_qbm3_term), so that a token
// queried again needs neither a dictionary probe nor a walk of its block
// headers, whichever mapping of the file is searched; within
// kMaxFoundBytes (more empties it). Apart from those records, and for as
// long as the index lives, it keeps which lists were found sound (lists():
// the memo of every view made from it), so that a list is read whole once
// per file version, whichever route, query or mapping reads it afterwards.
//
// Thread-safety: the index is immutable and the kept records are behind a
// lock (the memo is atomic); any number of threads may use one.
class Qbm3DictIndex {
 public:
  // Errors: those of parse_qbm3_header, with the same texts; with
  // Qbm3ListChecks::AsWritten, also those of check_qbm3_dictionary, checked
  // in the same walk over the dictionary.
  static core::Result<std::shared_ptr<const Qbm3DictIndex>> build(std::string_view bytes,
                                                                  Qbm3ListChecks checks = Qbm3ListChecks::Decoder);

  // The entry of `token`, the one the binary search over a parsed view of
  // the same bytes finds; none when the dictionary lacks it. Reads `bytes`
  // only within its bounds. `position`, when given, receives the entry's
  // place in the dictionary (file order, from 0). REQUIRES: `bytes` are
  // those the index was built from (at any address).
  std::optional<Qbm3DictEntry> find(std::string_view bytes, std::string_view token, uint32_t* position = nullptr) const;

  uint64_t file_size() const { return file_size_; }
  uint64_t postings_base() const { return postings_base_; }
  uint32_t doc_count() const { return doc_count_; }
  float avg_doc_len() const { return avg_doc_len_; }
  uint32_t term_count() const { return term_count_; }
  // qbm3_tf_score(tf, avg_doc_len()) for tf < kFactors.
  static constexpr uint32_t kFactors = 64;
  const std::array<float, kFactors>& tf_factors() const { return tf_factors_; }
  // About the memory the index takes.
  uint64_t memory_bytes() const;

  static constexpr uint32_t kStride = 32;  // entries per sample

  // The record kept for `token`: none when nothing is kept; a null pointer
  // when the file was found to hold nothing for it.
  std::optional<std::shared_ptr<const void>> found(std::string_view token) const;
  // Keeps `record` (null: nothing found) for `token`, charged `bytes`.
  void keep_found(std::string_view token, std::shared_ptr<const void> record, uint64_t bytes) const;
  static constexpr uint64_t kMaxFoundBytes = 256ull << 10;

  // Which lists of the file were found sound (see Qbm3ListMemo).
  const std::shared_ptr<Qbm3ListMemo>& lists() const { return lists_; }

 private:
  uint64_t file_size_ = 0;
  uint64_t postings_base_ = 0;
  uint32_t doc_count_ = 0;
  float avg_doc_len_ = 0.0f;
  uint32_t term_count_ = 0;
  std::array<float, kFactors> tf_factors_{};
  // Sample s is entry s * kStride: where its length field starts, and its
  // term's first 8 bytes as a big-endian number (zero-padded).
  std::vector<uint64_t> sample_offsets_;
  std::vector<uint64_t> sample_prefixes_;
  // The whole dictionary, only when it is not strictly ascending.
  std::vector<Qbm3DictEntry> unsorted_;
  bool sorted_ = true;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::shared_mutex found_mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const void>, StringHash, std::equal_to<>>
      found_;                          // guarded by found_mu_
  mutable uint64_t found_bytes_ = 0;  // guarded by found_mu_
  std::shared_ptr<Qbm3ListMemo> lists_;
};

// A view of `bytes` whose terms are found through `index` (no dictionary is
// parsed). REQUIRES: `index` was built from these bytes.
Qbm3View qbm3_view_with_index(std::string_view bytes, std::shared_ptr<const Qbm3DictIndex> index);

// The header of one block together with where its payload lies. The payload
// is [payload_start, payload_end): delta_bytes of packed deltas, then
// tf_bytes of varints.
struct Qbm3BlockHeader {
  uint64_t last_doc_id = 0;
  uint32_t count = 0;
  float max_score = 0.0f;
  uint8_t bit_width = 0;
  uint32_t delta_bytes = 0;
  uint32_t tf_bytes = 0;
  uint64_t payload_start = 0;  // absolute offset, just past the 25-byte header
  uint64_t payload_end = 0;    // absolute offset of the next block
};

// A decoded block: ids[0, count) and tfs[0, count). Fixed buffers, so a
// cursor decodes block after block without allocating.
struct Qbm3Block {
  std::array<uint64_t, kQbm3BlockSize> ids;
  std::array<uint32_t, kQbm3BlockSize> tfs;
  uint32_t count = 0;
};

// The BM25 term-frequency factor with k1 = 1.2, b = 0.75 and the document
// length replaced by tf itself, in f32 in exactly this order (t = tf as f32,
// A = max(avg_doc_len, 1), NaN giving 1):
//   (t * 2.2) / ((((t * 0.75) / A + 0.25) * 1.2) + t)
// Never below the factor computed with the true document length (>= tf).
float qbm3_tf_score(uint32_t tf, float avg_doc_len);

// The file image of `snapshot`: terms (the keys of `postings`) sorted by
// bytes, each posting list sorted by id (stable; the snapshot is not
// changed), doc_freq from the snapshot's map or else the posting count; a
// term longer than 65535 bytes is stored cut to its first 65535 bytes.
// `doc_lengths` is not stored. Errors (nothing is produced):
//   "QBM3 document id gap of 2^32 or more": two consecutive ids of one list,
//     or the first id of a list and 0, differ by 2^32 or more (deltas are 32
//     bits);
//   "QBM3 postings area of 4 GiB or more" (offsets are 32 bits).
// When `sorted_terms` is given it receives the terms in file order, whole
// (not cut). A large snapshot is encoded in runs of terms on the current
// pool (core/executor.h); the bytes are the same as from one run.
core::Result<std::string> encode_qbm3(const Bm25Snapshot& snapshot,
                                      std::vector<std::string>* sorted_terms = nullptr);

// One term of an image: its bytes, its postings (sorted by id, stably, when
// they are not) and its document frequency. The views must outlive the
// encoding.
struct Qbm3TermInput {
  std::string_view term;
  std::span<const Bm25Posting> postings;
  uint32_t doc_freq = 0;
};

// The image encode_qbm3 makes of a snapshot whose terms, postings and
// document frequencies are `terms`, with this document count and average
// length, for lists held elsewhere than in a snapshot's maps; the terms in
// file order into `sorted_terms` when it is given. The same bytes and errors.
// REQUIRES: `terms` distinct and sorted by their bytes.
core::Result<std::string> encode_qbm3_sorted_terms(std::span<const Qbm3TermInput> terms, uint32_t doc_count,
                                                   float avg_doc_len, std::vector<std::string>* sorted_terms);

// One term of an image whose postings are not held as Bm25Posting lists:
// the encoder asks for them when it reaches the term (see below).
struct Qbm3FilledTermInput {
  std::string_view term;
  uint32_t doc_freq = 0;
};

// Replaces `postings` with the postings of term `index` (in any id order).
// Called once per term, concurrently for different terms (each call with a
// list of its own): it must only read what it shares.
using Qbm3PostingsFill = core::FunctionRef<void(size_t index, Bm25PostingList& postings)>;

// encode_qbm3_sorted_terms of the terms whose postings `fill` writes,
// terms[i] getting those of fill(i, ...): the same bytes and errors, for
// lists held in a more compact form, widened one term at a time into a list
// each run of the encoding reuses. `filled` is called once, after every
// fill has returned and before the image is put together (what the fills
// read may go then). REQUIRES: as encode_qbm3_sorted_terms.
core::Result<std::string> encode_qbm3_sorted_terms(std::span<const Qbm3FilledTermInput> terms,
                                                   Qbm3PostingsFill fill, core::FunctionRef<void()> filled,
                                                   uint32_t doc_count, float avg_doc_len,
                                                   std::vector<std::string>* sorted_terms);

// encode_qbm3 of the snapshot snapshot_bm25_index would copy out of
// `index` (its postings, document frequencies, document count and average
// length), read in place: the same bytes without the copy. REQUIRES: no
// addition to the index meanwhile.
core::Result<std::string> encode_qbm3(const Bm25Index& index, std::vector<std::string>* sorted_terms = nullptr);

// Encodes `snapshot` and replaces the file at `path` through the temporary
// sibling with_extension(path, "qbm3.tmp") (synced, renamed onto `path`,
// directory synced), creating the parent directory first. An encoding error
// or a failed step leaves the previous file in place. Errors are the encoding
// texts and the file system's texts, unchanged.
core::Status write_qbm3_file(core::FileSystem& fs, const std::string& path, const Bm25Snapshot& snapshot);
// The same from a live index, encoded where it lies (no copy of its lists).
core::Status write_qbm3_file(core::FileSystem& fs, const std::string& path, const Bm25Index& index);

// Validates the header and walks the dictionary; the view borrows `bytes`.
// Errors: "invalid QBM3 magic" (fewer than 20 bytes or another magic),
// "unsupported QBM3 version {found} (expected 2)", "truncated QBM3 dict"
// (an entry's length field cut off), "truncated QBM3 dict entry". Neither the
// term order nor the postings offsets are checked (readers of the postings
// check bounds themselves), unless `checks` is Qbm3ListChecks::AsWritten:
// then also those of check_qbm3_dictionary, in the same walk.
core::Result<Qbm3View> parse_qbm3_header(std::string_view bytes, Qbm3ListChecks checks = Qbm3ListChecks::Decoder);

// Reads a whole file into a snapshot: per dictionary entry its postings (ids
// rebuilt from the deltas, tfs from the varints), its doc_freq, and
// doc_lengths as the per-document sums of tf (saturating at 2^32 - 1);
// doc_count and avg_doc_len from the header. postings_sorted is set when
// every decoded list is in non-decreasing id order. Errors: those of
// parse_qbm3_header, "truncated QBM3 postings", "truncated QBM3 block
// header", "truncated QBM3 block payload", "overlapping QBM3 postings" (two
// entries start at the same byte, or a list runs into the list that starts
// next: decoded memory stays proportional to the file) and those of
// decode_qbm3_block; no partial snapshot is returned. Terms are taken as
// bytes, not validated.
core::Result<Bm25Snapshot> decode_qbm3(std::string_view bytes);

// The version byte of the file at `path` when it starts with "QBM3"; nothing
// when it cannot be opened or read, is shorter than 5 bytes, or has another
// magic. Reads 5 bytes only. Never fails: a file that cannot be read is
// simply not a current side file.
std::optional<uint8_t> probe_qbm3_version(const std::string& path,
                                          core::FileSystem& fs = core::default_file_system());

// The block header at `offset`, or nothing when fewer than 25 bytes remain
// there or the payload (delta_bytes + tf_bytes) runs past the end of `bytes`.
// The fields are not checked (see decode_qbm3_block).
std::optional<Qbm3BlockHeader> read_qbm3_block_header(std::string_view bytes, uint64_t offset);

// True when the header's fields are ones the writer produces: count 1..128
// and bit_width <= 32.
inline bool qbm3_block_header_valid(const Qbm3BlockHeader& header) {
  return header.count >= 1 && header.count <= kQbm3BlockSize && header.bit_width <= 32;
}

// Decodes the block of `header` into `out`: ids by adding each delta (as u64)
// to the previous id, from `previous_doc_id`; tf = varint + 1, saturating at
// 2^32 - 1. Delta bits beyond the delta area read as zero; bytes after the
// count-th varint are ignored. A malformed block never reads outside its
// payload nor writes past the fixed buffers; it is an error:
// "invalid QBM3 block count" (0 or above 128), "invalid QBM3 bit width"
// (above 32), "truncated QBM3 tf varints" (fewer than count varints),
// "over-long QBM3 tf varint" (more than 5 bytes).
// REQUIRES: `header` came from read_qbm3_block_header over the same bytes.
core::Status decode_qbm3_block(std::string_view bytes, const Qbm3BlockHeader& header, uint64_t previous_doc_id,
                               Qbm3Block& out);

// Where the posting list of one dictionary entry lies.
struct Qbm3ListSpan {
  uint64_t start = 0;  // absolute offset of the list's count field
  uint64_t limit = 0;  // the list ends by here: the next list's start, or the end of the file
  uint32_t count = 0;  // the stated count
  uint32_t block_count = 0;
};

// The posting lists of one parsed file, read whole, term by term, with one
// set of checks (Qbm3ListChecks) for every reader that takes a file whole:
// decode_qbm3 and the merge of segment postings files.
//
// Thread-safety: immutable after make(); span() and read() may run on any
// number of threads at once.
class Qbm3ListReader {
 public:
  // REQUIRES: `view` came from parse_qbm3_header (it holds its dictionary);
  // the view and its bytes outlive the reader. Errors (AsWritten only):
  // "unordered QBM3 dict" (terms not strictly ascending), "QBM3 postings not
  // back to back" (no list starts at the postings base, or a file without
  // terms has bytes past its dictionary).
  static core::Result<Qbm3ListReader> make(const Qbm3View& view, Qbm3ListChecks checks);

  // The list of dictionary entry `i`. REQUIRES: i < view.dict.size().
  // Errors: "truncated QBM3 postings" (its 8-byte header is not in the
  // file), "overlapping QBM3 postings" (another entry starts at the same
  // byte, or the header runs into the next list); AsWritten: "irregular
  // QBM3 list" (block_count is not ceil(count / 128)).
  core::Result<Qbm3ListSpan> span(size_t i) const;

  // Decodes the blocks of `list` (from span()) in order, handing each to
  // `block`; the first error, of the reading or of `block`, ends the read
  // and is answered. Errors: "truncated QBM3 block header", "truncated QBM3
  // block payload", "overlapping QBM3 postings" (a block runs past the
  // list's limit), those of decode_qbm3_block; AsWritten: "irregular QBM3
  // list" (block counts, the list's end), "irregular QBM3 block" (sizes,
  // bit width, last id, max_score), "unordered QBM3 postings".
  core::Status read(const Qbm3ListSpan& list, core::FunctionRef<core::Status(const Qbm3Block&)> block) const;

 private:
  static constexpr uint32_t kFactors = 64;
  Qbm3ListReader(const Qbm3View& view, Qbm3ListChecks checks, std::shared_ptr<const detail::PostingsStarts> starts);

  const Qbm3View* view_;
  Qbm3ListChecks checks_;
  std::shared_ptr<const detail::PostingsStarts> starts_;  // where every entry's list starts
  std::array<float, kFactors> tf_factors_{};               // qbm3_tf_score(tf, avg_doc_len) for tf < kFactors
};

// The checks of a reader that must not take a damaged file for a sound one
// (a search that skips blocks by their max_score, or passes over what it
// cannot read, would otherwise answer with postings missing), in two steps so
// that a searcher pays only for what it reads:
//
// check_qbm3_dictionary, once per file: the header and dictionary as
// parse_qbm3_header reads them, the terms strictly ascending (equal only when
// both are cut to 65535 bytes), and the posting lists back to back as the
// dictionary places them: the first entry's postings_offset 0, each next one
// the previous one's plus its postings_len, the last list ending at the end
// of the file. So a cut file, or a changed offset or length, is found without
// reading any postings. One pass over the dictionary. Errors: those of
// parse_qbm3_header, "unordered QBM3 dict", "QBM3 postings not back to back".
core::Status check_qbm3_dictionary(std::string_view bytes);

// check_qbm3_list, once per list a reader takes: the list at [start, end)
// (an entry's postings_base + postings_offset, and that plus its
// postings_len, in a file whose dictionary passed) read whole with the checks
// of Qbm3ListChecks::AsWritten, `avg_doc_len` being the header's, and ending
// exactly at `end`. Errors: "truncated QBM3 postings" (its 8-byte header is
// not in the range) and those of Qbm3ListReader::read (AsWritten). A sound
// list costs about a byte read per posting: its blocks are judged from
// their headers, deltas and tf bytes without rebuilding the ids; the full
// reading runs only to word what is amiss.
core::Status check_qbm3_list(std::string_view bytes, uint64_t start, uint64_t end, float avg_doc_len);

// Both steps for every list: the whole file, in one pass. Errors: those of
// check_qbm3_dictionary and check_qbm3_list.
core::Status check_qbm3_file(std::string_view bytes);

}  // namespace quivra::sparse
