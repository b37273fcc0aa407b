#include "sparse/bm25_snapshot.h"

#include <oneapi/tbb/task_arena.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "sparse/bm25_internal.h"
#include "sparse/bm25_test_util.h"
#include "sparse/qbm3.h"

namespace quivra::sparse {
namespace {

using MergeFn = std::function<std::optional<Bm25Snapshot>(std::vector<Bm25Snapshot>&&)>;

struct NamedMerge {
  const char* name;
  MergeFn merge;
};

const NamedMerge kMerges[] = {
    {"plain", [](std::vector<Bm25Snapshot>&& s) { return merge_bm25_snapshots(std::move(s)); }},
    {"interned", [](std::vector<Bm25Snapshot>&& s) { return merge_bm25_snapshots_interned(std::move(s)); }},
    {"streamed",
     [](std::vector<Bm25Snapshot>&& s) {
       Bm25SnapshotMerger merger;
       for (Bm25Snapshot& one : s) merger.add(std::move(one));
       return merger.finish();
     }},
};

Bm25Snapshot snapshot_of(std::vector<std::pair<uint64_t, std::string>> docs) {
  Bm25Index index;
  for (const auto& [id, text] : docs) bm25_index_document(index, id, text);
  return freeze_bm25_index(std::move(index));
}

// A snapshot built with its image: the snapshot is `expected`, and the image
// and terms are those of encoding it.
void expect_same_image(const Bm25SnapshotImage& built, const Bm25Snapshot& expected) {
  EXPECT_EQ(built.snapshot, expected);
  std::vector<std::string> terms;
  const auto image = encode_qbm3(expected, &terms);
  ASSERT_TRUE(image.is_ok() && built.image.is_ok());
  EXPECT_EQ(*built.image, *image);
  EXPECT_EQ(built.sorted_terms, terms);
}

// An image built alone: the bytes and terms of encode_qbm3 of the snapshot.
void expect_same_image_alone(const core::Result<std::string>& image, const std::vector<std::string>& sorted_terms,
                             const Bm25Snapshot& expected) {
  std::vector<std::string> terms;
  const auto want = encode_qbm3(expected, &terms);
  ASSERT_TRUE(want.is_ok() && image.is_ok());
  EXPECT_EQ(*image, *want);
  EXPECT_EQ(sorted_terms, terms);
}

template <typename... S>
std::vector<Bm25Snapshot> list_of(S... snapshots) {
  std::vector<Bm25Snapshot> out;
  (out.push_back(std::move(snapshots)), ...);
  return out;
}

TEST(Bm25SnapshotTest, FreezeAndSnapshotHoldTheSameContent) {
  Bm25Index index;
  bm25_add_document(index, 1, "red green");
  bm25_add_document(index, 2, "green blue blue");
  const Bm25Snapshot copy = snapshot_bm25_index(index);
  EXPECT_EQ(index.doc_count, 2u);  // unchanged
  EXPECT_EQ(index.postings.size(), 3u);
  const Bm25Snapshot frozen = freeze_bm25_index(std::move(index));
  EXPECT_EQ(copy, frozen);
  EXPECT_EQ(frozen.doc_count, 2u);
  EXPECT_EQ(frozen.avg_doc_len, 2.5f);
  EXPECT_EQ(frozen.postings.at("blue"), (Bm25PostingList{{2, 2}}));
  EXPECT_EQ(frozen.doc_freq.at("green"), 2u);
}

// A thawed snapshot goes on as the index it was frozen from: adding the same
// document to both gives the same token total, average and search results.
TEST(Bm25SnapshotTest, ThawIsTheInverseOfFreeze) {
  Bm25Index live;
  bm25_add_document(live, 1, "red green");
  bm25_add_document(live, 2, "green blue blue");
  bm25_add_document(live, 3, "blue");
  Bm25Index thawed = thaw_bm25_snapshot(snapshot_bm25_index(live));
  EXPECT_EQ(thawed.total_tokens, live.total_tokens);
  EXPECT_EQ(freeze_bm25_index(Bm25Index(thawed)), snapshot_bm25_index(live));

  bm25_add_document(live, 4, "red red red blue");
  bm25_add_document(thawed, 4, "red red red blue");
  EXPECT_EQ(thawed.total_tokens, 10u);
  EXPECT_EQ(thawed.avg_doc_len, live.avg_doc_len);
  EXPECT_EQ(freeze_bm25_index(Bm25Index(thawed)), snapshot_bm25_index(live));
  EXPECT_EQ(bm25_search(thawed, "red blue", 10, 1.2f, 0.75f), bm25_search(live, "red blue", 10, 1.2f, 0.75f));

  // A snapshot read from a file does not vouch for its order; neither does
  // the index thawed from it.
  Bm25Snapshot unsorted = snapshot_bm25_index(live);
  unsorted.postings_sorted = false;
  EXPECT_FALSE(thaw_bm25_snapshot(std::move(unsorted)).postings_sorted);
}

// Adding a snapshot of new documents equals adding the documents one by
// one, into an empty index as into a filled one; an id below the index's
// largest clears postings_sorted as a direct add would.
TEST(Bm25SnapshotTest, AddingASnapshotEqualsAddingItsDocuments) {
  const std::vector<std::pair<uint64_t, std::string>> first = {{0, "red green"}, {1, "green blue blue"}};
  const std::vector<std::pair<uint64_t, std::string>> second = {{2, "blue red new"}, {3, "new new words"}};
  for (bool start_empty : {true, false}) {
    Bm25Index direct;
    Bm25Index via_snapshot;
    if (!start_empty) {
      for (const auto& [id, text] : first) {
        bm25_add_document(direct, id, text);
        bm25_add_document(via_snapshot, id, text);
      }
    }
    for (const auto& [id, text] : second) bm25_add_document(direct, id, text);
    bm25_add_snapshot(via_snapshot, snapshot_of(second));
    EXPECT_EQ(via_snapshot.total_tokens, direct.total_tokens);
    EXPECT_EQ(via_snapshot.postings_sorted, direct.postings_sorted);
    EXPECT_EQ(snapshot_bm25_index(via_snapshot), snapshot_bm25_index(direct)) << start_empty;
  }
  Bm25Index index;
  bm25_add_snapshot(index, snapshot_of({{5, "red"}}));
  bm25_add_snapshot(index, snapshot_of({{4, "red"}}));
  EXPECT_FALSE(index.postings_sorted);
  EXPECT_EQ(index.doc_count, 2u);
}

// The ranged builder against the plain one: one index fed every document,
// then frozen. The texts repeat terms within and across documents, mix
// letter case, Khmer and ill-formed bytes, include empty documents, and the
// ids are out of order and repeated in some lists (the last length wins,
// both postings stay, the lists are then flagged unsorted).
TEST(Bm25SnapshotTest, BuildInRangesEqualsOneIndex) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> words = {"red", "Green", "blue", "x", "\xE1\x9E\x80\xE1\x9E\x81", "ab12",
                                          "a", "zz", "Red", "\xFF", "q-r", "long_word"};
  const auto random_docs = [&](size_t n, bool shuffle_ids, bool repeat_ids) {
    std::vector<std::string> texts(n);
    std::vector<uint64_t> ids(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t len = rng() % 9;  // 0 gives an empty document
      for (size_t w = 0; w < len; ++w) texts[i] += words[rng() % words.size()] + (rng() % 3 ? " " : ", ");
      ids[i] = 100 + i;
    }
    if (shuffle_ids) std::shuffle(ids.begin(), ids.end(), rng);
    if (repeat_ids && n > 3) ids[n - 1] = ids[1];
    return std::make_pair(texts, ids);
  };
  struct Case {
    size_t docs;
    bool shuffle_ids;
    bool repeat_ids;
  };
  for (const Case c : {Case{0, false, false}, Case{1, false, false}, Case{57, false, false}, Case{300, false, false},
                       Case{300, true, false}, Case{300, false, true}}) {
    const auto [texts, ids] = random_docs(c.docs, c.shuffle_ids, c.repeat_ids);
    std::vector<Bm25Document> docs;
    for (size_t i = 0; i < texts.size(); ++i) docs.push_back({ids[i], texts[i]});
    Bm25Index index;
    bm25_add_documents(index, docs);
    const Bm25Snapshot expected = freeze_bm25_index(std::move(index));
    for (const auto& [per_range, shares] : {std::pair<size_t, size_t>{1, 1}, {7, 3}, {64, 16}, {1000, 2}}) {
      SCOPED_TRACE(testing::Message() << c.docs << " docs, shuffled " << c.shuffle_ids << ", repeated "
                                      << c.repeat_ids << ", " << per_range << " per range, " << shares << " shares");
      const Bm25Snapshot built = detail::build_bm25_snapshot_in_ranges(docs, per_range, shares);
      EXPECT_EQ(built.postings, expected.postings);
      EXPECT_EQ(built.doc_freq, expected.doc_freq);
      EXPECT_EQ(built.doc_lengths, expected.doc_lengths);
      EXPECT_EQ(built.doc_count, expected.doc_count);
      EXPECT_EQ(built.avg_doc_len, expected.avg_doc_len);
      EXPECT_EQ(built.postings_sorted, expected.postings_sorted);
      // With the image encoded from the gathered lists: the same snapshot,
      // the same bytes and terms as encoding the snapshot.
      expect_same_image(detail::build_bm25_snapshot_with_qbm3_in_ranges(docs, per_range, shares), expected);
      // The image alone, with no snapshot maps filled: the same bytes.
      std::vector<std::string> alone_terms;
      const auto alone = detail::build_qbm3_image_in_ranges(docs, per_range, shares, &alone_terms);
      expect_same_image_alone(alone, alone_terms, expected);
    }
  }
  // The public entry on a list large enough to be split, on a pool.
  const auto [texts, ids] = random_docs(5000, false, false);
  std::vector<Bm25Document> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({ids[i], texts[i]});
  Bm25Index index;
  bm25_add_documents(index, docs);
  Bm25Snapshot built;
  tbb::task_arena(4).execute([&] { built = build_bm25_snapshot(docs); });
  EXPECT_EQ(built, freeze_bm25_index(std::move(index)));

