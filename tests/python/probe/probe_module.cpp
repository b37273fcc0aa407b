// _quivra_probe: a test-only extension module over the binding library. It
// reaches the binding's conversions and result classes directly, without a
// database: Python values in, the engine records they become back out as
// plain Python values; engine records in (described by Python values), the
// module's result objects out. `search`, `add`, `add_arrow`, `create_table`,
// `reindex` and `sql_stream` take the arguments of the Table and Database
// methods of those names (same text signatures) and answer what those
// methods hand to the engine: the search options, the documents, the SQL
// text, the SELECT to page. It also has a small object with a borrow flag
// whose calls can hold it without the interpreter lock, for the borrow and
// lock tests.
#include <Python.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/provenance_json.h"
#include "python/arrow_documents.h"
#include "python/arrow_stream.h"
#include "python/database.h"
#include "python/database_arguments.h"
#include "python/documents.h"
#include "python/from_python.h"
#include "python/gil.h"
#include "python/object.h"
#include "python/results.h"
#include "python/method_texts.h"
#include "python/search_options.h"
#include "python/to_python.h"

namespace quivra::python {
namespace {

// ---- engine records to Python ---------------------------------------------------

Outcome<PyRef> weights_to_python(const core::TextWeightMap& weights) {
  // Builds a list of (term, weight) tuples in the map's iteration order, for example a map holding
  // "rust" at 0.5 gives [("rust", 0.5)]; the weight is widened to a Python float.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return Failure::raised();
  for (const auto& [term, weight] : weights) {
    // The "s#" format takes an explicit length, so the term is copied by its size rather than up
    // to its first NUL byte.
    PyRef pair = PyRef::steal(Py_BuildValue("(s#d)", term.data(), static_cast<Py_ssize_t>(term.size()),
                                            static_cast<double>(weight)));
    // If the tuple could not be built the append is skipped by short-circuit, and the half-filled
    // list is dropped along with the error.
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return Failure::raised();
  }
  return list;
}

// An empty optional becomes None and the converter is never called, so every converter passed here
// must return Outcome<PyRef> for the engaged case.
template <typename T, typename Convert>
Outcome<PyRef> optional_to_python(const std::optional<T>& value, Convert&& convert) {
  if (!value) return PyRef::none();
  return convert(*value);
}

// Answers the interpreter's True and False singletons instead of building a new object.
Outcome<PyRef> bool_to_python(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

// Stores the value under key only when the conversion succeeded and produced a non-null object, so
// callers can chain many puts with && and stop at the first false.
bool put(PyObject* dict, const char* key, Outcome<PyRef> value) {
  return value.ok() && value.value() && dict_set(dict, key, value.value().get());
}

// A document becomes a dict with text, embedding (None when absent), metadata (a dict of text
// values) and sparse (None or (term, weight) pairs); metadata is filled first, so a bad value
// fails before any outer key is set.
Outcome<PyRef> document_to_python(const runtime::DocumentInput& doc) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return Failure::raised();
  PyRef metadata = PyRef::steal(PyDict_New());
  if (!metadata) return Failure::raised();
  for (const auto& [key, value] : doc.metadata) {
    PY_ASSIGN_OR_RETURN(PyRef text, text_to_python(value));
    if (!dict_set(metadata.get(), key, text.get())) return Failure::raised();
  }
  // Keys are written in this order and the chain stops at the first failure, so a failing
  // embedding leaves neither metadata nor sparse in the dict.
  if (!put(dict.get(), "text", text_to_python(doc.text)) ||
      !put(dict.get(), "embedding", optional_to_python(doc.embedding, f32s_to_python)) ||
      !dict_set(dict.get(), "metadata", metadata.get()) ||
      !put(dict.get(), "sparse", optional_to_python(doc.sparse, weights_to_python))) {
    return Failure::raised();
  }
  return dict;
}

// One dict per document, in the order the engine received them.
Outcome<PyRef> documents_to_python(const std::vector<runtime::DocumentInput>& docs) {
  return list_to_python(docs, document_to_python);
}

// ---- module functions -------------------------------------------------------------

Outcome<PyRef> search_options_body(PyObject*, const Arguments& args) {
  // Runs the same argument parser Table.search uses, then lays every field of the resulting
  // options out as a dict so tests can check what the engine would receive.
  PY_ASSIGN_OR_RETURN(search::TableSearchOptions o, search_options_from_arguments("probe", args));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return Failure::raised();
  // Wraps the u64 converter so uint32 fields fit optional_to_python, which needs a callable taking
  // the field's own type.
  auto u32 = [](uint32_t v) { return u64_to_python(v); };
  // The "O" format adds its own reference to first, so the caller's PyRef still owns and later
  // releases its reference.
  auto pair = [](const auto& first, double second) -> Outcome<PyRef> {
    PyRef out = PyRef::steal(Py_BuildValue("(Od)", first.get(), second));
    if (!out) return Failure::raised();
    return out;
  };
  // Optional fields come out as None when unset, while explain, highlight, snippet_len, facets and
  // boosts are always present; bm25_params becomes (k1, b) and decay becomes (field, half_life).
  bool ok = put(dict.get(), "table", text_to_python(o.table)) && put(dict.get(), "query", text_to_python(o.query)) &&
            put(dict.get(), "top_k", optional_to_python(o.top_k, u32)) &&
            put(dict.get(), "offset", optional_to_python(o.offset, u32)) &&
            put(dict.get(), "strategy", optional_to_python(o.strategy, text_to_python)) &&
            put(dict.get(), "explain", bool_to_python(o.explain)) &&
            put(dict.get(), "graph_expand", optional_to_python(o.graph_expand, bool_to_python)) &&
            put(dict.get(), "depth", optional_to_python(o.depth, u32)) &&
            put(dict.get(), "query_vector", optional_to_python(o.query_vector, f32s_to_python)) &&
            put(dict.get(), "facets", texts_to_python(o.facets)) &&
            put(dict.get(), "facet_top_n", optional_to_python(o.facet_top_n, u64_to_python)) &&
            put(dict.get(), "sparse", optional_to_python(o.sparse, weights_to_python)) &&
            put(dict.get(), "bm25_params", optional_to_python(o.bm25_params, [&](const core::Bm25Params& p) -> Outcome<PyRef> {
                  // k1 is converted through the binding's own float converter before it enters the
                  // tuple, while b goes straight through the "d" format.
                  PY_ASSIGN_OR_RETURN(PyRef k1, f64_to_python(p.k1));
                  return pair(k1, static_cast<double>(p.b));
                })) &&
            put(dict.get(), "boosts", weights_to_python(o.boosts)) &&
            put(dict.get(), "decay", optional_to_python(o.decay, [&](const core::DecaySpec& d) -> Outcome<PyRef> {
                  PY_ASSIGN_OR_RETURN(PyRef field, text_to_python(d.field));
                  return pair(field, static_cast<double>(d.half_life));
                })) &&
            put(dict.get(), "highlight", bool_to_python(o.highlight)) &&
            put(dict.get(), "snippet_len", u64_to_python(o.snippet_len));
  if (!ok) return Failure::raised();
  return dict;
}

// Table.add's conversion, metadata by column as the add carries it.
Outcome<PyRef> documents_body(PyObject*, const Arguments& args) {
  // The batch form of documents_from_python hands the metadata back as a separate column batch,
  // one row per document, which this body checks and then folds back into each document.
  storage::MetadataBatch metadata;
  PY_ASSIGN_OR_RETURN(std::vector<runtime::DocumentInput> docs, documents_from_python(args[0], metadata));
  if (metadata.rows() != docs.size()) return Failure::value_error("one metadata row per document expected");
  // Each key must compare strictly below the next one, so keys "a","b" pass while "b","a" or a
  // repeated "a","a" are refused.
  for (size_t k = 1; k < metadata.columns().size(); ++k) {
    if (!(metadata.columns()[k - 1].key < metadata.columns()[k].key)) {
      return Failure::value_error("metadata keys should be distinct and in byte order");
    }
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    // The batch form must leave each document's own map empty; a filled map would mean metadata
    // went to both places.
    if (!docs[i].metadata.empty()) return Failure::value_error("the documents' own maps should stay empty");
    const storage::SegmentMetadata row = metadata.row(i);
    // Copying row i into the document's map lets documents_to_python print the metadata the same
    // way for every entry point.
    docs[i].metadata = runtime::MetadataMap(row.begin(), row.end());
  }
  return documents_to_python(docs);
}

constexpr MethodText kAddByMapText{"", "add_by_map(docs)\n--\n\n"};

// The same conversion with one metadata map per document.
Outcome<PyRef> documents_by_map_body(PyObject*, const Arguments& args) {
  // This overload of documents_from_python collects one plain map per document instead of a column
  // batch.
  std::vector<runtime::PlainMetadataMap> metadata;
  PY_ASSIGN_OR_RETURN(std::vector<runtime::DocumentInput> docs, documents_from_python(args[0], metadata));
  if (metadata.size() != docs.size()) return Failure::value_error("one metadata map per document expected");
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].metadata.empty()) return Failure::value_error("the documents' own maps should stay empty");
    // The plain map is converted into the document's map type so the output matches
    // documents_body's.
    docs[i].metadata = runtime::MetadataMap(metadata[i].begin(), metadata[i].end());
  }
  return documents_to_python(docs);
}

