// Block-max BM25 search over a QBM3 file image (qbm3.h): the k best documents
// for a query, read in place from the file's blocks without building any
// in-memory index.
//
// Scoring: each distinct query token found in the dictionary is a term with
//   idf = ln(((N - df) + 0.5) / (df + 0.5) + 1)   (f32; N = max(doc_count, 1))
// and a document's score is the sum, over the query terms it holds, of
// qbm3_tf_score(tf, avg_doc_len) * idf (k1 = 1.2, b = 0.75, the posting's tf
// standing in for the document length; a query token counts once however
// often it occurs). Of more than 32 terms only the 32 with the highest idf
// take part (equal idf: fewer postings first). Terms are summed in ascending
// order of their posting counts (stable over query order), so a document's
// score is the same bit for bit on every path.
//
// Paths: one term is scanned block after block, skipping (only checking
// that they decode) the blocks whose max_score * idf, with rounding slack,
// lies below the current k-th score (a prepared term remembers the blocks
// its scans checked, which later scans skip unread); several terms run a block-max WAND
// loop that skips documents and whole blocks which cannot reach it. A
// document tying the k-th score is always offered. Both split long lists
// over the threads of the current worker pool (core/executor.h): the pool
// the calling thread works in (a thread that has used oneTBB before counts as
// working in its implicit arena), or the process-wide pool, created on first
// use with available_parallelism_clamped() threads. One term: only above 2048
// blocks, at least 512 blocks per piece. Several terms: only when some term
// has 2049 readable blocks or more, at most 8 document-id ranges. Pieces run
// as tasks of that pool while the caller helps (never a blocking wait on a
// pool); the result does not depend on the number of threads.
//
// Damage never fails the search: a term whose postings header or first block
// lies outside the file is left out; a term's postings end at its first block
// that cannot be read or decoded. A block whose max_score is NaN bounds
// nothing: it is never skipped. A query prepared for a file (below) also
// reads each term's list whole once (check_qbm3_list) and says when one is
// not as the writer made it (Qbm3PreparedQuery::damage), for a caller that
// must refuse such a file rather than answer without its postings; the
// search itself still reads what it can, by the rules above. A list found
// sound is read whole once: the view's memo (Qbm3View::lists, shared by its
// copies; through a dictionary index, by every mapping of the file version)
// keeps it so for every later query and route; a damaged one is checked
// again at each reading, with the same verdict.
//
// Searching many files for one query (the segments of a table): tokenise the
// query once (qbm3_query_terms), prepare it against each file
// (prepare_qbm3_query, which also gives an upper bound of any score there),
// and search each file with the k-th score of the best rows found so far as
// the floor (search_qbm3_prepared). Files are best visited in descending
// order of their bounds; a file whose bound lies below the floor holds no row
// of the merged top k and need not be searched at all.
//
// Thread-safety: reads the view and its bytes only; any number of searches
// may share one view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/candidate.h"
#include "sparse/qbm3.h"

namespace quivra::sparse {

// At most k (id, score) rows, score descending, equal scores by ascending id
// (NaN scores after all others). k = 0 returns the empty set without
// tokenizing; so does a query none of whose tokens are in the dictionary.
// A document id of 2^64 - 1 is never returned by the many-term path (it marks
// exhausted cursors).
// REQUIRES: the bytes of `view` outlive the call; the dictionary is in the
// order encode_qbm3 writes (otherwise terms may not be found).
core::CandidateSet search_qbm3(const Qbm3View& view, std::string_view query, uint64_t k);

// The query's distinct tokens in query order.
std::vector<std::string> qbm3_query_terms(std::string_view query);

namespace detail {
struct Qbm3PreparedTerms;
struct Qbm3FoundTerm;
}

// One query token as read from a file: its postings header and the bounds of
// its blocks (what preparing a query reads from the file for it), made once
// and usable by any number of queries on the same view. Null when the file
// has no readable postings for the token.
using Qbm3FoundTermPtr = std::shared_ptr<const detail::Qbm3FoundTerm>;

// Aids for searching one file many times, built once per file in time
// linear in its dictionary: a hash index of the dictionary (only for a
// dictionary in strictly ascending byte order, where it finds exactly what
// the binary search finds) and the tf factors of small tfs. Immutable; any
// number of threads may use one.
class Qbm3SearchAids {
 public:
  // REQUIRES: the bytes of `view` outlive the aids; `view` has its
  // dictionary parsed (no `index`: such a view finds its terms through that).
  static std::shared_ptr<const Qbm3SearchAids> build(const Qbm3View& view);

