/*
 * Rescales candidate scores by metadata boost and time decay, or replaces them by dot products of
 * the query vector with corpus or segment embeddings. Both paths write scores in place by row
 * position and then re-sort. Dense re-scoring first sorts each row into one of three groups: held
 * with an embedding at least query-length (scored in one batch), held with a shorter one (scored
 * alone), or not held (left for segment vectors).
 */
#include "search/rescore.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/typed_compare.h"
#include "core/unicode.h"
#include "simd/dot_rows.h"
#include "simd/kernel_table.h"

namespace quivra::search {

namespace {

// Age therefore comes out in days, so half_life is compared in days too.
constexpr float kMillisPerDay = 86400000.0f;

using BoostEntries = std::vector<std::pair<std::string_view, float>>;

float boost_factor(const runtime::MetadataMap& metadata, const BoostEntries& boosts) {
  float b = 1.0f;
  for (const auto& [field, factor] : boosts) {
    const auto it = metadata.find(field);
    // A key whose value is only white space counts as absent; e.g. factors 2 and 1.5 on two filled
    // fields give b = 3.
    if (it != metadata.end() && !core::trim_white_space(it->second).empty()) b *= factor;
  }
  return b;
}

float decay_factor(const runtime::MetadataMap& metadata, const core::DecaySpec& decay, core::ColumnType type,
                   int64_t now_ms) {
  const auto it = metadata.find(decay.field);
  if (it == metadata.end()) return 1.0f;
  const std::optional<int64_t> t = core::stored_time_ms(type, it->second);
  if (!t) return 1.0f;
  int64_t age_ms = 0;
  // On overflow the age saturates: a far-past time gives INT64_MAX, a far-future one INT64_MIN,
  // which the age check below turns into factor 1.
  if (__builtin_sub_overflow(now_ms, *t, &age_ms)) {
    age_ms = now_ms > *t ? INT64_MAX : INT64_MIN;
  }
  const float age = static_cast<float>(age_ms) / kMillisPerDay;
  const float h = decay.half_life;
  // The negated comparisons also send a NaN half-life to factor 1; e.g. an age of 14 days with
  // half-life 7 gives 2^-2 = 0.25.
  if (!(age > 0.0f) || !(h > 0.0f)) return 1.0f;
  return std::exp2f(-age / h);
}

// The end of every dense re-scoring: the list sorted, then cut to tier 3.
void sort_and_cut(core::CandidateSet& results, const runtime::TierBudget& budget) {
  core::candidate_set_sort_by_score(results, true);
  // A tier3 of 0 empties the list; a list no longer than tier3 is only sorted.
  if (results.size() > budget.tier3) {
    results.ids.resize(budget.tier3);
    results.scores.resize(budget.tier3);
  }
}

}  // namespace

void apply_boost_decay(core::CandidateSet& candidates, const DocumentMap& documents, const core::BoostMap& boosts,
                       const std::optional<core::DecaySpec>& decay, int64_t now_ms, core::QueryTrace* trace,
                       core::ColumnType decay_type) {
  if (candidates.empty() || (boosts.empty() && !decay)) return;

  // The entries view the keys of `boosts`, which outlives this local list.
  BoostEntries sorted_boosts;
  sorted_boosts.reserve(boosts.size());
  for (const auto& [field, factor] : boosts) sorted_boosts.emplace_back(field, factor);
  std::sort(sorted_boosts.begin(), sorted_boosts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<core::ScoreBreakdown> breakdown;
  breakdown.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t id = candidates.ids[i];
    const float base = candidates.scores[i];
    float b = 1.0f;
    float d = 1.0f;
    const auto doc = documents.find(id);
    if (doc != documents.end()) {
      b = boost_factor(doc->second.metadata, sorted_boosts);
      if (decay) d = decay_factor(doc->second.metadata, *decay, decay_type, now_ms);
    }
    const float final_score = (base * b) * d;
    candidates.scores[i] = final_score;
    breakdown.push_back({id, base, b, d, final_score});
  }
  core::candidate_set_sort_by_score(candidates, true);
  if (trace != nullptr) core::trace_set_score_breakdown(*trace, std::move(breakdown));
}

void dense_rescore(core::SearchRequest& request, const runtime::TierBudget& budget, const runtime::TableCorpus* corpus,
                   const SegmentVectorSource& segments, bool scores_current) {
  // These early returns come before scores_current is read, so in these cases even current scores
  // are neither sorted nor cut.
  if (!request.query_vector || request.query_vector->empty() || request.results.empty()) return;
  const std::span<const float> query = *request.query_vector;
  core::CandidateSet& results = request.results;
  if (scores_current) {
    sort_and_cut(results, budget);
    return;
  }

  // Rows whose document the corpus does not hold (all of them for a table
  // searched over its segment files, the bulk-loaded ones of a segment-only
  // table that later adds put partly in memory).
  std::vector<size_t> elsewhere;
  // Embeddings at least as long as the query are scored many rows at a time
  // (the same bits as dot_f32 row by row); shorter ones one by one.
  std::vector<const float*> full_rows;
  std::vector<size_t> full_at;
  // The rows' documents are looked up, and their records and embeddings
  // asked for, all before any is read: the loads of the rows overlap instead
  // of each lookup waiting on the one before.
  std::vector<const runtime::CorpusDocument*> docs(results.size(), nullptr);
  if (corpus != nullptr) {
    for (size_t i = 0; i < results.size(); ++i) {
      docs[i] = corpus->documents.find(results.ids[i]);
      // Only the embedding member itself is prefetched here; the vector data it refers to is
      // prefetched in the next loop.
      if (docs[i] != nullptr) __builtin_prefetch(&docs[i]->embedding);
    }
    for (const runtime::CorpusDocument* doc : docs) {
      if (doc == nullptr || !doc->embedding) continue;
      const char* row = reinterpret_cast<const char*>(doc->embedding->data());
      // At most eight 64-byte lines (512 bytes) per row; e.g. a 96-float embedding is 384 bytes,
      // which rounds up to six lines.
      const size_t lines = std::min<size_t>(8, (doc->embedding->size() * sizeof(float) + 63) / 64);
      for (size_t l = 0; l < lines; ++l) __builtin_prefetch(row + 64 * l);
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const runtime::CorpusDocument* doc = docs[i];
    if (doc == nullptr) {
      elsewhere.push_back(i);
    } else if (doc->embedding && doc->embedding->size() >= query.size()) {
      full_rows.push_back(doc->embedding->data());
      full_at.push_back(i);
    } else if (doc->embedding) {
      results.scores[i] = simd::dot_f32(query, *doc->embedding);
    }
  }
  std::vector<float> full_scores(full_rows.size());
  // When the batched kernel reports an error, each full row is scored singly over its first
  // query-length floats.
  if (simd::dot_f32_rows(query, full_rows, query.size(), full_scores).is_error()) {
    for (size_t k = 0; k < full_rows.size(); ++k) {
      full_scores[k] = simd::dot_f32(query, std::span<const float>(full_rows[k], query.size()));
    }
  }
  for (size_t k = 0; k < full_at.size(); ++k) results.scores[full_at[k]] = full_scores[k];

  // Both functions must be set, since calling an empty std::function throws.
  if (!elsewhere.empty() && segments.has_quantized_vectors && segments.load_vectors) {
    const core::Result<bool> has = segments.has_quantized_vectors();
    // An error or a false answer leaves the scores of the rows not held by the corpus as they
    // were.
    if (has.is_ok() && has.value()) {
      std::vector<uint64_t> ids;
      ids.reserve(elsewhere.size());
      for (size_t i : elsewhere) ids.push_back(results.ids[i]);
      const core::Result<SegmentVectorMap> vectors = segments.load_vectors(ids);
      if (vectors.is_ok()) {
        for (size_t i : elsewhere) {
          const auto it = vectors.value().find(results.ids[i]);
          if (it != vectors.value().end()) results.scores[i] = simd::dot_f32(query, it->second);
        }
      }
    }
  }

  sort_and_cut(results, budget);
}

}  // namespace quivra::search