// Table.add_arrow in normal mode, up to the documents it would add.
Outcome<PyRef> arrow_documents_body(PyObject*, const Arguments& args) {
  // Reads the Arrow stream as Table.add_arrow does; an engine error while turning record batches
  // into documents is raised as ValueError with the engine's message.
  PY_ASSIGN_OR_RETURN(ArrowStream stream, read_arrow_stream(args[0], "table"));
  core::Result<std::vector<runtime::DocumentInput>> docs = record_batches_to_documents(stream.batches);
  if (docs.is_error()) return Failure::value_error(docs.message());
  return documents_to_python(*docs);
}

// (name, [(value, count), ...]) pairs.
Outcome<std::vector<search::FacetCounts>> facets_from_python(PyObject* value) {
  // Expects a sequence of 2-tuples such as [("color", [("red", 3), ("blue", 1)])], which gives one
  // facet "color" with counts red 3 and blue 1, kept in the given order.
  std::vector<search::FacetCounts> out;
  // Turning the input into a tuple allows any sequence and keeps the borrowed items alive while
  // they are parsed.
  PyRef items = PyRef::steal(PySequence_Tuple(value));
  if (!items) return Failure::raised();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* field = nullptr;
    PyObject* counts = nullptr;
    // PyArg_ParseTuple needs each item to be a tuple of exactly two objects; anything else returns
    // with the Python error it set.
    if (!PyArg_ParseTuple(PyTuple_GET_ITEM(items.get(), i), "OO", &field, &counts)) return Failure::raised();
    search::FacetCounts facet;
    PY_ASSIGN_OR_RETURN(facet.field, text_from_python(field));
    PyRef pairs = PyRef::steal(PySequence_Tuple(counts));
    if (!pairs) return Failure::raised();
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(pairs.get()); ++j) {
      PyObject* text = nullptr;
      PyObject* count = nullptr;
      if (!PyArg_ParseTuple(PyTuple_GET_ITEM(pairs.get(), j), "OO", &text, &count)) return Failure::raised();
      PY_ASSIGN_OR_RETURN(std::string value_text, text_from_python(text));
      // A count must convert to an unsigned 64-bit integer, so negative counts fail here.
      PY_ASSIGN_OR_RETURN(uint64_t n, u64_from_python(count));
      facet.counts.emplace_back(std::move(value_text), n);
    }
    out.push_back(std::move(facet));
  }
  return out;
}

