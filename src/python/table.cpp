// The methods of Table: add, add_arrow and search. Each converts its
// arguments first (user code such as __index__ or __arrow_c_stream__ may call
// back into the same Database), then takes its Database exclusively and runs
// the engine with the interpreter lock held.
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "python/arrow_documents.h"
#include "python/arrow_stream.h"
#include "python/database.h"
#include "python/documents.h"
#include "python/gil.h"
#include "python/method_texts.h"
#include "python/results.h"
#include "python/search_options.h"
#include "python/to_python.h"
#include "search/table_search.h"
#include "db/arrow_batch.h"
#include "db/bulk_ingest.h"
#include "db/embedding_dimension.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::python {
namespace {

TableData& table_of(PyObject* self) { return object_of<TableData>(self).payload; }

BorrowFlag& database_flag(const TableData& table) { return object_of<DatabaseData>(table.database.get()).borrow; }

db::EngineDatabase& engine_of(const TableData& table) {
  return *object_of<DatabaseData>(table.database.get()).payload.engine;
}

Outcome<PyRef> count_result(const core::Result<uint64_t>& count) {
  if (count.is_error()) return engine_failure(EntryPoint::add_documents, count.message());
  return u64_to_python(*count);
}

// A refused input: a metadata value that the table's declared column would
// not keep, found by `first_refused(check)` before the engine sees the add
// (the store refuses it too, as a failure of the add).
template <typename FirstRefused>
std::optional<Failure> refused_declared_value(const TableData& table, FirstRefused&& first_refused) {
  const db::EngineDatabase& engine = engine_of(table);
  if (engine.root().empty()) return std::nullopt;
  const storage::TypedValueCheck check = db::typed_value_check(db::Table(engine.root(), table.name, engine.fs()));
  if (check.empty()) return std::nullopt;
  if (const std::optional<storage::RefusedTypedValue> refused = first_refused(check)) {
    return Failure::value_error(db::typed_value_refusal(table.name, *refused).message());
  }
  return std::nullopt;
}

// A refused input: embeddings of another length than the table's, or than
// the add's first embedding when the table has none (lengths[i] is document
// i's embedding length, 0 for none), found before the engine sees the add
// (the store refuses it too, as a failure of the add). The table is the one
// the object takes as the writer, which another writer may have made again
// since the object read it. Failing to become the writer, or a read error of
// the table's files, fails the add as the engine's failures do.
std::optional<Failure> refused_embedding_lengths(const TableData& table, std::span<const size_t> lengths) {
  // A name the store refuses is the add's own failure; an add without
  // embeddings has nothing to check.
  const bool embedded = std::any_of(lengths.begin(), lengths.end(), [](size_t n) { return n > 0; });
  if (db::validate_table_name(table.name).is_error() || !embedded) return std::nullopt;
  db::EngineDatabase& engine = engine_of(table);
  if (const core::Status writer = engine.become_writer(); writer.is_error()) {
    return engine_failure(EntryPoint::add_documents, writer.message());
  }
  const core::Status checked = db::check_embedding_lengths(engine, table.name, lengths);
  if (checked.is_ok()) return std::nullopt;
  if (checked.is_invalid_argument()) return Failure::value_error(checked.message());
  return engine_failure(EntryPoint::add_documents, checked.message());
}

// The embedding length of each document, 0 for none (an empty embedding is
// none).
std::vector<size_t> embedding_lengths(const std::vector<runtime::DocumentInput>& documents) {
  std::vector<size_t> lengths;
  lengths.reserve(documents.size());
  for (const runtime::DocumentInput& d : documents) lengths.push_back(d.embedding ? d.embedding->size() : 0);
  return lengths;
}

Outcome<PyRef> add(PyObject* self, const Arguments& args) {
  // The metadata is converted beside the documents, by column: the form the
  // segment writer and the table in memory take as it is.
  storage::MetadataBatch metadata;
  PY_ASSIGN_OR_RETURN(std::vector<runtime::DocumentInput> documents, documents_from_python(args[0], metadata));
  const TableData& table = table_of(self);
  PY_ASSIGN_OR_RETURN(Borrow use, take_database_for_table(database_flag(table)));
  if (auto refused = refused_declared_value(
          table, [&](const storage::TypedValueCheck& check) { return check.first_refused(metadata); })) {
    return std::move(*refused);
  }
  if (auto refused = refused_embedding_lengths(table, embedding_lengths(documents))) return std::move(*refused);
  return count_result(db::add_documents(engine_of(table), table.name, std::move(documents), metadata));
}

Outcome<PyRef> add_arrow(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(ArrowStream stream, read_arrow_stream(args[0], "table"));
  const TableData& table = table_of(self);
  PY_ASSIGN_OR_RETURN(Borrow use, take_database_for_table(database_flag(table)));
  db::EngineDatabase& engine = engine_of(table);
  if (engine.bulk_ingest_active(table.name)) {
    // A value refused in any batch refuses them all, before one is written:
    // an embedding that is no list of numbers,
    for (const auto& batch : stream.batches) {
      if (const core::Status checked = check_batch_embeddings(*batch); checked.is_error()) {
        return Failure::value_error(checked.message());
      }
    }
    // a value its declared column would not keep,
    if (auto refused = refused_declared_value(table, [&](const storage::TypedValueCheck& check) {
          std::optional<storage::RefusedTypedValue> first;
          for (size_t b = 0; b < stream.batches.size() && !first; ++b) {
            first = db::first_refused_typed_value(*stream.batches[b], check);
          }
          return first;
        })) {
      return std::move(*refused);
    }
    // or an embedding of another length, the documents numbered across the
    // batches.
    std::vector<size_t> lengths;
    for (const auto& batch : stream.batches) {
      const std::vector<size_t> of_batch = db::record_batch_embedding_lengths(*batch);
      lengths.insert(lengths.end(), of_batch.begin(), of_batch.end());
    }
    if (auto refused = refused_embedding_lengths(table, lengths)) return std::move(*refused);
    // One deferred segment per batch; the batches before a failure stay written.
    uint64_t written = 0;
    for (const auto& batch : stream.batches) {
      core::Result<uint64_t> count = db::ingest_record_batch(engine, table.name, *batch);
      if (count.is_error()) return count_result(count);
      written += *count;
    }
    return u64_to_python(written);
  }
  core::Result<std::vector<runtime::DocumentInput>> documents = record_batches_to_documents(stream.batches);
  if (documents.is_error()) return Failure::value_error(documents.message());
  if (auto refused = refused_declared_value(table, [&](const storage::TypedValueCheck& check) {
        std::optional<storage::RefusedTypedValue> first;
        for (size_t i = 0; i < documents->size() && !first; ++i) {
          first = check.first_refused(i, (*documents)[i].metadata);
        }
        return first;
      })) {
    return std::move(*refused);
  }
  if (auto refused = refused_embedding_lengths(table, embedding_lengths(*documents))) return std::move(*refused);
  return count_result(db::add_documents(engine, table.name, std::move(documents).value()));
}

Outcome<PyRef> search(PyObject* self, const Arguments& args) {
  const TableData& table = table_of(self);
  PY_ASSIGN_OR_RETURN(search::TableSearchOptions options, search_options_from_arguments(table.name, args));
  // Other Python threads get a moment before the search, which runs with the
  // lock held.
  yield_gil();
  PY_ASSIGN_OR_RETURN(Borrow use, take_database_for_table(database_flag(table)));
  // A query vector of another length than the table's embeddings is a bad
  // argument; the engine refuses it too, as a failure of the search.
  if (options.query_vector) {
    const core::Status checked =
        db::check_query_vector_length(engine_of(table), table.name, options.query_vector->size());
    if (checked.is_invalid_argument()) return Failure::value_error(checked.message());
  }
  core::Result<search::TableSearchResult> result = search::search_table(engine_of(table), options);
  if (result.is_error()) return engine_failure(EntryPoint::table_search, result.message());
  return new_search_results(search_results_from_table_search(std::move(result).value()));
}

PyMethodDef g_table_methods[] = {
    method_def<kAddText, add>(),
    method_def<kAddArrowText, add_arrow>(),
    method_def<kTableSearchText, search>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* table_methods() { return g_table_methods; }

}  // namespace quivra::python
