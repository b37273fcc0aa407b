// GoogleTest check that two live BM25 indexes hold the same thing: their
// maps, counts and average, and every term-table record (postings, lengths,
// blocks and impacts), so that a fast way of building an index can be
// compared with the plain one. Header-only: included by tests that link the
// sparse library (the tests of this folder and of the folders above it).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sparse/bm25.h"

namespace quivra::test_util {

inline void expect_same_bm25_index(const sparse::Bm25Index& got, const sparse::Bm25Index& want,
                                   const std::string& where) {
  EXPECT_EQ(got.postings, want.postings) << where;
  EXPECT_EQ(got.doc_lengths, want.doc_lengths) << where;
  EXPECT_EQ(got.doc_freq, want.doc_freq) << where;
  EXPECT_EQ(got.total_tokens, want.total_tokens) << where;
  EXPECT_EQ(got.doc_count, want.doc_count) << where;
  EXPECT_EQ(got.avg_doc_len, want.avg_doc_len) << where;
  EXPECT_EQ(got.postings_sorted, want.postings_sorted) << where;
  EXPECT_TRUE(got.term_table.in_step(got)) << where;
  ASSERT_EQ(got.term_table.size(), want.term_table.size()) << where;
  for (const auto& [term, list] : want.postings) {
    const sparse::Bm25TermTable::Term* a = got.term_table.find(term);
    const sparse::Bm25TermTable::Term* b = want.term_table.find(term);
    ASSERT_TRUE(a != nullptr && b != nullptr) << where << " " << term;
    EXPECT_EQ(a->postings, &got.postings.find(term)->second) << where;
    EXPECT_EQ(*a->postings, *b->postings) << where << " " << term;
    ASSERT_TRUE(a->doc_freq != nullptr && b->doc_freq != nullptr) << where;
    EXPECT_EQ(*a->doc_freq, *b->doc_freq) << where << " " << term;
    EXPECT_EQ(a->doc_lens, b->doc_lens) << where << " " << term;
    EXPECT_EQ(a->ascending, b->ascending) << where << " " << term;
    EXPECT_EQ(a->text, term) << where;
    ASSERT_EQ(a->blocks.size(), b->blocks.size()) << where << " " << term;
    for (size_t i = 0; i < a->blocks.size(); ++i) {
      EXPECT_EQ(a->blocks[i].last_doc, b->blocks[i].last_doc) << where << " " << term << " block " << i;
      EXPECT_EQ(a->blocks[i].impacts.count, b->blocks[i].impacts.count) << where << " " << term;
      EXPECT_EQ(a->blocks[i].impacts.pairs, b->blocks[i].impacts.pairs) << where << " " << term;
    }
    EXPECT_EQ(a->impacts.count, b->impacts.count) << where << " " << term;
    EXPECT_EQ(a->impacts.pairs, b->impacts.pairs) << where << " " << term;
  }
}

}  // namespace quivra::test_util
