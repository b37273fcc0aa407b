#include "python/documents.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/number_text.h"
#include "python/from_python.h"
#include "python/py_ref.h"

namespace quivra::python {
namespace {

// Whether the pending exception says "this value does not convert" (clear it
// and go on) rather than a condition that must reach the caller.
bool clear_conversion_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyErr_Clear();
  return true;
}

// A shape as Python writes it when it has other than one length: "(2, 4)", "()".
std::string shape_text(const std::vector<Py_ssize_t>& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + ")";
}

// An embedding value: the floats, none when the value is no sequence (a
// str, a number, a dict), or a failure. A sequence is taken as an embedding
// and must be one row of numbers: an array of another shape (a matrix, a
// single value), an item that is not a number (a row of a list of lists,
// None) or a non-finite item refuses the document, as does an exception that
// is not a conversion error.
Outcome<std::optional<std::vector<float>>> embedding_of(PyObject* value, size_t doc_index) {
  using Embedding = std::optional<std::vector<float>>;
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return Embedding();
  const std::string what = "document " + std::to_string(doc_index) + ": embedding";
  if (std::optional<std::vector<Py_ssize_t>> shape = buffer_shape(value); shape && shape->size() != 1) {
    return Failure::value_error(what + " is an array of shape " + shape_text(*shape) + ", not a list of numbers");
  }
  std::optional<std::vector<double>> wide = buffer_numbers(value);
  if (!wide) {
    PyRef items = PyRef::steal(PySequence_Tuple(value));
    if (!items) return clear_conversion_error() ? Outcome<Embedding>(Embedding()) : Failure::raised();
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    wide.emplace();
    wide->reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(items.get(), i);
      double number = PyFloat_AsDouble(item);
      if (number == -1.0 && PyErr_Occurred()) {
        if (!clear_conversion_error()) return Failure::raised();
        return Failure::value_error(what + " item " + std::to_string(i) + " is not a number (" + type_name(item) +
                                    ")");
      }
      wide->push_back(number);
    }
  }
  PY_ASSIGN_OR_RETURN(std::vector<float> narrowed, narrow_vector(*wide, what));
  return Embedding(std::move(narrowed));
}

// A "sparse" value: a dict of str to numbers, or none when it is anything else.
Outcome<std::optional<core::TextWeightMap>> sparse_of(PyObject* value) {
  using Weights = std::optional<core::TextWeightMap>;
  if (!PyDict_Check(value)) return Weights();
  Outcome<core::TextWeightMap> weights = weights_from_python(value);
  if (weights.ok()) return Weights(std::move(weights).value());
  const Failure& failure = weights.failure();
  if (failure.kind == ErrorKind::type_error) return Weights();
  if (failure.kind == ErrorKind::raised && clear_conversion_error()) return Weights();
  return std::move(weights).failure();
}

// The metadata text of a value, or none for a kind that gives no entry. The
// rules are tried in order, and a value that a rule cannot convert goes on to
// the next one: an object may offer an integer or a float conversion that
// fails for this value (a numpy array of several items, a float array with
// no integer form, a Decimal signalling NaN, a Fraction beyond the double
// range). Only what is not a conversion error (an interrupt, no memory)
// reaches the caller.
Outcome<std::optional<std::string>> metadata_text_of(PyObject* value) {
  using Text = std::optional<std::string>;
  if (PyUnicode_Check(value)) {
    PY_ASSIGN_OR_RETURN(std::string text, text_from_python(value));
    return Text(std::move(text));
  }
  if (PyIndex_Check(value)) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (index) {
      // The index is an exact int: its decimal form has every digit.
      int overflow = 0;
      long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (small == -1 && PyErr_Occurred()) return Failure::raised();
      if (overflow == 0) return Text(std::to_string(small));
      PyRef digits = PyRef::steal(PyObject_Str(index.get()));
      if (!digits) return Failure::raised();
      PY_ASSIGN_OR_RETURN(std::string text, text_from_python(digits.get()));
      return Text(std::move(text));
    }
    if (!clear_conversion_error()) return Failure::raised();
  }
  if (PyFloat_Check(value) || (Py_TYPE(value)->tp_as_number != nullptr && Py_TYPE(value)->tp_as_number->nb_float)) {
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return clear_conversion_error() ? Outcome<Text>(Text()) : Failure::raised();
    return Text(core::format_f64_plain(number));
  }
  return Text();
}

// Where the metadata of one document goes: its own map, or its row of a
// batch by column. Either way a later entry under the same key replaces an
// earlier one.
struct MapSink {
  runtime::PlainMetadataMap& map;
  void put(std::string&& key, std::string&& value) { map.insert_or_assign(std::move(key), std::move(value)); }
};
struct BatchSink {
  storage::MetadataBatch& batch;
  size_t row;
  void put(std::string&& key, std::string&& value) { batch.set(batch.column_for(key), row, value); }
};

