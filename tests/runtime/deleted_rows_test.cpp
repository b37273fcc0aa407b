// The deleted rows of a corpus per partition: counted against the documents
// as they stand (embedded, of the length asked for, in the corpus at all),
// and counted again whenever the documents or the set change.
#include "runtime/deleted_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/corpus_operations.h"
#include "runtime_test_util.h"

namespace quivra::runtime {
namespace {

using testing::deferred;
using testing::doc;

// Ids 0 .. 11: embeddings of length 2, but 4 (none) and 7 (length 3).
TableCorpus twelve_documents() {
  TableCorpus corpus;
  std::vector<DocumentInput> docs;
  for (uint64_t id = 0; id < 12; ++id) {
    if (id == 4) {
      docs.push_back(doc("no embedding"));
    } else {
      docs.push_back(doc("d", std::vector<float>(id == 7 ? 3 : 2, 1.0f)));
    }
  }
  corpus_add_documents(corpus, std::move(docs), 1, deferred());
  return corpus;
}

DeletedIds set_of(core::IdSet ids) { return std::make_shared<const core::IdSet>(std::move(ids)); }

TEST(DeletedRowCountsTest, CountsTheEmbeddedDocumentsOfEachPartition) {
  const TableCorpus corpus = twelve_documents();
  // 4 has no embedding, 7 another length, 40 no document: none counts.
  const DeletedIds deleted = set_of({0, 1, 3, 4, 7, 9, 10, 40});
  struct Case {
    size_t dim;
    uint32_t partitions;
    std::vector<uint64_t> counts;
  };
  const Case cases[] = {
      {2, 1, {5}},
      {2, 3, {3, 2, 0}},  // 0, 3, 9 | 1, 10 | none
      {2, 4, {1, 2, 1, 1}},  // 0 | 1, 9 | 10 | 3
      {3, 2, {0, 1}},     // 7 alone
      {5, 2, {0, 0}},
      {2, 0, {5}},        // no partition count: one partition
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, deleted, c.dim, c.partitions), c.counts)
        << "dim " << c.dim << " partitions " << c.partitions;
  }
  // Asked again, in another order: the same counts.
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, deleted, 2, 3), (std::vector<uint64_t>{3, 2, 0}));
  // Nothing deleted: zeros.
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, nullptr, 2, 3), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, set_of({}), 2, 2), (std::vector<uint64_t>{0, 0}));
}

TEST(DeletedRowCountsTest, CountsAgainAfterTheDocumentsOrTheSetChange) {
  TableCorpus corpus = twelve_documents();
  const DeletedIds deleted = set_of({4, 5, 7, 12, 13});
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, deleted, 2, 1), (std::vector<uint64_t>{1}));
  // An add (12 and 13, embedded) counts them.
  corpus_add_documents(corpus, {doc("d", std::vector<float>{1, 2}), doc("d", std::vector<float>{3, 4})}, 1,
                       deferred());
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, deleted, 2, 1), (std::vector<uint64_t>{3}));
  // A replaced document (4 now embedded, 5 no more) is counted as it stands.
  corpus_upsert_document(corpus, 4, doc("d", std::vector<float>{0, 1}), 1);
  corpus_upsert_document(corpus, 5, doc("text only"), 1);
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, deleted, 2, 1), (std::vector<uint64_t>{3}));
  corpus_upsert_document(corpus, 7, doc("d", std::vector<float>{0, 1}), 1);
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, deleted, 2, 1), (std::vector<uint64_t>{4}));
  // Another set: its own counts; the copy of a corpus keeps none of them.
  EXPECT_EQ(corpus.deleted_rows.count(corpus.documents, set_of({0, 1}), 2, 2), (std::vector<uint64_t>{1, 1}));
  const TableCorpus copy = corpus;
  EXPECT_EQ(copy.deleted_rows.count(copy.documents, deleted, 2, 1), (std::vector<uint64_t>{4}));
}

}  // namespace
}  // namespace quivra::runtime
