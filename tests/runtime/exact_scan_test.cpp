// Exact scans against the literal exact scan (documents in ascending id,
// dot_f32 per row, a stable sort by the dense score order, the first k), bit
// for bit, over a table of shapes; the scan rows following every change of
// the documents; scans from many threads at once; and the copies let go.
#include "runtime/exact_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "runtime/corpus_operations.h"
#include "runtime/dense_route.h"
#include "runtime/dense_routing.h"
#include "runtime_test_util.h"
#include "simd/kernel_table.h"
#include "vector/dense_order.h"
#include "vector/neighbour_graph.h"
#include "vector/vector_test_data.h"

namespace quivra::runtime {
namespace {

using testing::deferred;
using testing::doc;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Adds vectors[from, to) as documents (ids in that order) under `partitions`,
// the vector indexes deferred.
void add_vectors(TableCorpus& corpus, const std::vector<std::vector<float>>& vectors, size_t from, size_t to,
                 uint32_t partitions) {
  std::vector<DocumentInput> docs;
  for (size_t i = from; i < to; ++i) docs.push_back(doc("v", vectors[i]));
  corpus_add_documents(corpus, std::move(docs), partitions, deferred());
}

// The literal exact scan: the documents `keep` accepts, in ascending id,
// whose embedding has the query's length, scored by dot_f32, stably sorted by
// the dense score order, first k.
core::CandidateSet literal_scan(const TableCorpus& corpus, const std::vector<float>& q, size_t k,
                                const std::function<bool(uint64_t)>& keep = [](uint64_t) { return true; }) {
  std::vector<std::pair<uint64_t, float>> all;
  for (const auto& [id, d] : corpus.documents) {
    if (d.embedding && d.embedding->size() == q.size() && keep(id)) {
      all.emplace_back(id, simd::dot_f32(*d.embedding, q));
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return vector::dense_score_before(a.second, b.second); });
  if (all.size() > k) all.resize(k);
  return testing::rows(all);
}

core::CandidateSet literal_partition(const TableCorpus& corpus, const std::vector<float>& q, size_t k, uint32_t p) {
  return literal_scan(corpus, q, k, [&](uint64_t id) { return corpus_graph_partition_of(corpus, id) == p; });
}

// The same ids in the same order with the same score bits (any NaN equal to
// any NaN: payloads are not part of the kernels' contract).
::testing::AssertionResult same_rows(const core::CandidateSet& got, const core::CandidateSet& want) {
  if (got.ids != want.ids) {
    auto failure = ::testing::AssertionFailure() << "ids differ: got";
    for (uint64_t id : got.ids) failure << " " << id;
    failure << "; want";
    for (uint64_t id : want.ids) failure << " " << id;
    return failure;
  }
  for (size_t r = 0; r < got.size(); ++r) {
    const bool both_nan = std::isnan(got.scores[r]) && std::isnan(want.scores[r]);
    if (!both_nan && std::bit_cast<uint32_t>(got.scores[r]) != std::bit_cast<uint32_t>(want.scores[r])) {
      return ::testing::AssertionFailure() << "score of row " << r << " (id " << got.ids[r] << "): got "
                                           << got.scores[r] << ", want " << want.scores[r];
    }
  }
  return ::testing::AssertionSuccess();
}

enum class Values {
  Normal,    // seeded normal values
  Ties,      // values in {-1, 0, 1}: many equal scores, signed zeros
  Specials,  // normal values sprinkled with NaN, infinities and -0
};

std::vector<float> make_row(size_t dim, Values values, std::mt19937_64& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<float> row(dim);
  for (float& x : row) {
    switch (values) {
      case Values::Normal:
        x = normal(rng);
        break;
      case Values::Ties:
        x = static_cast<float>(pick(rng) % 3) - 1.0f;
        break;
      case Values::Specials: {
        const int k = pick(rng);
        x = k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? -kInf : k == 3 ? -0.0f : normal(rng);
        break;
      }
    }
  }
  return row;
}

struct Shape {
  size_t dim;
  size_t rows;
  uint32_t partitions;
  Values values;
};

// A corpus of `shape.rows` documents: most embedded with `dim` values, some
// with one value more or less, some with none, some stored twice (the same
// embedding under another id, a tie); ids with gaps.
TableCorpus shaped_corpus(const Shape& shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> kind(0, 19);
  TableCorpus corpus;
  std::vector<float> last = make_row(shape.dim, shape.values, rng);
  uint64_t id = 0;
  for (size_t r = 0; r < shape.rows; ++r) {
    id += 1 + (r % 7 == 3 ? 5 : 0);
    const int k = kind(rng);
    std::optional<std::vector<float>> embedding;
    if (k == 0) {
      embedding = make_row(shape.dim + 1, shape.values, rng);
    } else if (k == 1 && shape.dim > 1) {
      embedding = make_row(shape.dim - 1, shape.values, rng);
    } else if (k == 2) {
      embedding = std::nullopt;
    } else if (k == 3) {
      embedding = last;  // a tie with an earlier document
    } else {
      embedding = make_row(shape.dim, shape.values, rng);
      last = *embedding;
    }
    corpus_upsert_document(corpus, id, doc("d" + std::to_string(id), std::move(embedding)), shape.partitions);
  }
  return corpus;
}

std::vector<std::vector<float>> queries_for(const Shape& shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<float>> out;
  for (int i = 0; i < 3; ++i) out.push_back(make_row(shape.dim, shape.values, rng));
  std::vector<float> nan_query(shape.dim, 1.0f);
  nan_query[0] = kNaN;  // every score NaN: the whole answer is a tie
  out.push_back(nan_query);
  out.push_back(std::vector<float>(shape.dim, 0.0f));  // every score a zero
  return out;
}

std::vector<Shape> scan_shapes() {
  std::vector<Shape> shapes;
  for (size_t dim = 1; dim <= 8; ++dim) shapes.push_back({dim, 61, 3, Values::Normal});
  for (const Values values : {Values::Normal, Values::Ties, Values::Specials}) {
    shapes.push_back({96, 150, 4, values});
    shapes.push_back({384, 67, 1, values});
    shapes.push_back({5, 1000, 4, values});
    shapes.push_back({13, 17, 0, values});  // no partition count: one partition
    shapes.push_back({7, 33, 16, values});  // partitions with no document
  }
  shapes.push_back({3, 0, 2, Values::Normal});
  shapes.push_back({384, 1, 2, Values::Normal});
  return shapes;
}

TEST(ExactScanTest, EqualsTheLiteralScanOverShapes) {
  const std::vector<Shape> shapes = scan_shapes();
  uint64_t seed = 100;
  for (const Shape& shape : shapes) {
    const TableCorpus corpus = shaped_corpus(shape, ++seed);
    const uint32_t partitions = std::max<uint32_t>(shape.partitions, 1);
    for (const std::vector<float>& q : queries_for(shape, ++seed)) {
      for (const size_t k : {size_t{0}, size_t{1}, size_t{10}, shape.rows + 5}) {
        SCOPED_TRACE(::testing::Message() << "dim " << shape.dim << " rows " << shape.rows << " partitions "
                                          << shape.partitions << " values " << static_cast<int>(shape.values)
                                          << " k " << k);
        ASSERT_TRUE(same_rows(exact_scan_corpus(corpus, q, k), literal_scan(corpus, q, k)));
        // No graph: the dense route is the exact scan of the corpus.
        ASSERT_TRUE(same_rows(corpus_dense_search(corpus, q, k), literal_scan(corpus, q, k)));
        std::vector<uint32_t> all;
        for (uint32_t p = 0; p < partitions + 2; ++p) all.push_back(p);
        const std::vector<core::CandidateSet> each = exact_scan_partitions(corpus, all, q, k);
        const std::vector<core::CandidateSet> routed = search_partitions_dense(&corpus, partitions + 2, q, k);
        ASSERT_EQ(each.size(), all.size());
        ASSERT_EQ(routed.size(), all.size());
        for (uint32_t p : all) {
          const core::CandidateSet want = literal_partition(corpus, q, k, p);
          ASSERT_TRUE(same_rows(each[p], want)) << "partition " << p;
          ASSERT_TRUE(same_rows(routed[p], want)) << "partition " << p;
          ASSERT_TRUE(same_rows(exact_scan_partition(corpus, p, q, k), want)) << "partition " << p;
          ASSERT_TRUE(same_rows(corpus_search_partition_dense(corpus, q, p, k), want)) << "partition " << p;
        }
      }
    }
    // From a first id: the documents from it on.
    if (!corpus.documents.empty()) {
      const uint64_t middle = (*corpus.documents.lower_bound(0)).id + shape.rows / 2;
      std::mt19937_64 rng(seed);
      const std::vector<float> q = make_row(shape.dim, shape.values, rng);
      ASSERT_TRUE(same_rows(exact_scan_corpus(corpus, q, 10, middle),
                            literal_scan(corpus, q, 10, [&](uint64_t id) { return id >= middle; })));
    }
    // Queries of another length score the other rows, or none.
    for (const size_t len : {shape.dim + 1, shape.dim + 2}) {
      std::mt19937_64 rng(seed);
      const std::vector<float> q = make_row(len, shape.values, rng);
      ASSERT_TRUE(same_rows(exact_scan_corpus(corpus, q, 10), literal_scan(corpus, q, 10))) << "length " << len;
    }
  }
}

// Scans that leave out deleted ids (every third one and a few past the
// documents) equal the literal scan of the live documents, over the same
// shapes, and count the rows they score: the live rows of the partitions
// asked for.
TEST(ExactScanTest, LeavesOutDeletedIdsOverShapes) {
  uint64_t seed = 700;
  for (const Shape& shape : scan_shapes()) {
    const TableCorpus corpus = shaped_corpus(shape, ++seed);
    auto ids = std::make_shared<core::IdSet>();
    for (const auto& [id, d] : corpus.documents) {
      if (id % 3 == 0) ids->insert(id);
    }
    ids->insert(1000000);
    const DeletedIds deleted = ids;
    const auto live = [&](uint64_t id) { return !deleted->contains(id); };
    const uint32_t partitions = std::max<uint32_t>(shape.partitions, 1);
    std::vector<uint32_t> all;
    for (uint32_t p = 0; p < partitions; ++p) all.push_back(p);
    for (const std::vector<float>& q : queries_for(shape, ++seed)) {
      for (const size_t k : {size_t{1}, size_t{10}, shape.rows + 5}) {
        SCOPED_TRACE(::testing::Message() << "dim " << shape.dim << " rows " << shape.rows << " partitions "
                                          << shape.partitions << " values " << static_cast<int>(shape.values)
                                          << " k " << k);
        ASSERT_TRUE(same_rows(exact_scan_corpus(corpus, q, k, 0, deleted), literal_scan(corpus, q, k, live)));
        const std::vector<core::CandidateSet> each = exact_scan_partitions(corpus, all, q, k, 0, deleted);
        for (uint32_t p : all) {
          const core::CandidateSet want = literal_scan(corpus, q, k, [&](uint64_t id) {
            return live(id) && corpus_graph_partition_of(corpus, id) == p;
          });
          ASSERT_TRUE(same_rows(each[p], want)) << "partition " << p;
          ASSERT_TRUE(same_rows(exact_scan_partition(corpus, p, q, k, 0, deleted), want)) << "partition " << p;
          const uint32_t one[] = {p};
          ASSERT_EQ(exact_scan_row_count(corpus, one, q.size(), deleted),
                    literal_scan(corpus, q, corpus.documents.size(),
                                 [&](uint64_t id) { return live(id) && corpus_graph_partition_of(corpus, id) == p; })
                        .size());
        }
        const size_t live_rows = literal_scan(corpus, q, corpus.documents.size(), live).size();
        ASSERT_EQ(exact_scan_corpus_row_count(corpus, q.size(), deleted), live_rows);
        ASSERT_EQ(exact_scan_row_count(corpus, all, q.size(), deleted), live_rows);
      }
    }
  }
}

TEST(ExactScanTest, EmptyEmbeddingsScoreMinusZeroForAnEmptyQuery) {
  TableCorpus corpus;
  corpus_upsert_document(corpus, 4, doc("a", std::vector<float>{}), 2);
  corpus_upsert_document(corpus, 2, doc("b", std::vector<float>{1.0f}), 2);
  corpus_upsert_document(corpus, 1, doc("c", std::vector<float>{}), 2);
  const std::vector<float> empty;
  EXPECT_TRUE(same_rows(exact_scan_corpus(corpus, empty, 10), literal_scan(corpus, empty, 10)));
  EXPECT_TRUE(same_rows(exact_scan_partition(corpus, 0, empty, 10), literal_partition(corpus, empty, 10, 0)));
  EXPECT_EQ(exact_scan_corpus(corpus, empty, 10).ids, (std::vector<uint64_t>{1, 4}));
}

// Every change of the documents between scans: appends past the largest id,
// an id stored below it, a replaced embedding, removed documents, another
// partition count. Each scan must see the documents as they are.
TEST(ExactScanTest, ScanRowsFollowTheDocuments) {
  const size_t dim = 24;
  const auto vectors = vector::testing::random_vectors(3000, dim, 7);
  const auto queries = vector::testing::random_vectors(4, dim, 8);
  TableCorpus corpus;
  auto check = [&](const char* step) {
    for (const auto& q : queries) {
      ASSERT_TRUE(same_rows(exact_scan_corpus(corpus, q, 25), literal_scan(corpus, q, 25))) << step;
      for (uint32_t p = 0; p < std::max<uint32_t>(corpus.partition_count, 1); ++p) {
        ASSERT_TRUE(same_rows(exact_scan_partition(corpus, p, q, 25), literal_partition(corpus, q, 25, p)))
            << step << ", partition " << p;
      }
    }
  };
  add_vectors(corpus, vectors, 0, 1000, 4);
  check("first rows");
  // One at a time.
  for (size_t from = 1000; from < 1200; from += 1) add_vectors(corpus, vectors, from, from + 1, 4);
  check("appended one by one");
  add_vectors(corpus, vectors, 1200, 2000, 4);
  check("appended in a batch");
  corpus_upsert_document(corpus, 5000, doc("far", vectors[2000]), 4);
  check("stored far past the largest id");
  // The best answer to query 1, under an id below the largest seen.
  corpus_upsert_document(corpus, 2500, doc("below the largest", queries[1]), 4);
  ASSERT_EQ(exact_scan_corpus(corpus, queries[1], 1).ids, std::vector<uint64_t>{2500});
  check("stored below the largest id");
  corpus_upsert_document(corpus, 17, doc("replaced", vectors[2002]), 4);
  check("replaced");
  // Make a replaced row the best answer, so a stale copy would show.
  corpus_upsert_document(corpus, 18, doc("replaced", queries[0]), 4);
  ASSERT_EQ(exact_scan_corpus(corpus, queries[0], 1).ids, std::vector<uint64_t>{18});
  check("replaced by the query");
  corpus_remove_documents(corpus, std::unordered_set<uint64_t>{18, 19, 20, 2500});
  check("removed");
  add_vectors(corpus, vectors, 2000, 2600, 6);  // stored under another count: the corpus repartitions
  ASSERT_EQ(corpus.partition_count, 6u);
  check("repartitioned");
}

TEST(ExactScanTest, ScansFromManyThreadsAtOnce) {
  const size_t dim = 40;
  const auto vectors = vector::testing::random_vectors(4000, dim, 21);
  const auto queries = vector::testing::random_vectors(6, dim, 22);
  TableCorpus corpus;
  add_vectors(corpus, vectors, 0, vectors.size(), 4);
  std::vector<std::vector<core::CandidateSet>> want(queries.size());
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    for (uint32_t p = 0; p < 4; ++p) want[qi].push_back(literal_partition(corpus, queries[qi], 30, p));
  }
  // The copies are made by whichever thread asks first, while others ask
  // for the same partitions and others.
  std::vector<std::vector<std::string>> failures(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 6; ++round) {
        const size_t qi = (t + round) % queries.size();
        const uint32_t p = static_cast<uint32_t>((t * 3 + round) % 4);
        const core::CandidateSet got = corpus_search_partition_dense(corpus, queries[qi], p, 30);
        const ::testing::AssertionResult same = same_rows(got, want[qi][p]);
        if (!same) failures[t].push_back(same.message());
        const core::CandidateSet all = exact_scan_corpus(corpus, queries[qi], 30);
        if (all.ids != literal_scan(corpus, queries[qi], 30).ids) failures[t].push_back("corpus scan differs");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

using Held = std::vector<ScanSelection>;

// Scans that leave out deleted ids read copies of the live rows only, one
// set of deleted ids at a time: the copies of another set, or of none, go at
// the next scan.
TEST(ExactScanTest, CopiesOfTheLiveRowsFollowTheSetOfDeletedIds) {
  const size_t dim = 8;
  const auto vectors = vector::testing::random_vectors(400, dim, 41);
  const std::vector<float> q = vector::testing::random_vectors(1, dim, 42)[0];
  TableCorpus corpus;
  add_vectors(corpus, vectors, 0, vectors.size(), 2);
  const DeletedIds first = std::make_shared<const core::IdSet>(core::IdSet{1, 2, 3, 250});
  const DeletedIds second = std::make_shared<const core::IdSet>(core::IdSet{1, 2, 3, 250});
  const auto live_of = [&](const DeletedIds& d) { return [d](uint64_t id) { return !d->contains(id); }; };
  EXPECT_TRUE(same_rows(exact_scan_corpus(corpus, q, 10, 0, first), literal_scan(corpus, q, 10, live_of(first))));
  EXPECT_EQ(corpus.scan_rows.selections(), (Held{{dim, 1, 0, first}}));
  EXPECT_EQ(exact_scan_corpus_row_count(corpus, dim, first), 396u);
  // The same ids in another set: a copy of its own, the first one gone.
  EXPECT_TRUE(same_rows(exact_scan_corpus(corpus, q, 10, 0, second), literal_scan(corpus, q, 10, live_of(second))));
  EXPECT_EQ(corpus.scan_rows.selections(), (Held{{dim, 1, 0, second}}));
  // Nothing deleted (an empty set is none): the copy of every row.
  EXPECT_TRUE(same_rows(exact_scan_corpus(corpus, q, 10, 0, std::make_shared<const core::IdSet>()),
                        literal_scan(corpus, q, 10)));
  EXPECT_EQ(corpus.scan_rows.selections(), (Held{{dim, 1, 0}}));
  EXPECT_EQ(exact_scan_corpus_row_count(corpus, dim, nullptr), 400u);
}

// Deletes that leave one partition whole: the search of the whole corpus
// scans its live rows (the main graph has few), the partition stage scans the
// three emptied partitions and walks the fourth. Each keeps the copies the
// other reads, so neither makes its own again at every search.
TEST(ExactScanTest, WholeAndPartitionScansOfLiveRowsKeepEachOthersCopies) {
  const size_t dim = 8;
  const auto vectors = vector::testing::random_vectors(4000, dim, 43);
  const std::vector<float> q = vector::testing::random_vectors(1, dim, 44)[0];
  TableCorpus corpus;
  add_vectors(corpus, vectors, 0, vectors.size(), 4);
  corpus_rebuild_main_graph(corpus);
  corpus_rebuild_partition_graphs(corpus, 4);
  auto ids = std::make_shared<core::IdSet>();
  for (uint64_t id = 0; id < 4000; ++id) {
    if (id % 4 != 3 && id % 100 != 0) ids->insert(id);
  }
  const DeletedIds deleted = ids;
  ASSERT_TRUE(corpus_live_rows_scanned(corpus, dim, deleted));
  const Held want = {{dim, 1, 0, deleted}, {dim, 4, 0, deleted}, {dim, 4, 1, deleted}, {dim, 4, 2, deleted}};
  for (int round = 0; round < 2; ++round) {
    const core::CandidateSet whole = corpus_dense_search(corpus, q, 10, deleted);
    const std::vector<core::CandidateSet> parts = search_partitions_dense(&corpus, 4, q, 10, deleted);
    for (uint32_t p = 0; p < 3; ++p) {
      EXPECT_TRUE(same_rows(parts[p], literal_scan(corpus, q, 10, [&](uint64_t id) {
                              return !deleted->contains(id) && id % 4 == p;
                            })));
    }
    EXPECT_TRUE(same_rows(whole, literal_scan(corpus, q, 10, [&](uint64_t id) { return !deleted->contains(id); })));
    EXPECT_EQ(corpus.scan_rows.selections(), want) << round;
  }
}

// The scans keep copies only of what they still scan: of every row while
// every partition is scanned (or the corpus), of single partitions while
// some have graphs, none once all have.
TEST(ExactScanTest, CopiesAreLetGoOnceNothingScansThem) {
  const size_t dim = 8;
  const auto vectors = vector::testing::random_vectors(400, dim, 31);
  const std::vector<float> q = vector::testing::random_vectors(1, dim, 32)[0];
  TableCorpus corpus;
  add_vectors(corpus, vectors, 0, vectors.size(), 2);
  using Held = std::vector<ScanSelection>;
  EXPECT_TRUE(corpus.scan_rows.selections().empty());
  const std::vector<core::CandidateSet> found = search_partitions_dense(&corpus, 2, q, 10);
  EXPECT_EQ(corpus.scan_rows.selections(), (Held{{dim, 1, 0}}));
  EXPECT_GE(corpus.scan_rows.bytes(), 400 * dim * sizeof(float));
  // A partition asked alone (a deeper search of it) gets a copy of its own
  // beside the copy of every row.
  EXPECT_TRUE(same_rows(exact_scan_partition(corpus, 1, q, 10), found[1]));
  EXPECT_EQ(corpus.scan_rows.selections(), (Held{{dim, 1, 0}, {dim, 2, 1}}));
  // Partition 1 gets a graph: partition 0 alone is scanned, from its own copy.
  auto graph_of = [&](uint32_t p) {
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> rows;
    for (const auto& [id, d] : corpus.documents) {
      if (corpus_graph_partition_of(corpus, id) == p) {
        ids.push_back(id);
        rows.push_back(*d.embedding);
      }
    }
    return *vector::build_graph(std::move(ids), std::move(rows));
  };
  corpus_install_partition_graph(corpus, 1, graph_of(1));
  EXPECT_TRUE(same_rows(search_partitions_dense(&corpus, 2, q, 10)[0], found[0]));
  EXPECT_EQ(corpus.scan_rows.selections(), (Held{{dim, 2, 0}}));
  // A query of another length: the copies of this length go.
  const std::vector<float> longer(dim + 1, 1.0f);
  EXPECT_TRUE(exact_scan_partition(corpus, 0, longer, 10).empty());
  EXPECT_EQ(corpus.scan_rows.selections(), (Held{{dim + 1, 2, 0}}));
  // Every partition walked: nothing is scanned, every copy goes.
  corpus_install_partition_graph(corpus, 0, graph_of(0));
  EXPECT_EQ(search_partitions_dense(&corpus, 2, q, 10).size(), 2u);
  EXPECT_TRUE(corpus.scan_rows.selections().empty());
  EXPECT_EQ(corpus.scan_rows.bytes(), 0u);
}

// Scans from a first id: each sees exactly the documents from it on, and the
// copy follows the first id asked for down (rebuilt from there) and up
// (rebuilt from there once most of it lies below).
TEST(ExactScanTest, ScansFromAFirstId) {
  const size_t dim = 12;
  const auto vectors = vector::testing::random_vectors(20000, dim, 51);
  const auto queries = vector::testing::random_vectors(3, dim, 52);
  TableCorpus corpus;
  add_vectors(corpus, vectors, 0, vectors.size(), 3);
  size_t bytes_from_start = 0;
  for (const uint64_t first : {uint64_t{0}, uint64_t{5}, uint64_t{17}, uint64_t{9000}, uint64_t{15000},
                               uint64_t{19999}, uint64_t{20000}, uint64_t{3}, uint64_t{18000}}) {
    for (const auto& q : queries) {
      auto from_first = [&](uint64_t id) { return id >= first; };
      ASSERT_TRUE(same_rows(exact_scan_corpus(corpus, q, 15, first), literal_scan(corpus, q, 15, from_first)))
          << "first id " << first;
      const std::vector<uint32_t> all = {0, 1, 2};
      const std::vector<core::CandidateSet> each = exact_scan_partitions(corpus, all, q, 15, first);
      for (uint32_t p : all) {
        const core::CandidateSet want = literal_scan(
            corpus, q, 15, [&](uint64_t id) { return id >= first && corpus_graph_partition_of(corpus, id) == p; });
        ASSERT_TRUE(same_rows(each[p], want)) << "first id " << first << ", partition " << p;
      }
    }
    if (first == 0) bytes_from_start = corpus.scan_rows.bytes();
    if (first == 18000) {
      EXPECT_LT(corpus.scan_rows.bytes() * 4, bytes_from_start);
    }
  }
}

TEST(ExactScanTest, ACopiedCorpusScansItsOwnDocuments) {
  const size_t dim = 16;
  const auto vectors = vector::testing::random_vectors(600, dim, 41);
  const std::vector<float> q = vector::testing::random_vectors(1, dim, 42)[0];
  TableCorpus corpus;
  add_vectors(corpus, vectors, 0, 300, 2);
  ASSERT_TRUE(same_rows(exact_scan_corpus(corpus, q, 20), literal_scan(corpus, q, 20)));
  TableCorpus copy = corpus;  // the same documents, under the same generation
  EXPECT_TRUE(copy.scan_rows.selections().empty());
  add_vectors(corpus, vectors, 300, 600, 2);
  EXPECT_TRUE(same_rows(exact_scan_corpus(copy, q, 20), literal_scan(copy, q, 20)));
  EXPECT_TRUE(same_rows(exact_scan_corpus(corpus, q, 20), literal_scan(corpus, q, 20)));
  TableCorpus moved = std::move(corpus);
  EXPECT_TRUE(same_rows(exact_scan_corpus(moved, q, 20), literal_scan(moved, q, 20)));
}

}  // namespace
}  // namespace quivra::runtime