// Reads each item as a double and narrows it to float, so 0.1 comes back as the nearest float,
// about 0.10000000149.
Outcome<std::vector<float>> floats_from_python(PyObject* value) {
  PyRef items = PyRef::steal(PySequence_Tuple(value));
  if (!items) return Failure::raised();
  std::vector<float> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PY_ASSIGN_OR_RETURN(double v, f64_from_python(PyTuple_GET_ITEM(items.get(), i)));
    out.push_back(static_cast<float>(v));
  }
  return out;
}

constexpr MethodText kTableSearchResultsText{
    "", "table_search_results(ids, scores, facets=None, snippets=None, explain=None, provenance=None, "
        "stats=None, provenance_text=None)\n--\n\n"};

// A table search answer: `provenance` is a search-log line (the compact
// form); `provenance_text` replaces the stored trace text as it is.
Outcome<PyRef> table_search_results_body(PyObject*, const Arguments& args) {
  // The ids and scores are read as given, and their lengths are not compared here; each
  // keyword-only part below is set only when the caller passed it.
  search::TableSearchResult result;
  PY_ASSIGN_OR_RETURN(result.results.ids, ids_from_python(args[0]));
  PY_ASSIGN_OR_RETURN(result.results.scores, floats_from_python(args[1]));
  if (args.given(2)) {
    PY_ASSIGN_OR_RETURN(result.facets, facets_from_python(args[2]));
  }
  if (args.given(3)) {
    PY_ASSIGN_OR_RETURN(result.snippets, texts_from_python(args[3]));
  }
  if (args.given(4)) {
    PY_ASSIGN_OR_RETURN(result.explain, text_from_python(args[4]));
  }
  if (args.given(5)) {
    // The provenance argument is one JSON line in the search-log form; a parse failure becomes
    // ValueError with the parser's message.
    PY_ASSIGN_OR_RETURN(std::string line, text_from_python(args[5]));
    core::Result<core::ProvenanceRecord> record = core::parse_provenance_record_json(line);
    if (record.is_error()) return Failure::value_error(record.message());
    result.provenance = std::move(*record);
  }
  if (args.given(6)) {
    PY_ASSIGN_OR_RETURN(std::vector<uint64_t> s, ids_from_python(args[6]));
    // Exactly six counters are required, and each is narrowed to uint32 by static_cast, so
    // 4294967297 becomes 1; the dense route stays at its default.
    if (s.size() != 6) return Failure::value_error("stats has six counters");
    result.stats = search::RetrievalStats{static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]),
                                          static_cast<uint32_t>(s[2]), static_cast<uint32_t>(s[3]),
                                          static_cast<uint32_t>(s[4]), static_cast<uint32_t>(s[5]),
                                          runtime::DenseRoute{}};
  }
  // provenance_text is applied only after this conversion, so it replaces whatever text the
  // conversion derived from the parsed record.
  SearchResultsData data = search_results_from_table_search(std::move(result));
  if (args.given(7)) {
    PY_ASSIGN_OR_RETURN(data.provenance, text_from_python(args[7]));
  }
  return new_search_results(std::move(data));
}

