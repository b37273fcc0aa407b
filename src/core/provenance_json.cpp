#include "core/provenance_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/json_fields.h"
#include "core/json_record.h"

namespace quivra::core {

namespace {


// The member `key` holding one object per item; `write_members(item)` writes
// the members of each.
template <typename T, typename WriteMembers>
void write_object_list(JsonWriter& w, std::string_view key, std::span<const T> items,
                       WriteMembers&& write_members) {
  w.key(key);
  w.begin_array();
  for (const T& item : items) {
    w.begin_object();
    write_members(item);
    w.end_object();
  }
  w.end_array();
}

// ---- value tree --------------------------------------------------------------

JsonValue f32_to_value(float v) { return std::isfinite(v) ? JsonValue::make_f32(v) : JsonValue::make_null(); }
JsonValue f64_to_value(double v) { return std::isfinite(v) ? JsonValue::make_f64(v) : JsonValue::make_null(); }

// An object holding `members` in byte order of their keys.
JsonValue sorted_object(std::vector<std::pair<std::string_view, JsonValue>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonValue object = JsonValue::make_object();
  for (auto& [key, value] : members) object.add_member(std::string(key), std::move(value));
  return object;
}

JsonValue scored_docs_to_value(std::span<const ScoredDoc> docs) {
  JsonValue list = JsonValue::make_array();
  for (const ScoredDoc& d : docs) {
    list.push_back(sorted_object({{"id", JsonValue::make_u64(d.id)}, {"score", f32_to_value(d.score)}}));
  }
  return list;
}

JsonValue tier_to_value(const TierTrace& tier) {
  JsonValue drops = JsonValue::make_array();
  for (const DropRecord& d : tier.drops) {
    drops.push_back(sorted_object({{"id", JsonValue::make_u64(d.id)},
                                   {"stage", JsonValue::make_string(std::string(drop_stage_name(d.stage)))},
                                   {"reason", JsonValue::make_string(d.reason)}}));
  }
  return sorted_object({{"bm25_candidates", scored_docs_to_value(tier.bm25_candidates)},
                        {"hnsw_candidates", scored_docs_to_value(tier.hnsw_candidates)},
                        {"rrf_merged", scored_docs_to_value(tier.rrf_merged)},
                        {"drops", std::move(drops)},
                        {"latency_us", JsonValue::make_u64(tier.latency_us)}});
}

// ---- reading -----------------------------------------------------------------

Result<uint64_t> read_u64(const JsonValue& v) { return json_unsigned(v, UINT64_MAX, "u64"); }

// A JSON array, each element read by `read`.
template <typename T, typename Read>
Result<std::vector<T>> read_list(const JsonValue& v, Read&& read) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.elements().size());
  for (const JsonValue& e : v.elements()) {
    ASSIGN_OR_RETURN(T item, read(e));
    out.push_back(std::move(item));
  }
  return out;
}

// A two-element array [first, second].
template <typename A, typename B, typename ReadA, typename ReadB>
Result<std::pair<A, B>> read_pair(const JsonValue& v, ReadA&& read_a, ReadB&& read_b) {
  if (!v.is_array()) return json_invalid_type(v, "a tuple of size 2");
  const auto& e = v.elements();
  if (e.size() < 2) {
    return json_error_at("invalid length " + std::to_string(e.size()) + ", expected a tuple of size 2", v.end());
  }
  if (e.size() > 2) return json_error_at("trailing characters", e[2].start());
  ASSIGN_OR_RETURN(A a, read_a(e[0]));
  ASSIGN_OR_RETURN(B b, read_b(e[1]));
  return std::pair<A, B>(std::move(a), std::move(b));
}

Result<ScoredDoc> read_scored_doc(const JsonValue& v) {
  ScoredDoc doc;
  static const RecordShape shape{"ScoredDoc", {"id", "score"}, 2};
  RETURN_IF_ERROR(decode_record(v, shape, [&](size_t i, const JsonValue& f) -> Status {
    if (i == 0) {
      ASSIGN_OR_RETURN(doc.id, read_u64(f));
    } else {
      ASSIGN_OR_RETURN(doc.score, json_f32(f));
    }
    return OkStatus();
  }));
  return doc;
}

Result<std::vector<ScoredDoc>> read_scored_docs(const JsonValue& v) {
  return read_list<ScoredDoc>(v, read_scored_doc);
}

