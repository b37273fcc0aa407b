/*
 * Checks the default field values of a newly built search request and how the query trace helpers
 * fill a provenance record. When tracing is enabled, each push or set call lands in the matching
 * tier of the record. When it is disabled, nothing is recorded and finishing yields no record.
 * Setter helpers replace earlier values instead of appending, drop stage names follow the enum
 * order, and the text weight map keeps first-insertion order while overwriting duplicate keys.
 */
#include "common/test_util.h"
#include "core/search_request.h"

namespace quivra::core {
namespace {

TEST(SearchRequest, Defaults) {
  SearchRequest r = new_search_request();
  EXPECT_EQ(r.method, "bm25");
  EXPECT_EQ(r.rrf_k, 60u);
  EXPECT_TRUE(r.sparse);
  EXPECT_TRUE(r.dense);
  EXPECT_FALSE(r.hyde || r.crag || r.graph_expand || r.diskann || r.ivf || r.distributed);
  EXPECT_EQ(r.expand_hops, 0u);
  EXPECT_FALSE(r.bm25_params.has_value());
  EXPECT_FALSE(r.trace.has_value());
  EXPECT_FALSE(r.query_vector || r.decay || r.sparse_query);
  EXPECT_TRUE(r.results.empty() && r.boosts.empty() && r.query.empty() && r.table.empty());
}

// Calls every trace helper once so the enabled and disabled tests exercise the same stages; id 7
// shows up as a BM25 candidate, the fused result and the final id.
void record_everything(QueryTrace& t) {
  trace_push_tier1_bm25(t, 7, 2.5f);
  trace_push_tier1_dense(t, 8, 0.9f);
  // The reason text mentions CRAG, yet the enabled test expects this drop under the tier-1
  // budget-cut stage, because this helper takes no stage argument.
  trace_push_tier1_drop(t, 9, "cut by crag, says the caller");
  trace_push_fused(t, 7, 0.5f);
  trace_push_tier2_drop(t, 3, DropStage::CragFilter, "removed by CRAG median relevance filter");
  trace_set_score_breakdown(t, {{7, 0.5f, 1.0f, 1.0f, 0.5f}});
  const std::vector<uint64_t> ids = {7};
  trace_set_final_ids(t, ids);
}

TEST(QueryTrace, EnabledRecordsEachStage) {
  QueryTrace t;
  t.enabled = true;
  t.record.query = "solar panel";
  record_everything(t);
  auto rec = trace_finish(std::move(t));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->tier1.bm25_candidates, (std::vector<ScoredDoc>{{7, 2.5f}}));
  EXPECT_EQ(rec->tier1.hnsw_candidates, (std::vector<ScoredDoc>{{8, 0.9f}}));
  ASSERT_EQ(rec->tier1.drops.size(), 1u);
  EXPECT_EQ(rec->tier1.drops[0].stage, DropStage::Tier1BudgetCut);  // whatever the reason says
  EXPECT_EQ(rec->tier2.rrf_merged, (std::vector<ScoredDoc>{{7, 0.5f}}));
  ASSERT_EQ(rec->tier2.drops.size(), 1u);
  EXPECT_EQ(drop_stage_name(rec->tier2.drops[0].stage), "crag_filter");
  EXPECT_EQ(rec->final_ids, (std::vector<uint64_t>{7}));
  EXPECT_EQ(rec->score_breakdown.size(), 1u);
  EXPECT_TRUE(rec->tier3.drops.empty());
}

TEST(QueryTrace, DisabledRecordsNothing) {
  QueryTrace t;
  record_everything(t);
  // Comparing with a default-constructed record shows that no helper call changed the record while
  // tracing is off.
  EXPECT_EQ(t.record, ProvenanceRecord());
  EXPECT_FALSE(trace_finish(std::move(t)).has_value());
}

TEST(QueryTrace, SettersReplace) {
  QueryTrace t;
  t.enabled = true;
  trace_set_final_ids(t, std::vector<uint64_t>{1, 2, 3});
  trace_set_final_ids(t, std::vector<uint64_t>{4});
  trace_set_score_breakdown(t, {{1, 1, 1, 1, 1}, {2, 1, 1, 1, 1}});
  trace_set_score_breakdown(t, {{5, 2, 1, 1, 2}});
  EXPECT_EQ(t.record.final_ids, (std::vector<uint64_t>{4}));
  ASSERT_EQ(t.record.score_breakdown.size(), 1u);
  EXPECT_EQ(t.record.score_breakdown[0].id, 5u);
}

TEST(DropStage, NamesInOrder) {
  const char* names[] = {"metadata_filter", "tier1_budget_cut", "tier2_budget_cut", "crag_filter",
                         "tier3_budget_cut"};
  // Casting 0 through 4 relies on the DropStage values running from zero in this order; reordering
  // the enum would break these names.
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(drop_stage_name(static_cast<DropStage>(i)), names[i]);
}

TEST(TextWeightMap, KeepsInsertionOrderAndUniqueKeys) {
  TextWeightMap m;
  m.set("b", 1.0f);
  m.set("a", 2.0f);
  m.set("b", 3.0f);
  ASSERT_EQ(m.size(), 2u);
  // "b" stays first even after its value is replaced by 3.0, so setting an existing key keeps its
  // original position.
  EXPECT_EQ(m.begin()->first, "b");
  EXPECT_EQ(m.begin()->second, 3.0f);
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), 2.0f);
  // Looking up a missing key gives a null pointer.
  EXPECT_EQ(m.find("c"), nullptr);
}

}  // namespace
}  // namespace quivra::core