constexpr MethodText kSelectResultsText{"", "select_results(ids, scores, columns=None, explain=None)\n--\n\n"};

// The rows of a SELECT; `columns` is a list of (name, kind, values) with
// kind "u64", "f32" or "text".
Outcome<PyRef> select_results_body(PyObject*, const Arguments& args) {
  // Builds SELECT rows from ids, scores and optional typed columns, then wraps them in the same
  // result object a SELECT returns.
  query::SelectRows rows;
  PY_ASSIGN_OR_RETURN(rows.ids, ids_from_python(args[0]));
  PY_ASSIGN_OR_RETURN(rows.scores, floats_from_python(args[1]));
  if (args.given(2)) {
    PyRef columns = PyRef::steal(PySequence_Tuple(args[2]));
    if (!columns) return Failure::raised();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns.get()); ++i) {
      PyObject* name = nullptr;
      const char* kind = nullptr;
      PyObject* values = nullptr;
      // The "OsO" format needs each column to be a 3-tuple whose middle item is a str; name and
      // values can be any object that the converters below accept.
      if (!PyArg_ParseTuple(PyTuple_GET_ITEM(columns.get(), i), "OsO", &name, &kind, &values)) {
        return Failure::raised();
      }
      query::ResultColumn column;
      PY_ASSIGN_OR_RETURN(column.name, text_from_python(name));
      std::string k = kind;
      if (k == "u64") {
        PY_ASSIGN_OR_RETURN(std::vector<uint64_t> v, ids_from_python(values));
        column.values.node = query::ResultValues::UInt64{std::move(v)};
      } else if (k == "f32") {
        PY_ASSIGN_OR_RETURN(std::vector<float> v, floats_from_python(values));
        column.values.node = query::ResultValues::Float32{std::move(v)};
      } else {
        PY_ASSIGN_OR_RETURN(std::vector<std::string> v, texts_from_python(values));
        column.values.node = query::ResultValues::Text{std::move(v)};
      }
      rows.columns.push_back(std::move(column));
    }
  }
  if (args.given(3)) {
    PY_ASSIGN_OR_RETURN(rows.explain, text_from_python(args[3]));
  }
  return new_search_results(search_results_from_select(std::move(rows)));
}

