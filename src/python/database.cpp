/*
 * Binds the engine database to Python. The Database type opens a directory's engine together with
 * its table catalog; each method parses its Python arguments, then takes the object's borrow flag,
 * runs engine or SQL work, and turns the answer into Python objects. Long engine calls (open, sql,
 * stream pages, fetch) run without the interpreter lock while the borrow is held. Table objects
 * keep their Database object and a table name. make_database_types must succeed before
 * database_type and table_type are non-null and before any Database or Table can be made.
 */
#include "python/database.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/provenance_json.h"
#include "python/database_arguments.h"
#include "python/from_python.h"
#include "python/gil.h"
#include "python/index_build_status.h"
#include "python/method_texts.h"
#include "python/results.h"
#include "python/to_python.h"
#include "query/engine_select.h"
#include "query/sql_dispatch.h"
#include "sql/catalog.h"
#include "db/build_status.h"
#include "db/engine_database.h"
#include "db/search_log.h"

namespace quivra::python {

DatabaseData::DatabaseData(std::string path, std::unique_ptr<db::EngineDatabase> engine,
                           core::TableCatalog catalog)
    : path(std::move(path)), engine(std::move(engine)), catalog(std::move(catalog)) {}
DatabaseData::DatabaseData(DatabaseData&&) noexcept = default;
DatabaseData::~DatabaseData() = default;

namespace {

// Both stay null until make_database_types builds them. open_database and new_table pass them to
// make_object, so the types must be made first.
PyTypeObject* g_database_type = nullptr;
PyTypeObject* g_table_type = nullptr;

// Assumes self is a Database object; the payload is reached without any type check.
DatabaseData& data_of(PyObject* self) { return object_of<DatabaseData>(self).payload; }

// Takes the Database for a method: exclusive or shared use, refused at once.
Outcome<Borrow> take(PyObject* self, bool exclusive) {
  // The Borrow moves into the Outcome and then into the caller's local `use`. The use therefore
  // lasts for the rest of the method, including the conversion of the answer to Python.
  BorrowFlag& flag = object_of<DatabaseData>(self).borrow;
  Borrow use = exclusive ? Borrow::exclusive(flag) : Borrow::shared(flag);
  if (!use.held()) return Failure::runtime_error(use.refusal());
  return use;
}

// ---- opening --------------------------------------------------------------------

struct Opened {
  std::unique_ptr<db::EngineDatabase> engine;
  core::TableCatalog catalog;
};

// Runs without the interpreter lock. A catalog that exists but cannot be
// loaded fails the open and is left as it is: opening over it would let the
// next CREATE TABLE forget every table it lists.
core::Result<Opened> open_engine(const std::string& path, bool reload) {
  // An error from the engine open returns at once, before any catalog is read.
  ASSIGN_OR_RETURN(db::EngineDatabase engine, db::open_engine_database(path, reload));
  core::Result<core::TableCatalog> catalog = sql::load_catalog(engine.fs(), path);
  // A catalog error keeps its own text behind the prefix, e.g. "cannot load catalog.json: "
  // followed by the load message.
  if (catalog.is_error()) return std::move(catalog).status().with_prefix("cannot load catalog.json: ");
  // The engine moves to the heap so that DatabaseData owns it through a unique_ptr.
  return Opened{std::make_unique<db::EngineDatabase>(std::move(engine)), std::move(catalog).value()};
}

Outcome<PyRef> open_database(std::string path, bool reload) {
  // A bad path is a bad argument, refused before the open touches the disk.
  const core::Status usable = db::check_database_path(path);
  // A path refused here is a ValueError, while a failed open below goes through engine_failure.
  if (usable.is_error()) return Failure::value_error(usable.message());
  // std::as_const hands the lock-free call a const path, so path is still intact to be moved into
  // DatabaseData below.
  core::Result<Opened> opened = without_gil(open_engine, std::as_const(path), reload);
  if (opened.is_error()) return engine_failure(EntryPoint::open_database, opened.message());
  Opened parts = std::move(opened).value();
  return make_object(g_database_type, DatabaseData(std::move(path), std::move(parts.engine), std::move(parts.catalog)));
}

// Database(path) always opens with reload true; only local() and connect() let the caller choose.
PyObject* database_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> Outcome<PyRef> {
    static const Signature signature(kDatabaseNewText.owner, kDatabaseNewText.doc);
    Arguments parsed;
    if (!signature.parse(args, kwargs, parsed)) return Failure::raised();
    PY_ASSIGN_OR_RETURN(std::string path, required_argument(parsed, 0, "path", text_from_python));
    // The path is moved into open_database, which is the last use here.
    return open_database(std::move(path), true);
  });
}