  // Thousands of distinct terms, so that the image is encoded in several
  // runs, through the public entry.
  std::vector<std::string> many(5000);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i] = "t" + std::to_string(i % 3001) + " u" + std::to_string((i * 7) % 4001) + " common";
  }
  std::vector<Bm25Document> many_docs;
  for (size_t i = 0; i < many.size(); ++i) many_docs.push_back({i, many[i]});
  Bm25SnapshotImage with_image;
  tbb::task_arena(4).execute([&] { with_image = build_bm25_snapshot_with_qbm3(many_docs); });
  expect_same_image(with_image, build_bm25_snapshot(many_docs));
  std::vector<std::string> alone_terms;
  core::Result<std::string> alone = std::string();
  tbb::task_arena(4).execute([&] { alone = build_qbm3_image(many_docs, &alone_terms); });
  expect_same_image_alone(alone, alone_terms, build_bm25_snapshot(many_docs));
  // A list too short to be split takes the plain path: the same bytes.
  const std::span<const Bm25Document> few(many_docs.data(), 40);
  alone_terms.clear();
  expect_same_image_alone(build_qbm3_image(few, &alone_terms), alone_terms, build_bm25_snapshot(few));
  EXPECT_GT(with_image.sorted_terms.size(), 2u * 2048u);
}

