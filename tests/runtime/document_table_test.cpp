// DocumentTable against std::map under several insertion orders: ascending
// iteration, lookups, lower bounds and replacement.
#include "runtime/document_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace quivra::runtime {
namespace {

CorpusDocument named(uint64_t id, int version = 0) {
  CorpusDocument d;
  d.text = std::to_string(id);
  d.text += '/';
  d.text += std::to_string(version);
  return d;
}

void expect_same(const DocumentTable& table, const std::map<uint64_t, std::string>& reference) {
  ASSERT_EQ(table.size(), reference.size());
  auto ref = reference.begin();
  for (const auto& [id, doc] : table) {
    ASSERT_NE(ref, reference.end());
    EXPECT_EQ(id, ref->first);
    EXPECT_EQ(doc.text, ref->second);
    ++ref;
  }
  for (const auto& [id, text] : reference) {
    const CorpusDocument* d = table.find(id);
    ASSERT_NE(d, nullptr) << id;
    EXPECT_EQ(d->text, text);
  }
}

TEST(DocumentTableTest, AnyInsertionOrderIteratesAscending) {
  std::mt19937_64 rng(5);
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
  };
  std::vector<uint64_t> ascending(3000), descending(3000), shuffled(3000), blocks;
  std::iota(ascending.begin(), ascending.end(), 0);
  descending.assign(ascending.rbegin(), ascending.rend());
  shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Ascending blocks given newest first: [2000, 3000), [1000, 2000), [0, 1000).
  for (uint64_t b = 3; b-- > 0;) {
    for (uint64_t i = 0; i < 1000; ++i) blocks.push_back(b * 1000 + i);
  }
  std::vector<uint64_t> sparse_ids;
  for (uint64_t i = 0; i < 500; ++i) sparse_ids.push_back((i * 7919) % 100003 + (i % 3) * (1ULL << 40));
  const Case cases[] = {
      {"ascending", ascending}, {"descending", descending}, {"shuffled", shuffled},
      {"blocks newest first", blocks}, {"sparse ids", sparse_ids},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentTable table;
    std::map<uint64_t, std::string> reference;
    for (uint64_t id : c.ids) {
      table.insert_or_assign(id, named(id));
      reference[id] = named(id).text;
    }
    expect_same(table, reference);
    // Replacing keeps the size and changes only that document.
    for (size_t i = 0; i < c.ids.size(); i += 97) {
      table.insert_or_assign(c.ids[i], named(c.ids[i], 1));
      reference[c.ids[i]] = named(c.ids[i], 1).text;
    }
    expect_same(table, reference);
    EXPECT_EQ(table.find(1ULL << 50), nullptr);
    EXPECT_FALSE(table.contains(1ULL << 50));
  }
}