// local(path, reload=None) and connect(path, reload=None).
Outcome<PyRef> open_function(PyObject*, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string path, required_argument(args, 0, "path", text_from_python));
  // An absent reload means true, the same as Database(path).
  PY_ASSIGN_OR_RETURN(std::optional<bool> reload, optional_argument(args, 1, "reload", bool_from_python));
  return open_database(std::move(path), reload.value_or(true));
}

// ---- SQL ------------------------------------------------------------------------

Outcome<PyRef> sql_output_to_python(query::SqlOutput&& output) {
  // The output is a variant: text becomes a str, retrieval rows become search results, and an
  // analytics table becomes analytics results. Anything left must be an Error, which std::get
  // reads.
  if (auto* text = std::get_if<query::SqlOutput::Text>(&output.node)) return text_to_python(text->text);
  if (auto* rows = std::get_if<query::SelectRows>(&output.node)) {
    return new_search_results(search_results_from_select(std::move(*rows)));
  }
  if (auto* table = std::get_if<query::AnalyticsTable>(&output.node)) return new_analytics_results(std::move(*table));
  auto& error = std::get<query::SqlOutput::Error>(output.node);
  return sql_failure(error.kind, std::move(error.message));
}

query::SqlOutput run_sql(DatabaseData& data, const std::string& text) {
  // Each statement runs in its own session, made from the database data.
  query::QuerySession session = data.session();
  return query::execute_sql(session, text);
}

Outcome<PyRef> sql(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string query, required_argument(args, 0, "query", text_from_python));
  // Exclusive use is held for the whole lock-free run, so another Python thread calling this
  // object meanwhile is refused rather than sharing the engine.
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  query::SqlOutput output = without_gil(run_sql, std::ref(data_of(self)), std::as_const(query));
  return sql_output_to_python(std::move(output));
}

// A plain function, so that without_gil can call the stream's member through std::ref.
query::SelectOutcome next_page(query::SelectStream& stream) { return stream.next_page(); }

Outcome<PyRef> sql_stream(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(StreamRequest request, stream_from_arguments(args));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  PyRef pages = PyRef::steal(PyList_New(0));
  if (!pages) return Failure::raised();
  // The stream keeps working on the engine across pages, and exclusive use is held for the whole
  // loop.
  query::SelectStream stream(*data_of(self).engine, std::move(request.select), request.page_size);
  // The loop stops on stream end, an empty page, or a short page. With page_size 100 and pages of
  // 100, 100 and 37 rows, the list holds three pages and no fourth page is asked for.
  while (!stream.finished()) {
    query::SelectOutcome page = without_gil(next_page, std::ref(stream));
    if (auto* error = std::get_if<query::SelectOutcome::Error>(&page.node)) {
      return engine_failure(EntryPoint::sql_stream, std::move(error->message));
    }
    // An analytics SELECT cannot be paged here and fails the whole call. Pages already collected
    // are dropped.
    if (std::holds_alternative<query::AnalyticsTable>(page.node)) {
      return engine_failure(EntryPoint::sql_stream, "sql_stream requires a retrieval SELECT");
    }
    auto& rows = std::get<query::SelectRows>(page.node);
    if (rows.ids.empty()) break;
    // The count is read now because the rows are moved into the results on the next line.
    const size_t count = rows.ids.size();
    PY_ASSIGN_OR_RETURN(PyRef results, new_search_results(search_results_from_select(std::move(rows))));
    if (PyList_Append(pages.get(), results.get()) < 0) return Failure::raised();
    if (count < request.page_size) break;
  }
  return pages;
}

