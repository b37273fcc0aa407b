// Bulk ingest: while a table is in bulk-ingest mode, every add and every
// Arrow record batch is written straight to one new segment file with its
// flush-log line and manifest entry and nothing else (no side files, no
// checkpoint, nothing in memory), and searches of the table are refused.
// Finishing the mode builds what was deferred (the index build) and, on
// request, compacts. The mode lives only in the database object: closing it
// ends the mode without a finish (the table stays segment-only, and a later
// index build completes it).
//
// Ids: a bulk document gets the bulk next id, which starts at the table's
// next id (every id the table ever held lies below it) and moves past every
// id written, explicit ones included, so ids are never reused, also by the
// normal adds after the finish.
//
// EngineDatabase::begin_bulk_ingest, bulk_ingest_active, finish_bulk_ingest
// are defined in bulk_ingest.cpp (declared with the database object).
//
// Thread-safety: on the caller's thread with exclusive use of the database
// object.
#pragma once

#include <arrow/record_batch.h>

#include <cstdint>
#include <string_view>

#include "core/file_system.h"
#include "core/status.h"
#include "db/table.h"
#include "runtime/ingest_flush_options.h"

namespace quivra::db {

class EngineDatabase;

// Writes the batch as one deferred segment of a table in bulk-ingest mode;
// answers the documents written (a batch of no rows answers 0 in any mode).
// The bulk next id moves past the largest id written. Errors: "ingest_record_batch
// requires bulk ingest mode", an embedding of another length than the
// table's (check_embedding_lengths), the conversion's
// (record_batch_to_documents): nothing written, the next id unchanged; the
// flush's.
core::Result<uint64_t> ingest_record_batch(EngineDatabase& db, std::string_view table,
                                           const arrow::RecordBatch& batch);

// Converts the batch with ids from `start_id` on and flushes it as one
// segment (flush-log line from its smallest id); answers the count, 0 (and
// nothing written) when no row has text. `largest_id`, when given, receives
// the largest id written.
core::Result<uint64_t> flush_record_batch(const Table& table, uint64_t start_id, const arrow::RecordBatch& batch,
                                          const runtime::IngestFlushOptions& options, uint64_t* largest_id = nullptr);

}  // namespace quivra::db