TEST(DocumentTableTest, EraseKeepsTheRestFromBothRuns) {
  std::mt19937_64 rng(8);
  std::vector<uint64_t> ids(900);
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), rng);
  DocumentTable table;
  std::map<uint64_t, std::string> reference;
  for (uint64_t id : ids) {
    table.insert_or_assign(id, named(id));
    reference[id] = named(id).text;
  }
  // A few late inserts below the largest id sit in the side run.
  for (uint64_t id : {2000u, 1500u, 1700u}) {
    table.insert_or_assign(id, named(id, 1));
    reference[id] = named(id, 1).text;
  }
  const auto drop = [](uint64_t id) { return id % 3 == 0 || id == 1500; };
  size_t expected = 0;
  for (auto it = reference.begin(); it != reference.end();) {
    if (drop(it->first)) {
      ++expected;
      it = reference.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(table.erase_if(drop), expected);
  expect_same(table, reference);
  for (uint64_t id : {0u, 3u, 1500u, 897u}) EXPECT_EQ(table.find(id), nullptr) << id;
  EXPECT_EQ(table.erase_if([](uint64_t) { return false; }), 0u);
  expect_same(table, reference);
  // Inserts go on after an erase.
  table.insert_or_assign(3, named(3, 2));
  table.insert_or_assign(5000, named(5000));
  reference[3] = named(3, 2).text;
  reference[5000] = named(5000).text;
  expect_same(table, reference);
}

TEST(DocumentTableTest, LowerBoundSpansBothRuns) {
  DocumentTable table;
  for (uint64_t id : {10, 20, 30, 40}) table.insert_or_assign(id, named(id));
  for (uint64_t id : {35, 5, 25}) table.insert_or_assign(id, named(id));  // below the largest
  std::vector<uint64_t> from;
  for (auto it = table.lower_bound(21); it != table.end(); ++it) from.push_back((*it).id);
  EXPECT_EQ(from, (std::vector<uint64_t>{25, 30, 35, 40}));
  EXPECT_EQ(table.lower_bound(41), table.end());
  EXPECT_EQ((*table.lower_bound(0)).id, 5u);
  EXPECT_EQ(table.find(25)->text, "25/0");
  const DocumentTable empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
}

TEST(DocumentTableTest, EqualityIgnoresInsertionOrder) {
  DocumentTable a, b;
  for (uint64_t id : {1, 2, 3}) a.insert_or_assign(id, named(id));
  for (uint64_t id : {3, 1, 2}) b.insert_or_assign(id, named(id));
  EXPECT_TRUE(a == b);
  b.insert_or_assign(2, named(2, 1));
  EXPECT_FALSE(a == b);
}

// The generation names what the documents hold: new ids (in order or not)
// keep it; a replacement, a removal, and what a move leaves behind change
// it; a copy shares it; two tables never share one by chance.
TEST(DocumentTableTest, GenerationChangesWhenAStoredDocumentChanges) {
  DocumentTable a;
  const DocumentTable other;
  EXPECT_NE(a.generation(), other.generation());
  const uint64_t start = a.generation();
  for (uint64_t id : {5, 9, 2, 7}) a.insert_or_assign(id, named(id));
  a.store_document(11, named(11));
  EXPECT_EQ(a.generation(), start);
  EXPECT_EQ(a.erase_if([](uint64_t id) { return id == 100; }), 0u);
  EXPECT_EQ(a.generation(), start);

  std::vector<uint64_t> seen = {a.generation()};
  const auto changed = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), a.generation()), 0);
    seen.push_back(a.generation());
  };
  a.insert_or_assign(2, named(2, 1));
  changed("insert_or_assign over a stored id");
  a.insert_or_assign_fields(9, named(9, 1), {});
  changed("insert_or_assign_fields over a stored id");
  a.store_document(5, named(5, 1));
  changed("store_document over a stored id");
  EXPECT_EQ(a.erase_if([](uint64_t id) { return id == 7; }), 1u);
  changed("erase_if");

  DocumentTable copy = a;
  EXPECT_EQ(copy.generation(), a.generation());
  DocumentTable moved = std::move(copy);
  EXPECT_EQ(moved.generation(), a.generation());
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is under test
  EXPECT_NE(copy.generation(), a.generation());
  DocumentTable assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.generation(), a.generation());
  EXPECT_TRUE(assigned == a);
  EXPECT_NE(moved.generation(), a.generation());  // NOLINT(bugprone-use-after-move)
}