// create_table and reindex run SQL they built themselves, with the lock held.
Outcome<std::string> run_built_statement(PyObject* self, const BuiltStatement& built) {
  query::SqlOutput output = run_sql(data_of(self), built.text);
  if (auto* error = std::get_if<query::SqlOutput::Error>(&output.node)) {
    return sql_failure(error->kind, std::move(error->message));
  }
  if (auto* text = std::get_if<query::SqlOutput::Text>(&output.node)) return std::move(text->text);
  return std::string();
}

Outcome<PyRef> create_table(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(BuiltStatement built, create_table_from_arguments(args));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  PY_ASSIGN_OR_RETURN(std::string reply, run_built_statement(self, built));
  // The reply must match exactly. For table "docs" only "ok: created table docs" is accepted.
  const std::string expected = "ok: created table " + built.table;
  if (reply != expected) return Failure::value_error("create_table: unexpected reply: " + reply);
  // The table's index set is made ready before the Table object is returned. If that fails, the
  // table has already been created by the SQL above, but no Table object is returned.
  core::Result<runtime::TableCorpus*> corpus = db::ensure_table_index_set(*data_of(self).engine, built.table);
  if (corpus.is_error()) return Failure::value_error(corpus.message());
  return new_table(self, built.table);
}

Outcome<PyRef> reindex(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(BuiltStatement built, reindex_from_arguments(args));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  PY_ASSIGN_OR_RETURN(std::string reply, run_built_statement(self, built));
  // Only the prefix is checked, and the whole reply is returned to Python as a str.
  if (!reply.starts_with("ok: created index ")) return Failure::value_error("reindex: unexpected reply: " + reply);
  return text_to_python(reply);
}

// ---- tables -----------------------------------------------------------------------

Outcome<PyRef> table(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "name"));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  // An error becomes a ValueError, and no Table object is made.
  core::Result<runtime::TableCorpus*> corpus = db::ensure_table_index_set(*data_of(self).engine, name);
  if (corpus.is_error()) return Failure::value_error(corpus.message());
  return new_table(self, std::move(name));
}

Outcome<PyRef> list_tables(PyObject* self, const Arguments&) {
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, false));
  core::Result<std::vector<std::string>> names = data_of(self).engine->list_tables();
  if (names.is_error()) return engine_failure(EntryPoint::table_store, names.message());
  return texts_to_python(*names);
}

Outcome<PyRef> search_log(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "table"));
  // Defaults to 50. args[1] is null when limit was not passed, and a passed value must convert to
  // an unsigned 64-bit integer.
  uint64_t limit = 50;
  if (args[1] != nullptr) {
    PY_ASSIGN_OR_RETURN(limit, required_argument(args, 1, "limit", u64_from_python));
  }
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, false));
  // The database always has its directory: the open refuses an empty path.
  const db::EngineDatabase& engine = *data_of(self).engine;
  core::Result<std::vector<core::ProvenanceRecord>> records =
      db::read_search_log(db::Table(engine.root(), name, engine.fs()), limit);
  if (records.is_error()) return engine_failure(EntryPoint::search_log, records.message());
  // Each record's own value tree: an f32 shows as the double of exactly its
  // value (0.1f as 0.10000000149011612), where provenance_dict, read back
  // from the pretty text, shows its shortest decimal digits.
  return list_to_python(*records, [](const core::ProvenanceRecord& record) -> Outcome<PyRef> {
    return json_value_to_python(core::provenance_record_to_value(record));
  });
}

// ---- bulk ingest, index builds, cache ---------------------------------------------

Outcome<PyRef> status_result(const core::Status& status) {
  if (status.is_error()) return engine_failure(EntryPoint::table_store, status.message());
  return PyRef::none();
}

Outcome<PyRef> begin_bulk_ingest(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "table"));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  // The name is checked above; what remains is the refusal of a write this
  // object may not make (another object writes the database, or this
  // process may not write it), an OSError as for every other write.
  const core::Status begun = data_of(self).engine->begin_bulk_ingest(name);
  // An unavailable write is an OSError, and any other refusal is a ValueError.
  if (begun.is_unavailable()) return Failure::os_error(begun.message());
  if (begun.is_error()) return Failure::value_error(begun.message());
  return PyRef::none();
}