TEST(Bm25MergeTest, EmptyListAndSingleSnapshot) {
  for (const auto& m : kMerges) {
    EXPECT_FALSE(m.merge({}).has_value()) << m.name;
    Bm25Snapshot odd = snapshot_of({{1, "a b"}});
    odd.avg_doc_len = 42.0f;  // does not match the lengths; kept as it is
    const Bm25Snapshot expected = odd;
    const auto merged = m.merge(list_of(std::move(odd)));
    ASSERT_TRUE(merged.has_value()) << m.name;
    EXPECT_EQ(*merged, expected) << m.name;
  }
}

TEST(Bm25MergeTest, MergerStartsAfreshAfterFinish) {
  const auto parts = [] { return list_of(snapshot_of({{1, "a b"}, {2, "b"}}), snapshot_of({{3, "a c c"}})); };
  const auto expected = merge_bm25_snapshots(parts());
  Bm25SnapshotMerger merger;
  for (Bm25Snapshot& s : list_of(snapshot_of({{9, "z z"}}), snapshot_of({{8, "a"}}))) merger.add(std::move(s));
  ASSERT_TRUE(merger.finish().has_value());
  EXPECT_FALSE(merger.finish().has_value());
  for (Bm25Snapshot& s : parts()) merger.add(std::move(s));
  const auto again = merger.finish();
  ASSERT_TRUE(again.has_value() && expected.has_value());
  EXPECT_EQ(*again, *expected);
}

TEST(Bm25MergeTest, CombinesPostingsLengthsAndCounts) {
  for (const auto& m : kMerges) {
    // 'alpha' in three snapshots: postings in list order.
    auto merged = m.merge(list_of(snapshot_of({{10, "alpha"}, {11, "alpha alpha beta"}}), snapshot_of({{3, "alpha"}}),
                                  snapshot_of({{20, "gamma alpha"}})));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->postings.at("alpha"), (Bm25PostingList{{10, 1}, {11, 2}, {3, 1}, {20, 1}})) << m.name;
    EXPECT_EQ(merged->doc_freq, (Bm25DocFreqMap{{"alpha", 4}, {"beta", 1}, {"gamma", 1}})) << m.name;
    EXPECT_EQ(merged->doc_count, 4u) << m.name;
    EXPECT_EQ(merged->avg_doc_len, 7.0f / 4.0f) << m.name;

    // Document 7 in two snapshots (lengths 5 and 9): last length wins,
    // counted twice in doc_count, once in the length sum.
    merged = m.merge(list_of(snapshot_of({{7, "a a a a a"}}), snapshot_of({{7, "b b b b b b b b b"}})));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->doc_lengths, (Bm25DocLengthMap{{7, 9}})) << m.name;
    EXPECT_EQ(merged->doc_count, 2u) << m.name;
    EXPECT_EQ(merged->avg_doc_len, 4.5f) << m.name;

    merged = m.merge(list_of(snapshot_of({{1, "w w w w"}, {2, "w w w w w w"}}),
                             snapshot_of({{3, "v v v v v"}, {4, "v v v v v"}, {5, "v v v v v"}})));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->doc_count, 5u) << m.name;
    EXPECT_EQ(merged->avg_doc_len, 5.0f) << m.name;

    merged = m.merge(list_of(Bm25Snapshot{}, Bm25Snapshot{}, Bm25Snapshot{}));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->doc_count, 0u) << m.name;
    EXPECT_EQ(merged->avg_doc_len, 0.0f) << m.name;
  }
}

TEST(Bm25MergeTest, DocFreqWithoutPostingsIsWhereTheMergesDiffer) {
  auto make = [] {
    Bm25Snapshot odd = snapshot_of({{1, "x"}});
    odd.doc_freq["ghost"] = 3;
    return list_of(std::move(odd), snapshot_of({{2, "x"}}));
  };
  const auto plain = merge_bm25_snapshots(make());
  const auto interned = merge_bm25_snapshots_interned(make());
  ASSERT_TRUE(plain.has_value() && interned.has_value());
  EXPECT_EQ(plain->doc_freq, (Bm25DocFreqMap{{"x", 2}, {"ghost", 3}}));
  EXPECT_EQ(interned->doc_freq, (Bm25DocFreqMap{{"x", 2}}));
}

// A random corpus split into `parts` snapshots by ascending id ranges.
std::vector<Bm25Snapshot> random_parts(uint32_t seed, size_t docs, size_t parts, Bm25Index* whole) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> word(0, 60), length(0, 12);
  std::vector<Bm25Index> indexes(parts);
  for (size_t d = 0; d < docs; ++d) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text += "t" + std::to_string(word(rng) * word(rng) / 60) + " ";
    bm25_index_document(indexes[d * parts / docs], d, text);
    bm25_index_document(*whole, d, text);
  }
  std::vector<Bm25Snapshot> out;
  for (auto& index : indexes) out.push_back(freeze_bm25_index(std::move(index)));
  return out;
}