// Metadata held by column gives back, for every reader, the maps it was
// given: after shuffled inserts, replacements that drop and add keys, and
// erasures that compact the slots. Values cover missing keys, the empty
// text, white space, Unicode and keys first seen late.
TEST(DocumentTableTest, MetadataByColumnGivesBackTheMaps) {
  std::mt19937_64 rng(21);
  const char* values[] = {"", " 12 ", "12", "x", "Z\u00fcrich", "\u65e5\u672c", "1e309", "a|b", "-0", "NaN"};
  const char* keys[] = {"k", "K", "\u00e9t\u00e9", "score", "late"};
  const auto random_map = [&](bool late_keys) {
    MetadataMap m;
    for (const char* key : keys) {
      if (!late_keys && std::string_view(key) == "late") continue;
      if (rng() % 3 != 0) m[key] = values[rng() % std::size(values)];
    }
    return m;
  };
  std::vector<uint64_t> ids(2000);
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), rng);
  DocumentTable table;
  std::map<uint64_t, MetadataMap> reference;
  for (uint64_t id : ids) {
    MetadataMap m = random_map(id > 1500);
    table.insert_or_assign(id, named(id), m);
    reference[id] = std::move(m);
  }
  for (size_t i = 0; i < ids.size(); i += 5) {
    MetadataMap m = random_map(true);
    table.insert_or_assign(ids[i], named(ids[i], 1), m);
    reference[ids[i]] = std::move(m);
  }
  EXPECT_EQ(table.erase_if([](uint64_t id) { return id % 4 == 1; }), 500u);
  std::erase_if(reference, [](const auto& entry) { return entry.first % 4 == 1; });
  table.insert_or_assign(7777, named(7777), {{"late", "x"}});
  reference[7777] = {{"late", "x"}};

  const MetadataColumns& columns = table.metadata_columns();
  auto ref = reference.begin();
  table.visit_slots([&](uint64_t id, size_t slot) {
    ASSERT_NE(ref, reference.end());
    EXPECT_EQ(id, ref->first);
    EXPECT_EQ(columns.row(slot), ref->second) << id;
    ++ref;
  });
  EXPECT_EQ(ref, reference.end());
  for (const auto& [id, m] : reference) {
    EXPECT_EQ(table.metadata(id), m) << id;
    for (const char* key : keys) {
      const auto it = m.find(key);
      const std::optional<std::string_view> want =
          it == m.end() ? std::nullopt : std::optional<std::string_view>(it->second);
      EXPECT_EQ(table.metadata_value(id, key), want) << id << " " << key;
    }
  }
  EXPECT_EQ(table.metadata(1), MetadataMap());  // erased
  EXPECT_EQ(table.metadata_value(99999, "k"), std::nullopt);
  EXPECT_EQ(columns.column("absent"), nullptr);
  // Each distinct text is held once, with the number it reads as.
  const MetadataColumn* k = columns.column("k");
  ASSERT_NE(k, nullptr);
  EXPECT_LE(k->dictionary_size(), std::size(values));
  for (uint32_t code = 1; code <= k->dictionary_size(); ++code) {
    EXPECT_EQ(k->find(k->text(code)), code);
    const std::optional<double> n = metadata_text_number(k->text(code));
    ASSERT_EQ(k->number(code).has_value(), n.has_value()) << k->text(code);
    if (n && !std::isnan(*n)) {
      EXPECT_EQ(*k->number(code), *n);
    }
  }
  EXPECT_EQ(k->number(k->find(" 12 ")), 12.0);
  EXPECT_EQ(k->number(k->find("x")), std::nullopt);
  EXPECT_EQ(k->find("never"), MetadataColumn::kMissing);
}

TEST(DocumentTableTest, EqualityComparesMetadata) {
  DocumentTable a, b;
  a.insert_or_assign(1, named(1), {{"k", "v"}});
  b.insert_or_assign(1, named(1), {{"k", "v"}});
  EXPECT_TRUE(a == b);
  b.insert_or_assign(1, named(1), {{"k", "w"}});
  EXPECT_FALSE(a == b);
  b.insert_or_assign(1, named(1), {});
  EXPECT_FALSE(a == b);
}

// Keys and values of seeded awkward rows: the empty key, Unicode, empty
// texts, numbers as text with spaces, non-numbers and huge values.
const std::vector<std::string> kAwkwardKeys = {"", "a", "city", "price", "zz", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5"};
const std::vector<std::string> kAwkwardValues = {"",  " 12 ", "12", "1e400", "-0",    "nan?", "\xe2\x82\xac 5",
                                                 "x", "7",    "  ", "Paris", "1e-5", "99999999999999999999"};

// The two tables' metadata columns hold the same dictionaries, numbers and
// codes.
void expect_same_columns(const DocumentTable& one, const DocumentTable& other) {
  const MetadataColumns& a = one.metadata_columns();
  const MetadataColumns& b = other.metadata_columns();
  ASSERT_EQ(a.keys().size(), b.keys().size());
  for (const auto& [key, position] : a.keys()) {
    const MetadataColumn* x = a.column(key);
    const MetadataColumn* y = b.column(key);
    ASSERT_NE(y, nullptr) << key;
    ASSERT_EQ(x->dictionary_size(), y->dictionary_size()) << key;
    for (uint32_t code = 1; code <= x->dictionary_size(); ++code) {
      EXPECT_EQ(x->text(code), y->text(code)) << key;
      EXPECT_EQ(x->number(code), y->number(code)) << key;
    }
    EXPECT_TRUE(std::equal(x->codes().begin(), x->codes().end(), y->codes().begin(), y->codes().end())) << key;
  }
}

TEST(DocumentTableTest, RowsInTheSegmentFormEqualTheMapForm) {
  // Seeded awkward rows placed once through MetadataMap and once in the
  // segment files' form: missing keys, keys first seen late (sorting before
  // and after the known ones), Unicode, empty texts and values, numbers as
  // text with spaces, non-numbers, huge values, replacements and deletes.
  const std::vector<std::string>& keys = kAwkwardKeys;
  const std::vector<std::string>& values = kAwkwardValues;
  std::mt19937 rng(7);
  DocumentTable plain;
  DocumentTable fields;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t id = step % 5 == 0 ? rng() % 300 : static_cast<uint64_t>(step);
    if (step % 97 == 0) {
      const auto drop = [&](uint64_t x) { return x % 13 == id % 13; };
      EXPECT_EQ(plain.erase_if(drop), fields.erase_if(drop));
      continue;
    }
    PlainMetadataMap row;
    // Keys open up over time, so columns are added mid-way.
    const size_t open = std::min(keys.size(), 1 + static_cast<size_t>(step / 500));
    for (size_t k = 0; k < open; ++k) {
      if (rng() % 3 != 0) row[keys[k]] = values[rng() % values.size()];
    }
    CorpusDocument doc = named(id, step);
    if (step % 11 == 0) doc.text.clear();
    plain.insert_or_assign(id, doc, MetadataMap(row.begin(), row.end()));
    fields.insert_or_assign_fields(id, doc, row);
  }
  EXPECT_TRUE(plain == fields);
  expect_same_columns(plain, fields);
  const MetadataColumns& a = plain.metadata_columns();
  for (const auto& [key, position] : a.keys()) {
    const MetadataColumn* x = a.column(key);
    plain.visit_slots([&](uint64_t id, size_t slot) {
      EXPECT_EQ(x->code_at(slot) == MetadataColumn::kMissing, !plain.metadata_value(id, key).has_value()) << key;
    });
  }
}