Outcome<PyRef> bulk_ingest_active(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "table"));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, false));
  // True and False are singletons, so they are borrowed and not created.
  return PyRef::borrow(data_of(self).engine->bulk_ingest_active(name) ? Py_True : Py_False);
}

Outcome<PyRef> finish_bulk_ingest(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "table"));
  PY_ASSIGN_OR_RETURN(std::optional<bool> compact, optional_argument(args, 1, "compact", bool_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<bool> reindex_bm25,
                      optional_argument(args, 2, "reindex_bm25", bool_from_python));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  db::EngineDatabase& engine = *data_of(self).engine;
  // compact and reindex_bm25 both default to false. The BM25 rebuild runs only after a successful
  // finish, and always with compact false, whatever compact was passed.
  const core::Status finished = engine.finish_bulk_ingest(name, compact.value_or(false));
  if (finished.is_error() || !reindex_bm25.value_or(false)) return status_result(finished);
  return status_result(engine.resume_index_build(name, false));
}

Outcome<PyRef> cache_stats(PyObject* self, const Arguments&) {
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, false));
  const storage::HitMiss counts = data_of(self).engine->cache_stats();
  PY_ASSIGN_OR_RETURN(PyRef hits, u64_to_python(counts.hits));
  PY_ASSIGN_OR_RETURN(PyRef misses, u64_to_python(counts.misses));
  // Answers (hits, misses) as a pair of ints.
  PyRef pair = PyRef::steal(PyTuple_Pack(2, hits.get(), misses.get()));
  if (!pair) return Failure::raised();
  return pair;
}

Outcome<PyRef> index_build_status(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "table"));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, false));
  const db::EngineDatabase& engine = *data_of(self).engine;
  // A table with no recorded build status answers None rather than raising.
  std::optional<db::IndexBuildStatus> status = db::read_index_build_status(db::Table(engine.root(), name, engine.fs()));
  if (!status) return PyRef::none();
  return new_index_build_status(std::move(*status));
}

Outcome<PyRef> resume_index_build(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "table"));
  // Unlike finish_bulk_ingest, compact is required here.
  PY_ASSIGN_OR_RETURN(bool compact, required_argument(args, 1, "compact", bool_from_python));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  return status_result(data_of(self).engine->resume_index_build(name, compact));
}

// ---- documents ---------------------------------------------------------------------

core::Result<std::vector<runtime::CorpusDocumentRecord>> fetch(db::EngineDatabase& engine, const std::string& table,
                                                               const std::vector<uint64_t>& ids) {
  return engine.fetch_documents(table, std::span<const uint64_t>(ids));
}

// Builds {"id": int, "text": str, "metadata": {key: str}}. Every metadata value becomes a str.
Outcome<PyRef> document_to_python(const runtime::CorpusDocumentRecord& record) {
  PyRef out = PyRef::steal(PyDict_New());
  PyRef metadata = PyRef::steal(PyDict_New());
  if (!out || !metadata) return Failure::raised();
  PY_ASSIGN_OR_RETURN(PyRef id, u64_to_python(record.id));
  PY_ASSIGN_OR_RETURN(PyRef text, text_to_python(record.text));
  for (const auto& [key, value] : record.metadata) {
    PY_ASSIGN_OR_RETURN(PyRef value_object, text_to_python(value));
    if (!dict_set(metadata.get(), key, value_object.get())) return Failure::raised();
  }
  if (!dict_set(out.get(), "id", id.get()) || !dict_set(out.get(), "text", text.get()) ||
      !dict_set(out.get(), "metadata", metadata.get())) {
    return Failure::raised();
  }
  return out;
}

