/*
 * Builds the BM25 snapshot of one segment. A reader limited to the id and text fields yields
 * batches in file order. Each batch's id-text pairs become documents added to one index, which is
 * frozen once the last batch is done.
 */
#include "storage/segment_bm25.h"

#include "sparse/bm25.h"
#include "storage/segment_file.h"

namespace quivra::storage {

core::Result<sparse::Bm25Snapshot> build_bm25_from_segment(const std::string& path, core::FileSystem& fs) {
  return core::capture_exceptions([&]() -> core::Result<sparse::Bm25Snapshot> {
    ASSIGN_OR_RETURN(std::unique_ptr<SegmentReader> reader, open_segment_reader(path, kSegmentReadBatchRows, {"id", "text"}, fs));
    sparse::Bm25Index index;
    while (true) {
      ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader->next());
      // A null batch marks the end of the file.
      if (batch == nullptr) break;
      ASSIGN_OR_RETURN(auto pairs, read_batch_id_text(*batch));
      std::vector<sparse::Bm25Document> docs;
      docs.reserve(pairs.size());
      for (const auto& [id, text] : pairs) docs.push_back({id, text});
      sparse::bm25_add_documents(index, docs);
    }
    return sparse::freeze_bm25_index(std::move(index));
  });
}

}  // namespace quivra::storage