constexpr MethodText kAnalyticsResultsText{
    "", "analytics_results(group_by, keys, value_columns, rows, key_parts=None)\n--\n\n"};

// group_by, keys and value_columns are text lists; rows is a sequence of numeric sequences, each
// read as doubles, and key_parts, when given, holds one list of texts per row.
Outcome<PyRef> analytics_results_body(PyObject*, const Arguments& args) {
  query::AnalyticsTable table;
  PY_ASSIGN_OR_RETURN(table.group_by, texts_from_python(args[0]));
  PY_ASSIGN_OR_RETURN(table.keys, texts_from_python(args[1]));
  PY_ASSIGN_OR_RETURN(table.value_columns, texts_from_python(args[2]));
  PyRef rows = PyRef::steal(PySequence_Tuple(args[3]));
  if (!rows) return Failure::raised();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows.get()); ++i) {
    PyRef row = PyRef::steal(PySequence_Tuple(PyTuple_GET_ITEM(rows.get(), i)));
    if (!row) return Failure::raised();
    std::vector<double> values;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(row.get()); ++j) {
      // Every cell goes through the double converter, so integers and floats are both accepted.
      PY_ASSIGN_OR_RETURN(double v, f64_from_python(PyTuple_GET_ITEM(row.get(), j)));
      values.push_back(v);
    }
    table.rows.push_back(std::move(values));
  }
  if (args.given(4)) {
    PyRef parts = PyRef::steal(PySequence_Tuple(args[4]));
    if (!parts) return Failure::raised();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.get()); ++i) {
      PY_ASSIGN_OR_RETURN(std::vector<std::string> row_parts, texts_from_python(PyTuple_GET_ITEM(parts.get(), i)));
      table.key_parts.push_back(std::move(row_parts));
    }
  }
  return new_analytics_results(std::move(table));
}

constexpr MethodText kJsonToPythonText{"", "json_to_python(text)\n--\n\n"};

Outcome<PyRef> json_to_python_body(PyObject*, const Arguments& args) {
  // The text argument is required; the JSON is parsed by the engine's reader, and a syntax error
  // is raised as ValueError before any conversion starts.
  PY_ASSIGN_OR_RETURN(std::string text, required_argument(args, 0, "text", text_from_python));
  core::Result<core::JsonValue> tree = core::parse_json(text);
  if (tree.is_error()) return Failure::value_error(tree.message());
  return json_value_to_python(*tree);
}

constexpr MethodText kFaultText{"", "fault(message, released=False)\n--\n\n"};

// Kept as a plain function so the same throw can run both inside the lock-released call and
// directly.
void throw_fault(const std::string& message) { throw std::runtime_error(message); }

// A C++ exception escaping the engine, with or without the interpreter lock.
Outcome<PyRef> fault_body(PyObject*, const Arguments& args) {
  PY_ASSIGN_OR_RETURN(std::string message, required_argument(args, 0, "message", text_from_python));
  PY_ASSIGN_OR_RETURN(std::optional<bool> released, optional_argument(args, 1, "released", bool_from_python));
  // With released set, the exception is thrown while the interpreter lock is released and must
  // pass back through without_gil.
  if (released.value_or(false)) {
    without_gil([](const std::string& m) { throw_fault(m); }, message);
  }
  // throw_fault always throws, so the following return is never reached; it is there only for the
  // return type.
  throw_fault(message);
  return PyRef::none();
}

// create_table and reindex: the table they name and the SQL text they run.
Outcome<PyRef> built_statement_to_python(Outcome<BuiltStatement> built) {
  // A failure from building the statement is passed on unchanged.
  if (!built.ok()) return std::move(built).failure();
  // Answers (table name, SQL text) as two Python strings built from the statement's C strings.
  PyRef out = PyRef::steal(Py_BuildValue("(ss)", built.value().table.c_str(), built.value().text.c_str()));
  if (!out) return Failure::raised();
  return out;
}

Outcome<PyRef> create_table_body(PyObject*, const Arguments& args) {
  return built_statement_to_python(create_table_from_arguments(args));
}