Outcome<PyRef> fetch_documents(PyObject* self, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string name, table_name_argument(args, 0, "table"));
  PY_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, required_argument(args, 1, "ids", ids_from_python));
  PY_ASSIGN_OR_RETURN(Borrow use, take(self, true));
  core::Result<std::vector<runtime::CorpusDocumentRecord>> records =
      without_gil(fetch, std::ref(*data_of(self).engine), std::as_const(name), std::as_const(ids));
  if (records.is_error()) return engine_failure(EntryPoint::table_store, records.message());
  // The answer is keyed by id. If two records share an id, the later one replaces the earlier one
  // in the dict.
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return Failure::raised();
  for (const runtime::CorpusDocumentRecord& record : *records) {
    PY_ASSIGN_OR_RETURN(PyRef key, u64_to_python(record.id));
    PY_ASSIGN_OR_RETURN(PyRef document, document_to_python(record));
    if (PyDict_SetItem(out.get(), key.get(), document.get()) < 0) return Failure::raised();
  }
  return out;
}

// ---- the types ---------------------------------------------------------------------

PyObject* database_repr(PyObject* self) {
  // Shows the path as it was given at open, e.g. "Database(/data/db)".
  return boundary([&]() -> Outcome<PyRef> { return text_to_python("Database(" + data_of(self).path + ")"); });
}

PyObject* table_repr(PyObject* self) {
  return boundary([&]() -> Outcome<PyRef> {
    return text_to_python("Table(" + object_of<TableData>(self).payload.name + ")");
  });
}

// The array ends with the all-null entry, which Python requires.
PyMethodDef g_database_methods[] = {
    method_def<kSqlText, sql>(),
    method_def<kSqlStreamText, sql_stream>(),
    method_def<kSearchLogText, search_log>(),
    method_def<kCreateTableText, create_table>(),
    method_def<kTableText, table>(),
    method_def<kListTablesText, list_tables>(),
    method_def<kReindexText, reindex>(),
    method_def<kBeginBulkIngestText, begin_bulk_ingest>(),
    method_def<kBulkIngestActiveText, bulk_ingest_active>(),
    method_def<kFinishBulkIngestText, finish_bulk_ingest>(),
    method_def<kCacheStatsText, cache_stats>(),
    method_def<kIndexBuildStatusText, index_build_status>(),
    method_def<kResumeIndexBuildText, resume_index_build>(),
    method_def<kFetchDocumentsText, fetch_documents>(),
    {nullptr, nullptr, 0, nullptr},
};

// local and connect share one implementation; only their texts differ.
PyMethodDef g_functions[] = {
    method_def<kLocalText, open_function>(),
    method_def<kConnectText, open_function>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Unlike take, a refusal here raises the module's panic exception with "Already borrowed", not a
// RuntimeError.
Outcome<Borrow> take_database_for_table(BorrowFlag& database_flag) {
  Borrow use = Borrow::exclusive(database_flag);
  if (!use.held()) return Failure::panic(kAlreadyBorrowed);
  return use;
}

Outcome<PyRef> new_table(PyObject* database, std::string name) {
  // The Table keeps its Database object through a PyRef, alongside the table name.
  return make_object(g_table_type, TableData{PyRef::borrow(database), std::move(name)});
}

// Each type is made only while its pointer is null. If the Table type fails after the Database
// type was made, a later call builds only the Table type.
bool make_database_types() {
  if (g_database_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<DatabaseData>)},
        {Py_tp_repr, reinterpret_cast<void*>(database_repr)},
        {Py_tp_new, reinterpret_cast<void*>(database_new)},
        {Py_tp_doc, const_cast<char*>(kDatabaseNewText.doc)},
        {Py_tp_methods, g_database_methods},
        {0, nullptr},
    };
    g_database_type = make_heap_type("_quivra_sdk.Database", sizeof(DatabaseObject), slots, true);
    if (g_database_type == nullptr) return false;
  }
  if (g_table_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<TableData>)},
        {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
        {Py_tp_methods, table_methods()},
        {0, nullptr},
    };
    g_table_type = make_heap_type("_quivra_sdk.Table", sizeof(TableObject), slots, false);
    if (g_table_type == nullptr) return false;
  }
  return true;
}

// Null until make_database_types has succeeded for that type.
PyTypeObject* database_type() { return g_database_type; }
PyTypeObject* table_type() { return g_table_type; }
PyMethodDef* database_functions() { return g_functions; }

}  // namespace quivra::python