TEST(Bm25MergeTest, MergesAgreeEqualTheWholeIndexAndAreAssociative) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    for (size_t parts : {2u, 3u, 5u, 8u}) {
      Bm25Index whole;
      const std::vector<Bm25Snapshot> inputs = random_parts(seed, 400, parts, &whole);
      const Bm25Snapshot expected = snapshot_bm25_index(whole);
      const std::string where = "seed " + std::to_string(seed) + " parts " + std::to_string(parts);

      auto plain = merge_bm25_snapshots(std::vector<Bm25Snapshot>(inputs));
      auto interned = merge_bm25_snapshots_interned(std::vector<Bm25Snapshot>(inputs));
      ASSERT_TRUE(plain.has_value() && interned.has_value());
      EXPECT_EQ(*plain, *interned) << where;
      EXPECT_EQ(*plain, expected) << where;

      // (S1 .. Si) then (Si+1 .. Sn), merged again, by either procedure.
      for (size_t split = 1; split < parts; ++split) {
        for (const auto& outer : kMerges) {
          for (const auto& inner : kMerges) {
            auto left = inner.merge(std::vector<Bm25Snapshot>(inputs.begin(), inputs.begin() + split));
            auto right = inner.merge(std::vector<Bm25Snapshot>(inputs.begin() + split, inputs.end()));
            auto nested = outer.merge(list_of(std::move(*left), std::move(*right)));
            ASSERT_TRUE(nested.has_value());
            EXPECT_EQ(*nested, expected) << where << " split " << split << " " << outer.name << "/" << inner.name;
          }
        }
      }
    }
  }
}

TEST(Bm25MergeTest, OverlappingIdRangesAreFlaggedAndStillSearchedRight) {
  std::vector<std::pair<uint64_t, std::string>> high, low;
  Bm25Index whole;
  for (uint64_t d = 0; d < 20; ++d) {
    const std::string text = "common w" + std::to_string(d % 3) + (d % 2 ? " common" : "");
    bm25_add_document(whole, d, text);
    (d >= 10 ? high : low).emplace_back(d, text);
  }
  for (const auto& m : kMerges) {
    const auto in_order = m.merge(list_of(snapshot_of(low), snapshot_of(high)));
    ASSERT_TRUE(in_order.has_value());
    EXPECT_TRUE(in_order->postings_sorted) << m.name;
    const auto reversed = m.merge(list_of(snapshot_of(high), snapshot_of(low)));
    ASSERT_TRUE(reversed.has_value());
    EXPECT_FALSE(reversed->postings_sorted) << m.name;
    for (const char* query : {"common", "w1 common", "w0 w2"}) {
      const core::CandidateSet want = bm25_search(whole, query, 7, 1.2f, 0.75f);
      EXPECT_EQ(bm25_search(*reversed, query, 7, 1.2f, 0.75f), want) << m.name << " " << query;
      EXPECT_EQ(bm25_search(*in_order, query, 7, 1.2f, 0.75f), want) << m.name << " " << query;
    }
  }
  // A snapshot not made from an index makes no promise.
  EXPECT_FALSE(Bm25Snapshot{}.postings_sorted);
}


// ---- loading a live index straight from QBM3 images -------------------------

// The images of documents split into parts, with awkward rows: ids that
// reappear in a later part with another text (an upsert), empty and
// Unicode texts, parts out of id order, and ids far apart when `sparse_ids`.
std::vector<std::string> awkward_images(uint32_t seed, size_t parts, bool sparse_ids) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> word(0, 300), length(0, 40), coin(0, 9);
  const char* unicode[] = {"café", "naïve", "東京", "ß", "😀x"};
  std::vector<Bm25Index> indexes(parts);
  const size_t docs = 200 * parts + 7;
  for (size_t d = 0; d < docs; ++d) {
    const uint64_t id = sparse_ids ? d * 100003 + 5000 : d;
    // Parts are filled by id range, then their order is shuffled below.
    size_t part = d * parts / docs;
    std::string text;
    if (coin(rng) != 0) {
      for (int i = length(rng); i > 0; --i) {
        text += coin(rng) == 0 ? std::string(unicode[word(rng) % 5]) : "w" + std::to_string(word(rng) * word(rng) / 300);
        text += ' ';
      }
    }
    // A long document: lengths past the 16 bits the term table keeps.
    if (d == 5) {
      for (int i = 0; i < 70000; ++i) text += "r ";
    }
    bm25_index_document(indexes[part], id, text);
    // An upsert: the same id again in a later part, with another text.
    if (coin(rng) == 0 && part + 1 < parts) bm25_index_document(indexes[part + 1], id, text + " extra w1");
  }
  std::vector<std::string> images;
  for (auto& index : indexes) {
    auto image = encode_qbm3(freeze_bm25_index(std::move(index)));
    EXPECT_TRUE(image.is_ok()) << image.message();
    images.push_back(std::move(image).value());
  }
  if (seed % 2 == 0) std::shuffle(images.begin(), images.end(), rng);
  return images;
}

// The plain load: each image decoded, merged, thawed.
Bm25Index decode_merge_thaw(const std::vector<std::string>& images, const MergeFn& merge) {
  std::vector<Bm25Snapshot> snapshots;
  for (const std::string& image : images) {
    auto decoded = decode_qbm3(image);
    EXPECT_TRUE(decoded.is_ok()) << decoded.message();
    snapshots.push_back(std::move(decoded).value());
  }
  return thaw_bm25_snapshot(std::move(*merge(std::move(snapshots))));
}