Outcome<PyRef> reindex_body(PyObject*, const Arguments& args) {
  return built_statement_to_python(reindex_from_arguments(args));
}

// sql_stream: the table of the SELECT it pages, its page size and first offset.
Outcome<PyRef> sql_stream_body(PyObject*, const Arguments& args) {
  // Answers (FROM table, page size, first offset) of the SELECT that sql_stream would page.
  PY_ASSIGN_OR_RETURN(StreamRequest request, stream_from_arguments(args));
  PyRef out = PyRef::steal(Py_BuildValue("(sII)", request.select.from.c_str(), request.page_size,
                                         request.select.offset));
  if (!out) return Failure::raised();
  return out;
}

// ---- Holder: a borrow flag that a call can hold without the lock ----------------

struct HoldState {
  // Guards both flags below, and it is the mutex the condition variable waits with.
  std::mutex mutex;
  std::condition_variable changed;
  // True while hold_until_let_go is parked waiting for let_go.
  bool held = false;
  // Set by signal_let_go and cleared by the holder when it wakes, so the next hold waits again.
  bool let_go = false;
};
struct HolderData {
  // The state lives behind a pointer because a mutex and a condition variable can't be moved,
  // while HolderData is passed by value to make_object.
  std::unique_ptr<HoldState> state = std::make_unique<HoldState>();
};

// Marks the holder as held and wakes any wait_held caller before it starts waiting, so wait_held
// cannot miss the change; if let_go was already set, the predicate is true and the wait returns at
// once.
void hold_until_let_go(HoldState& s) {
  std::unique_lock lock(s.mutex);
  s.held = true;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return s.let_go; });
  s.held = false;
  // Both flags are reset on the way out so the same holder can be held again.
  s.let_go = false;
}

// Blocks until a hold has begun; the predicate also covers spurious wakeups and a hold that
// started before this call.
void wait_until_held(HoldState& s) {
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.held; });
}

// Only takes the mutex briefly and never blocks on the other thread, so it can be called while the
// interpreter lock is held.
void signal_let_go(HoldState& s) {
  std::lock_guard lock(s.mutex);
  s.let_go = true;
  s.changed.notify_all();
}

// Both accessors assume self is a Holder object made by new_holder_body.
HoldState& state_of(PyObject* self) { return *object_of<HolderData>(self).payload.state; }
BorrowFlag& flag_of(PyObject* self) { return object_of<HolderData>(self).borrow; }

// Docstring signatures for the Holder methods; the $self marker tells the interpreter the first
// parameter is the object itself.
constexpr MethodText kHoldText{"Holder", "hold($self, exclusive)\n--\n\n"};
constexpr MethodText kWaitHeldText{"Holder", "wait_held($self)\n--\n\n"};
constexpr MethodText kLetGoText{"Holder", "let_go($self)\n--\n\n"};
constexpr MethodText kSharedText{"Holder", "shared($self)\n--\n\n"};
constexpr MethodText kExclusiveText{"Holder", "exclusive($self)\n--\n\n"};
constexpr MethodText kAsTableText{"Holder", "as_table($self)\n--\n\n"};

// Takes the holder (shared or exclusive) and keeps it, without the lock,
// until let_go() is called from another thread.
Outcome<PyRef> hold_body(PyObject* self, const Arguments& args) {
  // The borrow is taken while the interpreter lock is still held; if it is refused, the refusal
  // text is raised as RuntimeError and nothing waits.
  PY_ASSIGN_OR_RETURN(bool exclusive, required_argument(args, 0, "exclusive", bool_from_python));
  // use stays in scope across the whole lock-free wait below, so calls made on the same holder
  // from other threads meet it while it is taken.
  Borrow use = exclusive ? Borrow::exclusive(flag_of(self)) : Borrow::shared(flag_of(self));
  if (!use.held()) return Failure::runtime_error(use.refusal());
  // std::ref passes the shared state itself instead of trying to copy it, since HoldState can't be
  // copied.
  without_gil(hold_until_let_go, std::ref(state_of(self)));
  return PyRef::none();
}

Outcome<PyRef> wait_held_body(PyObject* self, const Arguments&) {
  // Releasing the lock while waiting lets the thread running hold, and any other Python thread,
  // keep running.
  without_gil(wait_until_held, std::ref(state_of(self)));
  return PyRef::none();
}

