// The length of a table's embeddings (its dimension), and the refusals of
// embeddings and query vectors of another length.
//
// A table's dimension is fixed by the first embedding it holds: every
// embedding added later, and every query vector it is searched with, has
// that many numbers, for as long as the table holds an embedding. A table
// left with none (every row that had one deleted and compacted away, or the
// table dropped and made again) takes the length of the next embedding
// added. An empty embedding is no embedding. The dimension is known from,
// in this order: the table's corpus in memory, what this object last found
// on disk or wrote (Table::embedding_dim), the vector side files of the
// listed segments (table_vector_dimension), and last the embedding columns
// of the listed segment files themselves (a bulk load writes no side files
// before its finish). An add checks its lengths once its object is the
// writer, so against the table as the last writer left it.
//
// Thread-safety: as the database object; the checks of an add need its
// exclusive use (they remember what they found in the table object).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/status.h"

namespace quivra::db {

class EngineDatabase;

// The table's dimension; none while the table holds no embedding. The disk
// is read only when memory knows none, and a dimension found there is
// remembered in the table object. Errors: the table name's, the manifest's
// and the segment files' read errors (a vector side file that cannot be read
// is passed over for the segment files).
core::Result<std::optional<size_t>> table_embedding_dimension(EngineDatabase& db, std::string_view table);

// Refuses (invalid argument) an add whose embeddings do not all have the
// table's dimension. lengths[i] is the embedding length of document i of
// the add (its position in the add), 0 for a document without one. A table
// without a dimension takes the length of the add's first embedding, and
// then every other embedding of the add must have it. Nothing is read when
// no document has an embedding. Messages: "document {i}: embedding has {n}
// numbers, table {t} holds embeddings of {d}"; within an add to a table
// without a dimension, "document {i}: embedding has {n} numbers, document
// {j} of the same add has {d} (table {t})". Errors of
// table_embedding_dimension are passed on. REQUIRES: the object is the
// writer (EngineDatabase::become_writer), so that the table is the one the
// add goes to.
core::Status check_embedding_lengths(EngineDatabase& db, std::string_view table, std::span<const size_t> lengths);

// The common length of `lengths` (see check_embedding_lengths), none when
// every length is 0. REQUIRES: the lengths passed check_embedding_lengths.
std::optional<size_t> added_embedding_length(std::span<const size_t> lengths);

// Records in the table object that the table holds embeddings of `dim`
// numbers (an add wrote some where its corpus does not show them: bulk
// ingest).
void note_embedding_dimension(EngineDatabase& db, std::string_view table, size_t dim);

// Refuses (invalid argument) a query vector of `length` numbers for a table
// whose dimension, as memory or the segments' vector files know it, is
// another: "query vector has {n} numbers, table {t} holds embeddings of
// {d}". A table without a dimension (or a name no table can have) takes any
// query vector, and so does one whose vector files cannot be read (the
// search reports them where it reads them).
core::Status check_query_vector_length(const EngineDatabase& db, std::string_view table, size_t length);

}  // namespace quivra::db