void expect_same_index(const Bm25Index& got, const Bm25Index& want, const std::string& where) {
  test_util::expect_same_bm25_index(got, want, where);
  for (const char* query : {"w1", "w0 w3 extra", "café 東京", "r w2", "missing"}) {
    EXPECT_EQ(bm25_search(got, query, 10, 1.2f, 0.75f), bm25_search(want, query, 10, 1.2f, 0.75f))
        << where << " " << query;
  }
}

TEST(Bm25LoadTest, DirectLoadEqualsDecodeMergeAndThaw) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    for (size_t parts : {1u, 2u, 5u, 9u}) {
      for (bool sparse_ids : {false, true}) {
        const std::vector<std::string> images = awkward_images(seed, parts, sparse_ids);
        const std::vector<std::string_view> views(images.begin(), images.end());
        auto loaded = load_bm25_index_from_qbm3(views);
        ASSERT_TRUE(loaded.is_ok()) << loaded.message();
        ASSERT_TRUE(loaded->has_value());
        for (const auto& merge : kMerges) {
          const std::string where = "seed " + std::to_string(seed) + " parts " + std::to_string(parts) +
                                    (sparse_ids ? " sparse ids " : " dense ids ") + merge.name;
          expect_same_index(**loaded, decode_merge_thaw(images, merge.merge), where);
        }
      }
    }
  }
}

TEST(Bm25LoadTest, LargeListsLoadOnThePoolAsOneByOne) {
  // Enough terms and postings for the parallel paths (lists decoded in
  // several tasks, the term table computed at once).
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 20000);
  std::vector<std::string> images;
  uint64_t id = 0;
  for (int part = 0; part < 3; ++part) {
    std::vector<Bm25Document> docs;
    std::vector<std::string> texts(3000);
    for (std::string& text : texts) {
      for (int i = 0; i < 30; ++i) text += "t" + std::to_string(word(rng) % (1 + word(rng))) + " ";
    }
    for (const std::string& text : texts) docs.push_back({id++, text});
    images.push_back(encode_qbm3(build_bm25_snapshot(docs)).value());
  }
  const std::vector<std::string_view> views(images.begin(), images.end());
  oneapi::tbb::task_arena arena(4);
  core::Result<std::optional<Bm25Index>> loaded = std::optional<Bm25Index>();
  arena.execute([&] { loaded = load_bm25_index_from_qbm3(views); });
  ASSERT_TRUE(loaded.is_ok() && loaded->has_value());
  EXPECT_GT((*loaded)->term_table.size(), 8192u);
  expect_same_index(**loaded, decode_merge_thaw(images, kMerges[0].merge), "large");
}

TEST(Bm25LoadTest, IdSpansAroundTheDenseBoundLoadAsOneByOne) {
  // Document lengths are read by offset from an array while the ids span
  // less than twice their count plus 1024, and through the length map past
  // that: spans just below, at and above that bound, low and high ids, in
  // one image and split over two. Lists long enough for the
  // lengths to be fetched ahead, with tfs and lengths that vary.
  constexpr uint64_t kDocs = 300;
  constexpr uint64_t kBound = 2 * kDocs + 1024;
  // The file codes an id as its gap from the one before (the first's from
  // 0), which must stay below 2^32.
  constexpr uint64_t kHigh = uint64_t{1} << 31;
  struct Case {
    const char* name;
    uint64_t first;
    uint64_t span;  // last id - first id
  };
  const Case cases[] = {
      {"dense, below the bound", 0, kBound - 1},   {"at the bound", 0, kBound},
      {"above the bound", 7, kBound + 1},          {"far apart", 1000, (kDocs - 1) * 10000},
      {"dense, high ids", kHigh, kDocs - 1},      {"at the bound, high ids", kHigh, kBound},
      {"sequential", 0, kDocs - 1},
  };
  for (const Case& c : cases) {
    for (size_t parts : {1u, 2u}) {
      std::vector<Bm25Index> indexes(parts);
      for (uint64_t d = 0; d < kDocs; ++d) {
        // Evenly spread, the last at first + span.
        const uint64_t id = c.first + (d == kDocs - 1 ? c.span : d * (c.span / (kDocs - 1)));
        std::string text;
        for (uint64_t k = 0; k <= d % 4; ++k) text += "a ";
        text += "b" + std::to_string(d % 3) + " c" + std::to_string(d % 50);
        for (uint64_t k = 0; k < (d * 7) % 11; ++k) text += " pad" + std::to_string(k);
        bm25_index_document(indexes[d * parts / kDocs], id, text);
      }
      std::vector<std::string> images;
      for (Bm25Index& index : indexes) {
        auto image = encode_qbm3(freeze_bm25_index(std::move(index)));
        ASSERT_TRUE(image.is_ok()) << image.message();
        images.push_back(std::move(image).value());
      }
      const std::vector<std::string_view> views(images.begin(), images.end());
      auto loaded = load_bm25_index_from_qbm3(views);
      ASSERT_TRUE(loaded.is_ok()) << loaded.message();
      ASSERT_TRUE(loaded->has_value());
      ASSERT_EQ((*loaded)->doc_lengths.size(), kDocs);
      expect_same_index(**loaded, decode_merge_thaw(images, kMerges[0].merge),
                        std::string(c.name) + " parts " + std::to_string(parts));
      if (HasFailure()) return;
    }
  }
}