Result<DropRecord> read_drop_record(const JsonValue& v) {
  DropRecord drop;
  static const RecordShape shape{"DropRecord", {"id", "stage", "reason"}, 3};
  RETURN_IF_ERROR(decode_record(v, shape, [&](size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0: {
        ASSIGN_OR_RETURN(drop.id, read_u64(f));
        break;
      }
      case 1: {
        ASSIGN_OR_RETURN(size_t stage, json_unit_variant(f, {"metadata_filter", "tier1_budget_cut", "tier2_budget_cut",
                                                                      "crag_filter", "tier3_budget_cut"}));
        drop.stage = static_cast<DropStage>(stage);
        break;
      }
      default: {
        ASSIGN_OR_RETURN(drop.reason, json_string(f));
        break;
      }
    }
    return OkStatus();
  }));
  return drop;
}

Result<TierTrace> read_tier(const JsonValue& v) {
  TierTrace tier;
  static const RecordShape shape{
      "TierTrace", {"bm25_candidates", "hnsw_candidates", "rrf_merged", "drops", "latency_us"}, 5};
  std::vector<ScoredDoc>* const lists[] = {&tier.bm25_candidates, &tier.hnsw_candidates, &tier.rrf_merged};
  RETURN_IF_ERROR(decode_record(v, shape, [&](size_t i, const JsonValue& f) -> Status {
    if (i < 3) {
      ASSIGN_OR_RETURN(*lists[i], read_scored_docs(f));
    } else if (i == 3) {
      ASSIGN_OR_RETURN(tier.drops, read_list<DropRecord>(f, read_drop_record));
    } else {
      ASSIGN_OR_RETURN(tier.latency_us, read_u64(f));
    }
    return OkStatus();
  }));
  return tier;
}

Result<ScoreBreakdown> read_breakdown(const JsonValue& v) {
  ScoreBreakdown b;
  static const RecordShape shape{"ScoreBreakdown", {"id", "base", "boost", "decay", "final_score"}, 5};
  RETURN_IF_ERROR(decode_record(v, shape, [&](size_t i, const JsonValue& f) -> Status {
    if (i == 0) {
      ASSIGN_OR_RETURN(b.id, read_u64(f));
      return OkStatus();
    }
    float* const targets[] = {&b.base, &b.boost, &b.decay, &b.final_score};
    ASSIGN_OR_RETURN(*targets[i - 1], json_f32(f));
    return OkStatus();
  }));
  return b;
}

Result<std::pair<std::string, FacetValueCounts>> read_facet(const JsonValue& v) {
  return read_pair<std::string, FacetValueCounts>(v, json_string, [](const JsonValue& counts) {
    return read_list<std::pair<std::string, uint64_t>>(counts, [](const JsonValue& pair) {
      return read_pair<std::string, uint64_t>(pair, json_string, read_u64);
    });
  });
}

}  // namespace

void write_json_field_scored_doc_list(JsonWriter& w, std::string_view key, std::span<const ScoredDoc> docs) {
  write_object_list(w, key, docs, [&w](const ScoredDoc& d) {
    write_json_field_u64(w, "id", d.id);
    write_json_field_f32(w, "score", d.score);
  });
}

void write_json_field_drop_stage(JsonWriter& w, std::string_view key, DropStage stage) {
  write_json_field_string(w, key, drop_stage_name(stage));
}

void write_json_field_drop_record_list(JsonWriter& w, std::string_view key,
                                       std::span<const DropRecord> drops) {
  write_object_list(w, key, drops, [&w](const DropRecord& d) {
    write_json_field_u64(w, "id", d.id);
    write_json_field_drop_stage(w, "stage", d.stage);
    write_json_field_string(w, "reason", d.reason);
  });
}

void write_json_field_score_breakdown_list(JsonWriter& w, std::string_view key,
                                           std::span<const ScoreBreakdown> breakdown) {
  write_object_list(w, key, breakdown, [&w](const ScoreBreakdown& b) {
    write_json_field_u64(w, "id", b.id);
    write_json_field_f32(w, "base", b.base);
    write_json_field_f32(w, "boost", b.boost);
    write_json_field_f32(w, "decay", b.decay);
    write_json_field_f32(w, "final_score", b.final_score);
  });
}

void write_json_field_tier_trace(JsonWriter& w, std::string_view key, const TierTrace& tier) {
  w.key(key);
  w.begin_object();
  write_json_field_scored_doc_list(w, "bm25_candidates", tier.bm25_candidates);
  write_json_field_scored_doc_list(w, "hnsw_candidates", tier.hnsw_candidates);
  write_json_field_scored_doc_list(w, "rrf_merged", tier.rrf_merged);
  write_json_field_drop_record_list(w, "drops", tier.drops);
  write_json_field_u64(w, "latency_us", tier.latency_us);
  w.end_object();
}

void write_json_field_facet_counts(JsonWriter& w, std::string_view key,
                                   std::span<const std::pair<std::string, FacetValueCounts>> facets) {
  w.key(key);
  w.begin_array();
  for (const auto& [field, counts] : facets) {
    w.begin_array();
    w.string_value(field);
    w.begin_array();
    for (const auto& [value, count] : counts) {
      w.begin_array();
      w.string_value(value);
      w.u64_value(count);
      w.end_array();
    }
    w.end_array();
    w.end_array();
  }
  w.end_array();
}