TEST(DocumentTableTest, RunsByColumnEqualTheRowByRowForm) {
  // Seeded awkward rows placed row by row in the segment files' form and, in
  // runs, by column (each run's values coded against a dictionary of its
  // own, holding texts no row of the run keeps and keys no row holds):
  // missing keys, keys first seen late, Unicode, empty texts and values,
  // numbers as text with spaces, non-numbers, huge values, ids repeated
  // within a run and across runs, and deletes between runs.
  const std::vector<std::string>& keys = kAwkwardKeys;
  const std::vector<std::string>& values = kAwkwardValues;
  std::mt19937 rng(19);
  DocumentTable rows;
  DocumentTable runs;
  for (int run = 0; run < 120; ++run) {
    if (run % 17 == 16) {
      const uint64_t cut = rng() % 11;
      const auto drop = [&](uint64_t x) { return x % 11 == cut; };
      EXPECT_EQ(rows.erase_if(drop), runs.erase_if(drop));
      continue;
    }
    const size_t length = rng() % 40;
    const size_t open = std::min(keys.size(), 1 + static_cast<size_t>(run / 15));
    std::vector<std::vector<std::string>> texts(keys.size());  // per key, the run's dictionary
    std::vector<std::vector<uint32_t>> codes(keys.size(), std::vector<uint32_t>(length, 0));
    for (size_t k = 0; k < keys.size(); ++k) {
      // Dictionaries in shuffled order, with a text the run never uses.
      texts[k] = values;
      std::shuffle(texts[k].begin(), texts[k].end(), rng);
    }
    // Some keys no row of the run holds; they are listed or left out (either
    // way the run's rows lose them).
    std::vector<bool> held(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) held[k] = k + 1 < open && rng() % 4 != 0;
    std::vector<size_t> slots;
    for (size_t r = 0; r < length; ++r) {
      const uint64_t id = rng() % 4 == 0 ? rng() % (run * 40 + 1) : static_cast<uint64_t>(run * 40 + r);
      PlainMetadataMap row;
      for (size_t k = 0; k < keys.size(); ++k) {
        if (!held[k] || rng() % 3 == 0) continue;
        const uint32_t code = 1 + static_cast<uint32_t>(rng() % (values.size() - 1));
        codes[k][r] = code;
        row[keys[k]] = texts[k][code - 1];
      }
      CorpusDocument doc = named(id, run * 40 + static_cast<int>(r));
      if (r % 9 == 0) doc.text.clear();
      rows.insert_or_assign_fields(id, doc, row);
      slots.push_back(runs.store_document(id, doc));
    }
    std::vector<std::vector<std::string_view>> views(keys.size());
    std::vector<MetadataRunColumn> columns;
    for (size_t k = 0; k < keys.size(); ++k) {
      views[k].assign(texts[k].begin(), texts[k].end());
      if (k < open && (held[k] || rng() % 2 == 0)) columns.push_back(MetadataRunColumn{keys[k], views[k], codes[k]});
    }
    std::shuffle(columns.begin(), columns.end(), rng);
    runs.set_metadata_rows(slots, columns);
  }
  EXPECT_TRUE(rows == runs);
  expect_same_columns(rows, runs);
}

}  // namespace
}  // namespace quivra::runtime
