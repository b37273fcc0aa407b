/*
 * Builds the tier-1 candidate list from up to four sources over a table's corpus: sparse, dense,
 * metadata equality and tag presence. Each source is asked for k rows and appended in that order
 * by fill until k rows are held, so a later source only gets the room the earlier ones left. Dense
 * rows can also come from outside the corpus through the stored-rows callback and are merged with
 * the corpus's own by merge_dense_rows. The two metadata sources share one ascending-id walk over
 * a metadata column's codes. Two query helpers sit beside it: a feature-hashed embedding and a
 * pseudo-relevance-feedback expansion over BM25 hits.
 */
#include "runtime/tier1_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "sparse/bm25.h"
#include "sparse/learned.h"
#include "sparse/tokenizer.h"
#include "runtime/dense_routing.h"
#include "runtime/query_words.h"
#include "runtime/siphash.h"
#include "vector/dense_order.h"
#include "vector/neighbour_graph.h"

namespace quivra::runtime {
namespace {

// Appends the rows of `source`, in order, while `out` holds fewer than k.
void fill(core::CandidateSet& out, const core::CandidateSet& source, size_t k) {
  // Only rows that have both an id and a score are counted, so a set whose columns differ in
  // length is never read past its shorter column.
  const size_t n = std::min(source.ids.size(), source.scores.size());
  for (size_t i = 0; i < n && out.size() < k; ++i) {
    core::candidate_set_push(out, source.ids[i], source.scores[i]);
  }
}

// The walk shared by the metadata and tag matches over the column of `key`:
// ascending id, stopping once k rows are held; match(code) says whether a
// row's code matches.
template <typename Match>
core::CandidateSet match_documents(const TableCorpus& corpus, std::string_view key, size_t k, Match&& match) {
  core::CandidateSet out = core::candidate_set_with_capacity(k);
  const MetadataColumn* column = corpus.documents.metadata_columns().column(key);
  // A missing column means no document has the key, and a k of 0 needs no walk, so both give the
  // empty set with its capacity.
  if (column == nullptr || k == 0) return out;
  corpus.documents.visit_slots([&](uint64_t id, size_t slot) {
    if (match(column->code_at(slot))) core::candidate_set_push(out, id, 1.0f);
    // Returning false ends visit_slots, so the walk stops once k matches are held instead of
    // visiting every document.
    return out.size() < k;
  });
  return out;
}

// Only these exact strings count as learned methods; any other string falls back to BM25 in
// sparse_source, and seismic is then left as it was.
bool is_learned_method(std::string_view method, bool& seismic) {
  if (method == "seismic") {
    seismic = true;
    return true;
  }
  if (method == "splade") {
    seismic = false;
    return true;
  }
  return false;
}

core::CandidateSet sparse_source(const TableCorpus& corpus, const core::SearchRequest& request,
                                 size_t k) {
  bool seismic = false;
  // All three conditions must hold, because an empty sparse query or an index without documents
  // would answer nothing; BM25 over the text query answers instead.
  if (is_learned_method(request.method, seismic) && request.sparse_query.has_value() &&
      !request.sparse_query->empty() && corpus.learned_sparse.doc_count != 0) {
    return sparse::learned_sparse_search(corpus.learned_sparse, *request.sparse_query, k, seismic);
  }
  const core::Bm25Params params = request.bm25_params.value_or(core::Bm25Params{});
  return sparse::bm25_search(corpus.bm25, request.query, k, params.k1, params.b);
}

// Two dense lists, each best first, merged in the dense score order (the
// first list's rows first among equal scores), each id once, first k.
core::CandidateSet merge_dense_rows(core::CandidateSet first, const core::CandidateSet& second, size_t k) {
  struct Row {
    uint64_t id;
    float score;
    // seq is the row's position in the concatenation, so first-list rows carry smaller numbers and
    // win ties in the sort below.
    size_t seq;
  };
  std::vector<Row> rows;
  const size_t a = std::min(first.ids.size(), first.scores.size());
  const size_t b = std::min(second.ids.size(), second.scores.size());
  rows.reserve(a + b);
  for (size_t i = 0; i < a; ++i) rows.push_back(Row{first.ids[i], first.scores[i], rows.size()});
  for (size_t i = 0; i < b; ++i) rows.push_back(Row{second.ids[i], second.scores[i], rows.size()});
  // Example: first holds (7, s) and second holds (7, s) and (9, s), all with the same score s; the
  // sort keeps first's 7 ahead, second's 7 is skipped as a repeat, and the output is 7, 9.
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    if (vector::dense_score_before(x.score, y.score)) return true;
    if (vector::dense_score_before(y.score, x.score)) return false;
    return x.seq < y.seq;
  });
  core::CandidateSet out = core::candidate_set_with_capacity(std::min(k, rows.size()));
  std::unordered_set<uint64_t> listed;
  for (const Row& r : rows) {
    if (out.size() == k) break;
    // The rows are already sorted, so the copy of an id that is kept is the one earliest in dense
    // order, and any later copies are skipped.
    if (listed.insert(r.id).second) core::candidate_set_push(out, r.id, r.score);
  }
  return out;
}

}  // namespace