TEST(Bm25LoadTest, NoImagesAndRefusedImages) {
  auto none = load_bm25_index_from_qbm3({});
  ASSERT_TRUE(none.is_ok());
  EXPECT_FALSE(none->has_value());

  const std::vector<std::string> images = awkward_images(3, 2, false);
  // Cut short: refused as decode_qbm3 refuses it.
  const std::string cut = images[1].substr(0, images[1].size() - 9);
  EXPECT_TRUE(decode_qbm3(cut).is_error());
  const std::vector<std::string_view> with_cut = {images[0], cut};
  EXPECT_TRUE(load_bm25_index_from_qbm3(with_cut).is_error());

  // A list whose stated count exceeds its postings: decode_qbm3 takes what
  // the blocks hold, the direct load refuses it (its caller then decodes
  // one by one).
  const auto view = parse_qbm3_header(images[0]);
  ASSERT_TRUE(view.is_ok());
  std::string inflated = images[0];
  const uint64_t at = view->postings_base + view->dict[0].postings_offset;
  const uint32_t count = core::get_u32(inflated, at);
  const uint32_t more = count + 1;
  std::memcpy(inflated.data() + at, &more, 4);
  EXPECT_TRUE(decode_qbm3(inflated).is_ok());
  const std::vector<std::string_view> with_inflated = {inflated, images[1]};
  EXPECT_TRUE(load_bm25_index_from_qbm3(with_inflated).is_error());
}

// Images of `docs` documents of many distinct terms each, with ids `gap`
// apart from `first`: for a gap above 1 the ids span fewer than twice the
// postings (lengths by position) but far more than the documents.
std::vector<std::string> spread_images(size_t parts, uint64_t docs, uint64_t first, uint64_t gap) {
  std::vector<Bm25Index> indexes(parts);
  for (uint64_t d = 0; d < docs; ++d) {
    std::string text;
    for (uint64_t k = 0; k < 400; ++k) text += "s" + std::to_string((d * 31 + k * 7) % 997) + " ";
    for (uint64_t k = 0; k <= d % 5; ++k) text += "x ";
    bm25_index_document(indexes[d * parts / docs], first + d * gap, text);
  }
  std::vector<std::string> images;
  for (Bm25Index& index : indexes) images.push_back(encode_qbm3(freeze_bm25_index(std::move(index))).value());
  return images;
}

// Images whose documents are longer than 65,535 tokens, reached through
// many terms of one or a few occurrences (the sum grows past that bound
// term by term) or through one term of many, beside short documents.
std::vector<std::string> long_document_images(size_t parts) {
  std::vector<Bm25Index> indexes(parts);
  constexpr uint64_t kDocs = 12;
  for (uint64_t d = 0; d < kDocs; ++d) {
    std::string text;
    if (d % 3 == 0) {
      for (uint64_t k = 0; k < 60000; ++k) text += "m" + std::to_string(k) + (k % 3 == 0 ? " again " : " ");
    } else if (d % 3 == 1) {
      for (uint64_t k = 0; k < 66000; ++k) text += "one ";
    } else {
      text = "short m1 m2 one";
    }
    bm25_index_document(indexes[d * parts / kDocs], d, text);
  }
  std::vector<std::string> images;
  for (Bm25Index& index : indexes) images.push_back(encode_qbm3(freeze_bm25_index(std::move(index))).value());
  return images;
}

// Images of a few thousand documents over a wide vocabulary: lists long and
// short, many tasks.
std::vector<std::string> wide_images(uint32_t seed, size_t parts) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> word(0, 20000);
  std::vector<std::string> images;
  uint64_t id = 0;
  for (size_t part = 0; part < parts; ++part) {
    std::vector<std::string> texts(2000);
    for (std::string& text : texts) {
      for (int i = 0; i < 30; ++i) text += "t" + std::to_string(word(rng) % (1 + word(rng))) + " ";
    }
    std::vector<Bm25Document> docs;
    for (const std::string& text : texts) docs.push_back({id++, text});
    images.push_back(encode_qbm3(build_bm25_snapshot(docs)).value());
  }
  return images;
}

// The load term by term against the load image by image: the same index,
// or the same error, on a pool of four threads and on the caller's.
void expect_load_as_by_image(const std::vector<std::string>& images, const std::string& where) {
  const std::vector<std::string_view> views(images.begin(), images.end());
  for (bool on_arena : {true, false}) {
    core::Result<std::optional<Bm25Index>> fast = std::optional<Bm25Index>();
    core::Result<std::optional<Bm25Index>> plain = std::optional<Bm25Index>();
    const auto load = [&] {
      fast = load_bm25_index_from_qbm3(views);
      plain = detail::load_bm25_index_from_qbm3_by_image(views);
    };
    if (on_arena) {
      oneapi::tbb::task_arena arena(4);
      arena.execute(load);
    } else {
      load();
    }
    const std::string at = where + (on_arena ? " on 4 threads" : " on the caller's pool");
    ASSERT_EQ(fast.is_ok(), plain.is_ok()) << at << ": " << (fast.is_ok() ? plain.message() : fast.message());
    if (!fast.is_ok()) {
      EXPECT_EQ(fast.message(), plain.message()) << at;
      continue;
    }
    ASSERT_EQ(fast->has_value(), plain->has_value()) << at;
    if (fast->has_value()) expect_same_index(**fast, **plain, at);
  }
}