Outcome<PyRef> let_go_body(PyObject* self, const Arguments&) {
  signal_let_go(state_of(self));
  return PyRef::none();
}

Outcome<PyRef> shared_body(PyObject* self, const Arguments&) {
  // Takes a shared borrow only for the length of the call and answers True when the flag allowed
  // it.
  Borrow use = Borrow::shared(flag_of(self));
  if (!use.held()) return Failure::runtime_error(use.refusal());
  return PyRef::borrow(Py_True);
}

Outcome<PyRef> exclusive_body(PyObject* self, const Arguments&) {
  // Same as shared, but asks for exclusive use, so it is refused while any other borrow is held.
  Borrow use = Borrow::exclusive(flag_of(self));
  if (!use.held()) return Failure::runtime_error(use.refusal());
  return PyRef::borrow(Py_True);
}

// Exclusive use the way a Table method takes its Database.
Outcome<PyRef> as_table_body(PyObject* self, const Arguments&) {
  // Takes the flag through the same helper a Table method uses on its Database, and passes that
  // helper's failure on unchanged.
  PY_ASSIGN_OR_RETURN(Borrow use, take_database_for_table(flag_of(self)));
  return PyRef::borrow(Py_True);
}

// The table ends with the all-null entry CPython uses to find its end.
PyMethodDef g_holder_methods[] = {
    method_def<kHoldText, hold_body>(),
    method_def<kWaitHeldText, wait_held_body>(),
    method_def<kLetGoText, let_go_body>(),
    method_def<kSharedText, shared_body>(),
    method_def<kExclusiveText, exclusive_body>(),
    method_def<kAsTableText, as_table_body>(),
    {nullptr, nullptr, 0, nullptr},
};

// Created once by exec_probe and reused if the module is executed again.
PyTypeObject* g_holder_type = nullptr;

constexpr MethodText kNewHolderText{"", "holder()\n--\n\n"};

// Each holder gets a new HolderData, and so a HoldState of its own, with both flags false.
Outcome<PyRef> new_holder_body(PyObject*, const Arguments&) { return make_object(g_holder_type, HolderData{}); }

// ---- the module -----------------------------------------------------------------------

PyMethodDef g_functions[] = {
    method_def<kTableSearchText, search_options_body>(),
    method_def<kAddText, documents_body>(),
    method_def<kAddByMapText, documents_by_map_body>(),
    method_def<kAddArrowText, arrow_documents_body>(),
    method_def<kCreateTableText, create_table_body>(),
    method_def<kReindexText, reindex_body>(),
    method_def<kSqlStreamText, sql_stream_body>(),
    method_def<kTableSearchResultsText, table_search_results_body>(),
    method_def<kSelectResultsText, select_results_body>(),
    method_def<kAnalyticsResultsText, analytics_results_body>(),
    method_def<kJsonToPythonText, json_to_python_body>(),
    method_def<kFaultText, fault_body>(),
    method_def<kNewHolderText, new_holder_body>(),
    {nullptr, nullptr, 0, nullptr},
};

// Builds the panic and result types first and stops with -1 if either fails; the Holder type is
// then made once, and the module functions are added last.
int exec_probe(PyObject* module) {
  if (!make_panic_type() || !make_result_types()) return -1;
  if (g_holder_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<HolderData>)},
        {Py_tp_methods, g_holder_methods},
        {0, nullptr},
    };
    // The instance size covers the object header, the borrow flag and the HolderData payload read
    // by state_of and flag_of.
    g_holder_type = make_heap_type("_quivra_probe.Holder", sizeof(Object<HolderData>), slots, false);
    if (g_holder_type == nullptr) return -1;
  }
  return PyModule_AddFunctions(module, g_functions);
}

// Multi-phase initialisation: exec_probe runs on the new module object after it is created.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {0, nullptr},
};

// The definition carries no functions and no per-module state; the functions are added in
// exec_probe.
PyModuleDef g_probe_def = {
    PyModuleDef_HEAD_INIT, "_quivra_probe", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quivra::python

// PyModuleDef_Init returns the definition itself, and the interpreter then creates the module and
// runs its exec slot.
extern "C" PyMODINIT_FUNC PyInit__quivra_probe(void) { return PyModuleDef_Init(&quivra::python::g_probe_def); }