void hybrid_search(const TableCorpus* corpus, core::SearchRequest& request, const TierBudget& budget,
                   const StoredDenseRows* stored, core::CandidateSet* dense_rows, const DeletedIds& deleted) {
  // Cleared first so that every early return leaves the caller an empty dense list and not a stale
  // one.
  if (dense_rows != nullptr) *dense_rows = core::CandidateSet{};
  // A request without a table name never reads a corpus, whatever pointer was passed.
  if (request.table.empty()) corpus = nullptr;
  const bool in_memory = corpus != nullptr && !corpus->documents.empty();
  // With no usable corpus only stored rows can answer; without them the results become empty and
  // the trace is not touched.
  if (!in_memory && (stored == nullptr || request.table.empty())) {
    request.results = core::CandidateSet{};
    return;
  }
  const size_t k = budget.tier1;
  core::CandidateSet out = core::candidate_set_with_capacity(k);
  // A corpus with no documents is treated as absent, so the sparse, metadata and tag sources below
  // are skipped and the dense source uses the stored rows alone.
  if (!in_memory) corpus = nullptr;

  if (request.sparse && corpus != nullptr) {
    const core::CandidateSet rows = sparse_source(*corpus, request, k);
    if (request.trace.has_value()) {
      // The trace gets every row the source answered, including those the fill drops because out
      // is already full.
      for (size_t i = 0; i < rows.size(); ++i) {
        core::trace_push_tier1_bm25(*request.trace, rows.ids[i], rows.scores[i]);
      }
    }
    fill(out, rows, k);
  }

  if (request.dense && request.query_vector.has_value() && !request.query_vector->empty()) {
    const std::span<const float> q = *request.query_vector;
    core::CandidateSet rows;
    if (corpus != nullptr) {
      // diskann takes precedence over ivf; with neither flag set, the corpus's own dense routing
      // picks the route.
      rows = request.diskann ? search_table_diskann(corpus, q, k, deleted)
             : request.ivf   ? search_table_dense(corpus, q, k, deleted)
                             : corpus_dense_search(*corpus, q, k, deleted);
    }
    // The stored callback is also asked for k rows and the merge keeps at most k, so the dense
    // list never exceeds k even when it draws from two places.
    if (stored != nullptr) rows = merge_dense_rows(std::move(rows), (*stored)(k), k);
    if (request.trace.has_value()) {
      for (size_t i = 0; i < rows.size(); ++i) {
        core::trace_push_tier1_dense(*request.trace, rows.ids[i], rows.scores[i]);
      }
    }
    fill(out, rows, k);
    // dense_rows receives the whole dense list, not only the part that fit into out.
    if (dense_rows != nullptr) *dense_rows = std::move(rows);
  }

  // Both metadata sources need the corpus's documents, so stored rows alone never produce them.
  if (corpus != nullptr && split_key_value_predicate(request.query).has_value()) {
    fill(out, search_metadata_token(corpus, request.query, k), k);
  }
  if (const std::optional<std::string_view> tag = find_tag_word(request.query); corpus != nullptr && tag) {
    fill(out, search_tag(corpus, *tag, k), k);
  }
  request.results = std::move(out);
}

std::optional<size_t> hybrid_search_walk_rows(const TableCorpus* corpus, const core::SearchRequest& request,
                                              const TierBudget& budget) {
  // A trace needs every source's rows recorded, and only running the search records them, so no
  // count is given then.
  if (request.table.empty() || corpus == nullptr || corpus->documents.empty() || request.trace.has_value()) {
    return std::nullopt;
  }
  // A sparse source could answer rows (telling would cost its search).
  if (request.sparse || !request.dense || !request.query_vector.has_value() || request.query_vector->empty()) {
    return std::nullopt;
  }
  if (split_key_value_predicate(request.query).has_value() || find_tag_word(request.query).has_value()) {
    return std::nullopt;
  }
  const vector::NeighbourGraph* graph = dense_route_walk_graph(*corpus, request.diskann);
  // The row count is only known in advance for a graph whose ids ascend; any other graph, or no
  // graph, gives no answer.
  if (graph == nullptr || !graph->ids_ascending) return std::nullopt;
  return vector::search_graph_row_count(*graph, request.query_vector->size(), budget.tier1);
}