TEST(Bm25LoadTest, TermByTermLoadEqualsTheLoadImageByImage) {
  struct Case {
    std::string name;
    std::vector<std::string> images;
  };
  std::vector<Case> cases;
  for (uint32_t seed : {1u, 2u, 5u}) {
    for (size_t parts : {1u, 3u, 9u}) {
      for (bool sparse_ids : {false, true}) {
        cases.push_back({"awkward seed " + std::to_string(seed) + " parts " + std::to_string(parts) +
                             (sparse_ids ? " sparse ids" : " dense ids"),
                         awkward_images(seed, parts, sparse_ids)});
      }
    }
  }
  // Ids a few apart: dense by the postings, wider than the documents.
  cases.push_back({"spread ids", spread_images(1, 500, 3, 700)});
  cases.push_back({"spread ids, two parts", spread_images(2, 500, uint64_t{1} << 31, 700)});
  cases.push_back({"ids one apart", spread_images(3, 500, 0, 1)});
  // Ids far apart: the lengths go through the map.
  cases.push_back({"ids far apart", spread_images(2, 300, 11, 3000000)});
  cases.push_back({"long documents", long_document_images(1)});
  cases.push_back({"long documents, three parts", long_document_images(3)});
  cases.push_back({"wide", wide_images(7, 3)});
  cases.push_back({"wide, one part", wide_images(8, 1)});
  // The same parts twice, and in reverse order: upserted ids, unsorted joints.
  {
    std::vector<std::string> twice = wide_images(9, 2);
    twice.push_back(twice[0]);
    cases.push_back({"a part twice", twice});
    std::vector<std::string> reversed = wide_images(10, 3);
    std::reverse(reversed.begin(), reversed.end());
    cases.push_back({"parts reversed", reversed});
  }
  for (const Case& c : cases) {
    expect_load_as_by_image(c.images, c.name);
    if (HasFailure()) return;
  }
}

TEST(Bm25LoadTest, TermByTermLoadRefusesAsTheLoadImageByImage) {
  const std::vector<std::string> images = awkward_images(3, 3, false);
  const auto view = parse_qbm3_header(images[1]);
  ASSERT_TRUE(view.is_ok());
  const uint64_t first_list = view->postings_base + view->dict[0].postings_offset;
  // Stated counts one more and one less than the postings.
  for (int delta : {1, -1}) {
    for (size_t entry : {size_t{0}, view->dict.size() / 2, view->dict.size() - 1}) {
      std::vector<std::string> changed = images;
      const uint64_t at = view->postings_base + view->dict[entry].postings_offset;
      const uint32_t count = core::get_u32(changed[1], at) + static_cast<uint32_t>(delta);
      std::memcpy(changed[1].data() + at, &count, 4);
      expect_load_as_by_image(changed, "count " + std::to_string(delta) + " at entry " + std::to_string(entry));
    }
  }
  // Seeded byte flips and cuts over the postings of the middle image.
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint64_t> where(first_list, images[1].size() - 1);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> changed = images;
    const uint64_t at = where(rng);
    if (round % 4 == 3) {
      changed[1].resize(static_cast<size_t>(at));
    } else {
      changed[1][at] = static_cast<char>(changed[1][at] ^ (1 << (round % 8)));
    }
    expect_load_as_by_image(changed, "round " + std::to_string(round) + " at " + std::to_string(at));
    if (HasFailure()) return;
  }
}

// Seeded awkward texts: Unicode, empty texts, repeated tokens, punctuation,
// now and then a term of 65,535 bytes or a document of more than 65,535
// tokens.
std::vector<std::string> awkward_batch_texts(std::mt19937& rng, size_t n, bool huge) {
  const std::vector<std::string> words = {"w0", "w1", "w2", "w3", "café", "東京", "Straße", "ÅNGSTRÖM",
                                          "a", "zz", "Red", "\xFF", "q-r", "long_word", "w0w0", "😀x"};
  std::vector<std::string> texts(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t len = rng() % 12;  // 0 gives an empty document
    for (size_t w = 0; w < len; ++w) {
      const std::string& word = words[rng() % words.size()];
      const size_t repeats = rng() % 4 == 0 ? 1 + rng() % 5 : 1;
      for (size_t r = 0; r < repeats; ++r) texts[i] += word + (rng() % 3 ? " " : ", ");
    }
  }
  if (huge && n > 2) {
    texts[rng() % n] += " " + std::string(65535, 'k') + " w1";
    std::string& long_text = texts[rng() % n];
    for (size_t t = 0; t < 70000; ++t) long_text += " l" + std::to_string(t % 700);
  }
  return texts;
}

