// IngestFlushOptions: the flags of one add of documents to a table. The table
// store computes them once per call: all set while the table is in bulk-ingest
// mode, all clear otherwise; every reader tests only its own flag.
//
// The in-memory corpus reads defer_vector_indexes, skip_bm25,
// skip_learned_sparse and skip_graph_edges (corpus_add_documents); the other
// three belong to the table store's flush.
//
// Thread-safety: plain value.
#pragma once

namespace quivra::runtime {

// Seven one-byte flags, in this order.
struct IngestFlushOptions {
  bool defer_vector_indexes = false;  // 0: no graph update after the add; no segment vector files
  bool defer_table_indexes = false;   // 1: no table-level index writing after the flush
  bool skip_compaction = false;       // 2: no automatic compaction after the flush
  bool skip_bm25 = false;             // 3: texts not added to the in-memory BM25 index
  bool skip_learned_sparse = false;   // 4: weights not added to the learned-sparse index
  bool skip_graph_edges = false;      // 5: no document-graph edges for the new ids
  bool skip_wal_sync = false;         // 6: write-ahead-log line not synced, no checkpoint

  friend bool operator==(const IngestFlushOptions&, const IngestFlushOptions&) = default;
};

// All seven flags set (bulk ingest) or all clear.
inline IngestFlushOptions ingest_flush_options_all(bool set) {
  return IngestFlushOptions{set, set, set, set, set, set, set};
}

}  // namespace quivra::runtime