// Takes one entry of a dict document into `doc` and its metadata into
// `metadata` (true), or fails.
template <typename Sink>
Outcome<bool> take_entry(PyObject* key, PyObject* value, size_t doc_index, runtime::DocumentInput& doc,
                         Sink& metadata) {
  if (!PyUnicode_Check(key)) return Failure::type_error(wrong_type_message(key, "str"));
  PY_ASSIGN_OR_RETURN(std::string name, text_from_python(key));
  if (name == "text") return true;
  if (name == "embedding" || name == "vector") {
    PY_ASSIGN_OR_RETURN(std::optional<std::vector<float>> embedding, embedding_of(value, doc_index));
    if (embedding) doc.embedding = std::move(embedding);
    return true;
  }
  if (name == "sparse") {
    PY_ASSIGN_OR_RETURN(std::optional<core::TextWeightMap> sparse, sparse_of(value));
    if (sparse) doc.sparse = std::move(sparse);
    return true;
  }
  PY_ASSIGN_OR_RETURN(std::optional<std::string> text_value, metadata_text_of(value));
  if (text_value) metadata.put(std::move(name), std::move(*text_value));
  return true;
}

// Whether every key of the dict is an exact str and every value an exact
// str, int or float: converting those runs no code of the caller's (and
// makes no container that could start a garbage collection), so the dict
// cannot change while its entries are walked in place.
bool plain_entries(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    if (!PyUnicode_CheckExact(value) && !PyLong_CheckExact(value) && !PyFloat_CheckExact(value)) return false;
  }
  return true;
}

// Converts a dict document into `doc` and `metadata` (true), or fails.
template <typename Sink>
Outcome<bool> document_from_dict(PyObject* dict, size_t doc_index, runtime::DocumentInput& doc, Sink& metadata) {
  PyObject* text = PyDict_GetItemString(dict, "text");  // borrowed; never raises
  if (text == nullptr) return Failure::value_error("dict document requires a 'text' field");
  if (!PyUnicode_Check(text)) return Failure::type_error(wrong_type_message(text, "str"));
  PY_ASSIGN_OR_RETURN(doc.text, text_from_python(text));

  if (plain_entries(dict)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      Outcome<bool> taken = take_entry(key, value, doc_index, doc, metadata);
      if (!taken.ok()) return std::move(taken).failure();
    }
    return true;
  }
  // Otherwise a snapshot of the entries: the value conversions may run user
  // code that changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return Failure::raised();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    Outcome<bool> taken =
        take_entry(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), doc_index, doc, metadata);
    if (!taken.ok()) return std::move(taken).failure();
  }
  return true;
}

// The documents of the list, each one's metadata handed to sink_of(i).
// `start(n)` runs once the list's length n is known.
template <typename Start, typename SinkOf>
Outcome<std::vector<runtime::DocumentInput>> documents_with(PyObject* docs, Start start, SinkOf sink_of) {
  if (!PyList_Check(docs)) return argument_failure("docs", Failure::type_error(wrong_type_message(docs, "list")));
  // A snapshot of the items, for the same reason as in document_from_dict.
  PyRef items = PyRef::steal(PySequence_Tuple(docs));
  if (!items) return Failure::raised();
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<runtime::DocumentInput> out;
  out.reserve(static_cast<size_t>(n));
  start(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    runtime::DocumentInput doc;
    auto fields = sink_of(static_cast<size_t>(i));
    if (PyUnicode_Check(item)) {
      PY_ASSIGN_OR_RETURN(doc.text, text_from_python(item));
    } else if (PyDict_Check(item)) {
      Outcome<bool> converted = document_from_dict(item, static_cast<size_t>(i), doc, fields);
      if (!converted.ok()) return std::move(converted).failure();
    } else {
      return Failure::type_error("document must be str or dict");
    }
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

Outcome<std::vector<runtime::DocumentInput>> documents_from_python(PyObject* docs,
                                                                   std::vector<runtime::PlainMetadataMap>& metadata) {
  return documents_with(
      docs,
      [&](size_t n) {
        metadata.clear();
        metadata.reserve(n);
      },
      [&](size_t) { return MapSink{metadata.emplace_back()}; });
}

Outcome<std::vector<runtime::DocumentInput>> documents_from_python(PyObject* docs, storage::MetadataBatch& metadata) {
  Outcome<std::vector<runtime::DocumentInput>> out = documents_with(
      docs, [&](size_t n) { metadata = storage::MetadataBatch(n); },
      [&](size_t i) { return BatchSink{metadata, i}; });
  if (out.ok()) metadata.finish();
  return out;
}

}  // namespace quivra::python