void write_provenance_record(JsonWriter& w, const ProvenanceRecord& record) {
  w.begin_object();
  write_json_field_string(w, "query", record.query);
  write_json_field_optional_string(w, "strategy", record.strategy);
  write_json_field_tier_trace(w, "tier1", record.tier1);
  write_json_field_tier_trace(w, "tier2", record.tier2);
  write_json_field_tier_trace(w, "tier3", record.tier3);
  write_json_field_u64_list(w, "final_ids", record.final_ids);
  write_json_field_f64(w, "total_latency_ms", record.total_latency_ms);
  write_json_field_facet_counts(w, "facets", record.facets);
  write_json_field_score_breakdown_list(w, "score_breakdown", record.score_breakdown);
  w.end_object();
}

std::string write_json_provenance_record(const ProvenanceRecord& record) {
  JsonWriter w(JsonStyle::Compact);
  write_provenance_record(w, record);
  return w.take();
}

std::string write_pretty_json_provenance_record(const ProvenanceRecord& record) {
  JsonWriter w(JsonStyle::Pretty);
  write_provenance_record(w, record);
  return w.take();
}

JsonValue provenance_record_to_value(const ProvenanceRecord& record) {
  JsonValue final_ids = JsonValue::make_array();
  for (uint64_t id : record.final_ids) final_ids.push_back(JsonValue::make_u64(id));

  JsonValue facets = JsonValue::make_array();
  for (const auto& [field, counts] : record.facets) {
    JsonValue pairs = JsonValue::make_array();
    for (const auto& [value, count] : counts) {
      pairs.push_back(JsonValue::make_array({JsonValue::make_string(value), JsonValue::make_u64(count)}));
    }
    facets.push_back(JsonValue::make_array({JsonValue::make_string(field), std::move(pairs)}));
  }

  JsonValue breakdown = JsonValue::make_array();
  for (const ScoreBreakdown& b : record.score_breakdown) {
    breakdown.push_back(sorted_object({{"id", JsonValue::make_u64(b.id)},
                                       {"base", f32_to_value(b.base)},
                                       {"boost", f32_to_value(b.boost)},
                                       {"decay", f32_to_value(b.decay)},
                                       {"final_score", f32_to_value(b.final_score)}}));
  }

  return sorted_object({{"query", JsonValue::make_string(record.query)},
                        {"strategy", record.strategy ? JsonValue::make_string(*record.strategy) : JsonValue()},
                        {"tier1", tier_to_value(record.tier1)},
                        {"tier2", tier_to_value(record.tier2)},
                        {"tier3", tier_to_value(record.tier3)},
                        {"final_ids", std::move(final_ids)},
                        {"total_latency_ms", f64_to_value(record.total_latency_ms)},
                        {"facets", std::move(facets)},
                        {"score_breakdown", std::move(breakdown)}});
}

Result<ProvenanceRecord> parse_provenance_record_json(std::string_view line) {
  ASSIGN_OR_RETURN(JsonValue root, parse_record_text(line));
  ProvenanceRecord record;
  static const RecordShape shape{"ProvenanceRecord",
                                 {"query", "strategy", "tier1", "tier2", "tier3", "final_ids",
                                  "total_latency_ms", "facets", "score_breakdown"},
                                 7,
                                 {1}};
  RETURN_IF_ERROR(decode_record(root, shape, [&](size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0: {
        ASSIGN_OR_RETURN(record.query, json_string(f));
        break;
      }
      case 1: {
        if (f.is_null()) {
          record.strategy.reset();
        } else {
          ASSIGN_OR_RETURN(record.strategy, json_string(f));
        }
        break;
      }
      case 2:
      case 3:
      case 4: {
        TierTrace* const tiers[] = {&record.tier1, &record.tier2, &record.tier3};
        ASSIGN_OR_RETURN(*tiers[i - 2], read_tier(f));
        break;
      }
      case 5: {
        ASSIGN_OR_RETURN(record.final_ids, read_list<uint64_t>(f, read_u64));
        break;
      }
      case 6: {
        ASSIGN_OR_RETURN(record.total_latency_ms, json_f64(f));
        break;
      }
      case 7: {
        ASSIGN_OR_RETURN(record.facets, (read_list<std::pair<std::string, FacetValueCounts>>(f, read_facet)));
        break;
      }
      default: {
        ASSIGN_OR_RETURN(record.score_breakdown, read_list<ScoreBreakdown>(f, read_breakdown));
        break;
      }
    }
    return OkStatus();
  }));
  return record;
}

}  // namespace quivra::core