  // The dictionary index of `token`, as the binary search would find it;
  // none when it is not there.
  std::optional<size_t> find(const Qbm3View& view, std::string_view token) const;

  // Starts loading what find(view, token) reads first, so that the lookups
  // of several files overlap instead of waiting one after another.
  void prefetch(std::string_view token) const;

  static constexpr uint32_t kFactors = 64;
  // qbm3_tf_score(tf, avg_doc_len) for tf < kFactors.
  const std::array<float, kFactors>& tf_factors() const { return tf_factors_; }

 private:
  // By hash: the hash's top 32 bits | (dictionary index + 1); 0 empty. Empty
  // when the dictionary is not sorted.
  static constexpr uint64_t kHashBits = ~uint64_t{0} << 32;
  std::vector<uint64_t> slots_;
  uint64_t mask_ = 0;
  std::array<float, kFactors> tf_factors_{};
};

// A query looked up in one file: its terms and their readable blocks.
// Valid while the view and its bytes live. Immutable: any number of threads
// may search with one.
class Qbm3PreparedQuery {
 public:
  Qbm3PreparedQuery();
  ~Qbm3PreparedQuery();
  Qbm3PreparedQuery(Qbm3PreparedQuery&&) noexcept;
  Qbm3PreparedQuery& operator=(Qbm3PreparedQuery&&) noexcept;

  // No term of the query has postings in the file: nothing matches.
  bool empty() const;
  // At least the score of every document of the file (the sum of the terms'
  // largest block maxima times idf, clamped at 0, with rounding slack);
  // +infinity when a block's max_score is NaN; minus infinity when empty().
  float score_bound() const;
  // The readable blocks of its terms together: about the work of searching
  // the file without a floor.
  uint64_t blocks() const;
  // Why the list of one of its terms (the first found damaged, in query
  // order) is not as the writer made it (check_qbm3_list's text); empty when
  // every term's list is. A search of a damaged query may lack postings.
  std::string_view damage() const;

 private:
  friend Qbm3PreparedQuery prepare_qbm3_found(std::vector<Qbm3FoundTermPtr> found);
  friend core::CandidateSet search_qbm3_prepared(const Qbm3View& view, const Qbm3PreparedQuery& query, uint64_t k,
                                                 float floor, const core::IdSet* excluded);
  std::unique_ptr<const detail::Qbm3PreparedTerms> terms_;
};

// `terms` as qbm3_query_terms gives them (distinct); `aids` built for the same
// view, or null. REQUIRES: as search_qbm3.
Qbm3PreparedQuery prepare_qbm3_query(const Qbm3View& view, const std::vector<std::string>& terms,
                                     const Qbm3SearchAids* aids = nullptr);

// The two halves of prepare_qbm3_query, for callers that keep what a file
// holds for a token across queries: find_qbm3_term reads one token (`aids`
// as above), prepare_qbm3_found prepares the query from what was found for
// its tokens, in query order (nulls are tokens the file lacks). The result
// is the one prepare_qbm3_query gives; it is valid while the bytes of the
// view the terms were found in live, or those of any view of the same file.
// A view with a dictionary index takes a token's record from the index when
// it keeps one, and leaves it there otherwise.
Qbm3FoundTermPtr find_qbm3_term(const Qbm3View& view, std::string_view token, const Qbm3SearchAids* aids = nullptr);
Qbm3PreparedQuery prepare_qbm3_found(std::vector<Qbm3FoundTermPtr> found);
// About the memory a found term takes (0 for null).
uint64_t qbm3_found_term_bytes(const Qbm3FoundTermPtr& found);

// The search of search_qbm3 for a prepared query, leaving out the documents
// in `excluded` (which then never raise the k-th score) and every document
// whose score lies below `floor`. At most k rows in ranking order; every row
// is a document of the file with its exact score, and the rows that score at
// or above `floor` are exactly the file's best k (outside `excluded`) that
// do. So the k best of several files are the k best of their answers, each
// searched with a floor at or below the final k-th score (minus infinity
// searches exhaustively, as search_qbm3 does). REQUIRES: `query` was
// prepared against `view`.
core::CandidateSet search_qbm3_prepared(const Qbm3View& view, const Qbm3PreparedQuery& query, uint64_t k,
                                        float floor, const core::IdSet* excluded);

}  // namespace quivra::sparse