// A table filled batch by batch through the flat batches holds what the
// snapshots of the same documents give (maps, counts, term table, answers),
// and each batch's image has the bytes of encoding its snapshot: over ids
// with gaps, shuffled or repeated (those go through the snapshot), and any
// split into ranges and shares.
TEST(Bm25BatchTest, BatchesAddAsTheirSnapshotsWithTheSameImage) {
  struct Split {
    size_t per_range;
    size_t shares;
  };
  const Split splits[] = {{1, 1}, {7, 3}, {64, 16}, {1000, 2}, {512, 16}};
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed * 7919);
    Bm25Index via_batch;
    Bm25Index via_snapshot;
    Bm25Index via_documents;
    uint64_t next_id = 10;
    const size_t sizes[] = {3, 1, 40, 0, 129, 300, 2, 700, 64, 1500};
    for (size_t step = 0; step < std::size(sizes); ++step) {
      const std::vector<std::string> texts = awkward_batch_texts(rng, sizes[step], step == 5 || step == 8);
      std::vector<uint64_t> ids(texts.size());
      for (uint64_t& id : ids) id = (next_id += rng() % 4 == 0 ? 3 : 1);
      if (step == 6) std::reverse(ids.begin(), ids.end());
      if (step == 7) ids[ids.size() - 1] = ids[3];
      std::vector<Bm25Document> docs;
      for (size_t i = 0; i < texts.size(); ++i) docs.push_back({ids[i], texts[i]});
      const Split split = splits[step % std::size(splits)];
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);

      const Bm25Snapshot snapshot = build_bm25_snapshot(docs);
      std::vector<std::string> want_terms;
      const auto want_image = encode_qbm3(snapshot, &want_terms);
      Bm25BatchImage built = detail::build_bm25_batch_with_qbm3_in_ranges(docs, split.per_range, split.shares);
      ASSERT_TRUE(want_image.is_ok() && built.image.is_ok()) << where;
      EXPECT_EQ(*built.image, *want_image) << where;
      EXPECT_EQ(built.sorted_terms, want_terms) << where;
      EXPECT_FALSE(built.batch.snapshot.has_value()) << where;
      // The batch stands for the snapshot.
      Bm25Batch copy = built.batch;
      EXPECT_EQ(bm25_batch_snapshot(std::move(copy)), snapshot) << where;

      bm25_add_batch(via_batch, std::move(built.batch));
      bm25_add_snapshot(via_snapshot, Bm25Snapshot(snapshot));
      bm25_add_documents(via_documents, docs);
      expect_same_index(via_batch, via_snapshot, where + " (snapshots)");
      EXPECT_EQ(via_batch.postings, via_documents.postings) << where;
      EXPECT_EQ(via_batch.doc_freq, via_documents.doc_freq) << where;
      EXPECT_EQ(via_batch.doc_lengths, via_documents.doc_lengths) << where;
    }
    // The public entries: a list split on a pool and a short one.
    const std::vector<std::string> texts = awkward_batch_texts(rng, 5000, true);
    std::vector<Bm25Document> docs;
    for (size_t i = 0; i < texts.size(); ++i) docs.push_back({++next_id, texts[i]});
    Bm25BatchImage built;
    tbb::task_arena(4).execute([&] { built = build_bm25_batch_with_qbm3(docs); });
    std::vector<std::string> want_terms;
    const auto want_image = encode_qbm3(build_bm25_snapshot(docs), &want_terms);
    ASSERT_TRUE(want_image.is_ok() && built.image.is_ok());
    EXPECT_EQ(*built.image, *want_image);
    EXPECT_EQ(built.sorted_terms, want_terms);
    bm25_add_batch(via_batch, std::move(built.batch));
    bm25_add_batch(via_snapshot, build_bm25_batch(docs));
    bm25_add_documents(via_documents, docs);
    const std::span<const Bm25Document> few(docs.data(), 30);
    for (Bm25Document& d : docs) d.doc_id += 100000;
    Bm25BatchImage short_one = build_bm25_batch_with_qbm3(few);
    EXPECT_TRUE(short_one.batch.snapshot.has_value());
    bm25_add_batch(via_batch, std::move(short_one.batch));
    bm25_add_snapshot(via_snapshot, build_bm25_snapshot(few));
    bm25_add_documents(via_documents, few);
    expect_same_index(via_batch, via_snapshot, "public entries");
    EXPECT_EQ(via_batch.postings, via_documents.postings);
    EXPECT_EQ(via_batch.doc_freq, via_documents.doc_freq);
  }
}

// The frequencies of a snapshot go in through the term table's records;
// a snapshot whose frequency map does not walk beside its lists (other
// order, a term without a list, a list without a frequency) adds what the
// maps say all the same.
TEST(Bm25BatchTest, SnapshotFrequenciesAddThroughTheTableInAnyOrder) {
  Bm25Index index;
  bm25_add_documents(index, std::vector<Bm25Document>{{1, "alpha beta"}, {2, "beta gamma"}});
  ASSERT_TRUE(index.term_table.in_step(index));
  Bm25Snapshot snapshot;
  snapshot.postings["beta"] = {{3, 1}};
  snapshot.postings["delta"] = {{3, 2}};
  snapshot.postings["epsilon"] = {{4, 1}};
  snapshot.postings["alpha"] = {{4, 1}};
  // Inserted in another order than the lists, with a term of no list and
  // no frequency for "epsilon".
  snapshot.doc_freq["zeta"] = 5;
  snapshot.doc_freq["alpha"] = 1;
  snapshot.doc_freq["delta"] = 1;
  snapshot.doc_freq["beta"] = 1;
  snapshot.doc_freq["gamma"] = 2;
  snapshot.doc_lengths.insert_or_assign(3, 3);
  snapshot.doc_lengths.insert_or_assign(4, 2);
  snapshot.doc_count = 2;
  snapshot.postings_sorted = true;
  bm25_add_snapshot(index, std::move(snapshot));
  const Bm25DocFreqMap want = {{"alpha", 2}, {"beta", 3}, {"gamma", 3}, {"delta", 1}, {"epsilon", 0}, {"zeta", 5}};
  EXPECT_EQ(index.doc_freq, want);
  for (const char* term : {"alpha", "beta", "delta", "epsilon"}) {
    const Bm25TermTable::Term* t = index.term_table.find(term);
    ASSERT_NE(t, nullptr) << term;
    ASSERT_NE(t->doc_freq, nullptr) << term;
    EXPECT_EQ(*t->doc_freq, want.at(term)) << term;
  }
  EXPECT_TRUE(index.term_table.in_step(index));
}

}  // namespace
}  // namespace quivra::sparse