core::CandidateSet search_metadata_token(const TableCorpus* corpus, std::string_view query, size_t k) {
  const std::optional<KeyValuePredicate> predicate = split_key_value_predicate(query);
  if (!predicate.has_value() || corpus == nullptr) return {};
  return corpus_search_metadata_equals(*corpus, predicate->key, predicate->value, k);
}

core::CandidateSet corpus_search_metadata_equals(const TableCorpus& corpus, std::string_view key,
                                                 std::string_view value, size_t k) {
  const MetadataColumn* column = corpus.documents.metadata_columns().column(key);
  // The value's code is looked up once, so the walk compares integers per document; a value that
  // was never stored has no code.
  const uint32_t wanted = column == nullptr ? MetadataColumn::kMissing : column->find(value);
  // No document can hold a value the column never coded, so the walk is skipped.
  if (wanted == MetadataColumn::kMissing) return core::candidate_set_with_capacity(k);
  return match_documents(corpus, key, k, [&](uint32_t code) { return code == wanted; });
}

core::CandidateSet search_tag(const TableCorpus* corpus, std::string_view tag, size_t k) {
  if (corpus == nullptr) return {};
  // Any coded value counts, so a document matches whenever it has the tag as a key, whatever its
  // value.
  return match_documents(*corpus, tag, k, [](uint32_t code) { return code != MetadataColumn::kMissing; });
}

std::vector<float> hash_embed_text(std::string_view text, size_t d) {
  if (d == 0) return {};
  std::vector<float> v(d, 0.0f);
  std::vector<std::string> tokens;
  sparse::tokenize_text_into(text, tokens);
  if (tokens.empty()) return v;
  // Worked example: three tokens give w = 1/sqrt(3) ≈ 0.577. If a repeated token and a third token
  // land on distinct positions, those positions hold 1.155 and 0.577, the norm is sqrt(1.333 +
  // 0.333) ≈ 1.291, and they become about 0.894 and 0.447.
  const float w = 1.0f / std::sqrt(static_cast<float>(tokens.size()));
  for (const std::string& token : tokens) {
    // A fresh hasher per token with a fixed key makes the position depend only on the token bytes,
    // so the same text embeds the same way in every process.
    SipHasher h(0, 0, 1, 3);
    h.write(token);
    h.write_u8(0xFF);
    v[h.finish() % d] += w;
  }
  float sum = -0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  // With at least one token every added weight is positive, so this guard only keeps out a
  // division by a near-zero norm.
  if (norm > 1e-8f) {
    for (float& x : v) x /= norm;
  }
  return v;
}

std::string expand_query_by_feedback(const TableCorpus* corpus, std::string_view query) {
  if (corpus == nullptr) return std::string(query);
  std::vector<std::string> words;
  sparse::tokenize_text_into(query, words);
  // Seeding with the query's words keeps feedback tokens that repeat the query out of the
  // expansion, while repeats inside the query itself stay in words.
  std::unordered_set<std::string> seen(words.begin(), words.end());  // membership only

  // Fixed k1 1.2 and b 0.75 are used here, whatever BM25 parameters the request carries.
  const core::CandidateSet hits = sparse::bm25_search(corpus->bm25, query, 3, 1.2f, 0.75f);
  std::vector<std::string> tokens;
  for (uint64_t id : hits.ids) {
    const CorpusDocument* doc = corpus->documents.find(id);
    if (doc == nullptr) continue;
    tokens.clear();
    sparse::tokenize_text_into(doc->text, tokens);
    for (std::string& token : tokens) {
      // Tokens of three bytes or fewer are skipped before the seen check, so they are neither
      // added nor marked as seen.
      if (token.size() <= 3 || seen.contains(token)) continue;
      seen.insert(token);
      words.push_back(std::move(token));
    }
  }

  std::string out;
  // The query is rebuilt from its tokens, so characters the tokenizer does not keep are lost; a
  // query without tokens and no new words gives an empty string.
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace quivra::runtime
