/*
 * Declares the JSON layout of ProvenanceRecord and its nested records once, as tables of key,
 * member and codec. The compact writer, the pretty writer, the value-tree builder and the line
 * parser all run through the same top table. Changing a field entry therefore changes every form
 * together, reading included.
 */
#include "core/provenance_json.h"

#include "core/json_record.h"

namespace quivra::core {

namespace {

namespace codec = json_codec;

using DropStageCodec = codec::Enum<DropStage, kDropStageNames>;
using FacetsCodec = codec::List<codec::Pair<codec::String, codec::List<codec::Pair<codec::String, codec::U64>>>>;

// Each record is nested into later ones by its address as a template argument. That is why
// kScoredDoc, kDropRecord, kTierTrace and kScoreBreakdown are defined above the records that use
// them.
const JsonRecord<ScoredDoc> kScoredDoc{"ScoredDoc",
                                       {
                                           json_field<&ScoredDoc::id, codec::U64>("id"),
                                           json_field<&ScoredDoc::score, codec::F32>("score"),
                                       }};

// The stage is written and read by name through kDropStageNames, the table drop_stage_name also
// uses, so a stage's entry there is its JSON text.
const JsonRecord<DropRecord> kDropRecord{"DropRecord",
                                         {
                                             json_field<&DropRecord::id, codec::U64>("id"),
                                             json_field<&DropRecord::stage, DropStageCodec>("stage"),
                                             json_field<&DropRecord::reason, codec::String>("reason"),
                                         }};

using ScoredDocs = codec::List<codec::Nested<kScoredDoc>>;

// The three candidate lists share one codec. The order of entries here fixes both the key order
// written and the element order of the array form.
const JsonRecord<TierTrace> kTierTrace{
    "TierTrace",
    {
        json_field<&TierTrace::bm25_candidates, ScoredDocs>("bm25_candidates"),
        json_field<&TierTrace::hnsw_candidates, ScoredDocs>("hnsw_candidates"),
        json_field<&TierTrace::rrf_merged, ScoredDocs>("rrf_merged"),
        json_field<&TierTrace::drops, codec::List<codec::Nested<kDropRecord>>>("drops"),
        json_field<&TierTrace::latency_us, codec::U64>("latency_us"),
    }};

// All four scores use the f32 codec, so each is written as the shortest digits of its float value.
const JsonRecord<ScoreBreakdown> kScoreBreakdown{
    "ScoreBreakdown",
    {
        json_field<&ScoreBreakdown::id, codec::U64>("id"),
        json_field<&ScoreBreakdown::base, codec::F32>("base"),
        json_field<&ScoreBreakdown::boost, codec::F32>("boost"),
        json_field<&ScoreBreakdown::decay, codec::F32>("decay"),
        json_field<&ScoreBreakdown::final_score, codec::F32>("final_score"),
    }};

// strategy may be left out of the object form (or be null); facets and
// score_breakdown of both forms.
const JsonRecord<ProvenanceRecord> kProvenanceRecord{
    "ProvenanceRecord",
    {
        json_field<&ProvenanceRecord::query, codec::String>("query"),
        json_field<&ProvenanceRecord::strategy, codec::Optional<codec::String>>("strategy",
                                                                              JsonFieldUse::ObjectOptional),
        json_field<&ProvenanceRecord::tier1, codec::Nested<kTierTrace>>("tier1"),
        json_field<&ProvenanceRecord::tier2, codec::Nested<kTierTrace>>("tier2"),
        json_field<&ProvenanceRecord::tier3, codec::Nested<kTierTrace>>("tier3"),
        json_field<&ProvenanceRecord::final_ids, codec::List<codec::U64>>("final_ids"),
        json_field<&ProvenanceRecord::total_latency_ms, codec::F64>("total_latency_ms"),
        json_field<&ProvenanceRecord::facets, FacetsCodec>("facets", JsonFieldUse::Optional),
        json_field<&ProvenanceRecord::score_breakdown, codec::List<codec::Nested<kScoreBreakdown>>>(
            "score_breakdown", JsonFieldUse::Optional),
    }};

}  // namespace

// The compact and pretty forms differ only in JsonStyle; both write the same members in the same
// order.
std::string write_json_provenance_record(const ProvenanceRecord& record) {
  return json_record_text(kProvenanceRecord, record, JsonStyle::Compact);
}

std::string write_pretty_json_provenance_record(const ProvenanceRecord& record) {
  return json_record_text(kProvenanceRecord, record, JsonStyle::Pretty);
}

// Builds the tree from the same table, without going through text.
JsonValue provenance_record_to_value(const ProvenanceRecord& record) {
  return json_record_value(kProvenanceRecord, record);
}

// The whole line is parsed against kProvenanceRecord, and a failure comes back as the Result's
// error.
Result<ProvenanceRecord> parse_provenance_record_json(std::string_view line) {
  return parse_json_record(kProvenanceRecord, line);
}

}  // namespace quivra::core
