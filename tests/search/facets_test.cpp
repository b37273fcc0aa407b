// Facet counts: values per field over every candidate, the output order, the
// top-N cut, the id field and documents that lack a field.
#include "search/facets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quivra::search {
namespace {

runtime::CorpusDocumentRecord record(uint64_t id, runtime::MetadataMap metadata) {
  runtime::CorpusDocumentRecord r;
  r.id = id;
  r.metadata = std::move(metadata);
  return r;
}

// Documents 1..6: lang en, en, fr, (none), de, fr; kind apple, Apple, banana,
// apple, apple, banana; and a number written two ways.
DocumentMap documents() {
  return documents_by_id({record(1, {{"lang", "en"}, {"kind", "apple"}, {"n", "1"}}),
                          record(2, {{"lang", "en"}, {"kind", "Apple"}, {"n", "1.0"}}),
                          record(3, {{"lang", "fr"}, {"kind", "banana"}, {"n", "1"}}),
                          record(4, {{"kind", "apple"}}),
                          record(5, {{"lang", "de"}, {"kind", "apple"}}),
                          record(6, {{"lang", "fr"}, {"kind", "banana"}})});
}

TEST(ComputeFacets, CountsOrderAndCuts) {
  const DocumentMap docs = documents();
  const std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<uint64_t> ids;
    uint64_t top_n;
    std::vector<FacetCounts> expected;
  };
  const std::vector<Case> cases = {
      // A missing field counts as "_null", which competes like any value.
      {"missing_field_is_null", {"lang"}, ids, 20, {{"lang", {{"en", 2}, {"fr", 2}, {"_null", 1}, {"de", 1}}}}},
      {"null_cut_like_any_value", {"lang"}, ids, 3, {{"lang", {{"en", 2}, {"fr", 2}, {"_null", 1}}}}},
      // Equal counts in byte order: "Apple" before "apple" before "banana",
      // whatever the order of arrival.
      {"ties_by_bytes", {"kind"}, {3, 1, 2}, 20, {{"kind", {{"Apple", 1}, {"apple", 1}, {"banana", 1}}}}},
      {"count_before_bytes", {"kind"}, {2, 3, 1, 6, 4}, 20, {{"kind", {{"apple", 2}, {"banana", 2}, {"Apple", 1}}}}},
      {"ties_at_the_cut", {"kind"}, {6, 2, 3, 1}, 2, {{"kind", {{"banana", 2}, {"Apple", 1}}}}},
      {"top_n_zero_keeps_all", {"kind"}, ids, 0, {{"kind", {{"apple", 3}, {"banana", 2}, {"Apple", 1}}}}},
      // Numbers are their stored text.
      {"numbers_as_text", {"n"}, {1, 2, 3}, 20, {{"n", {{"1", 2}, {"1.0", 1}}}}},
      // Field names match exactly except the id field.
      {"field_case_matters", {"Lang"}, {1, 2}, 20, {{"Lang", {{"_null", 2}}}}},
      {"id_field_any_case", {"ID", "lang"}, {3, 1, 3}, 20,
       {{"ID", {{"3", 2}, {"1", 1}}}, {"lang", {{"fr", 2}, {"en", 1}}}}},
      // Candidates without a document count for no field.
      {"unknown_ids_skipped", {"lang", "id"}, {1, 99, 98}, 20, {{"lang", {{"en", 1}}}, {"id", {{"1", 1}}}}},
      {"all_unknown", {"lang", "kind"}, {97, 98}, 20, {{"lang", {}}, {"kind", {}}}},
      {"no_fields", {}, ids, 20, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_facets(c.fields, c.ids, docs, c.top_n), c.expected) << c.name;
  }
}

TEST(ComputeFacets, CapKeepsTheMostFrequentOfManyValues) {
  // 200 distinct values, value v occurring v % 7 + 1 times: the cut must
  // find the 10 best among many ties, as a full sort would.
  std::vector<runtime::CorpusDocumentRecord> records;
  std::vector<uint64_t> ids;
  uint64_t id = 0;
  std::vector<std::pair<std::string, uint64_t>> all;
  for (int v = 0; v < 200; ++v) {
    const std::string value = "v" + std::to_string(v);
    const uint64_t times = v % 7 + 1;
    all.emplace_back(value, times);
    for (uint64_t t = 0; t < times; ++t) {
      records.push_back(record(id, {{"f", value}}));
      ids.push_back(id++);
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  all.resize(10);
  const std::vector<FacetCounts> got = compute_facets({"f"}, ids, documents_by_id(std::move(records)), 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].counts, all);
}

}  // namespace
}  // namespace quivra::search
