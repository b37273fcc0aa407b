// The documents of Table.add: a Python list whose items are str (the text)
// or dict (the key "text" plus an optional "embedding"/"vector", an optional
// "sparse" dict of term weights, and metadata), turned into the engine's
// document inputs. Every item is converted before anything reaches the
// engine; the first refused item ends the conversion.
//
// Metadata texts: str as it is; ints (and bools, numpy ints, anything with
// __index__) as exact decimal digits, however large; other numbers with
// __float__ as the shortest plain decimal of the double ("2" for 2.0, "NaN",
// "inf"); values of any other kind are left out. Embeddings: a sequence of
// numbers, narrowed to f32; a str or a non-sequence leaves the embedding
// out, while a sequence that is not one row of finite numbers (a matrix, a
// list of lists, a None item) refuses the document.
//
// Thread-safety: needs the interpreter lock; runs user code (__index__,
// __float__), so it runs before the database is taken.
#pragma once

#include <Python.h>

#include <vector>

#include "python/failure.h"
#include "runtime/document_table.h"
#include "storage/metadata_batch.h"

namespace quivra::python {

// The documents with each one's metadata in `metadata` (one map per
// document, in list order; the documents' own maps stay empty), the form in
// which an add carries it into its segment rows. On a failure `metadata` is
// left unspecified.
// REQUIRES: `docs` non-null (borrowed).
// Failures: TypeError "argument 'docs': ..." when `docs` is not a list;
// TypeError "document must be str or dict"; ValueError "dict document
// requires a 'text' field"; TypeError with the wrong-type message for a
// "text" value or a key that is not a str; ValueError "document {i}:
// embedding item {j} is not a finite 32-bit float", "document {i}: embedding
// item {j} is not a number ({type})" and "document {i}: embedding is an
// array of shape ({lengths}), not a list of numbers".
Outcome<std::vector<runtime::DocumentInput>> documents_from_python(PyObject* docs,
                                                                   std::vector<runtime::PlainMetadataMap>& metadata);

// The same with the metadata by column: row i of `metadata` is document i's
// (its rows and keys are what the maps above would hold), so no map is made
// per document. On a failure `metadata` is left unspecified.
Outcome<std::vector<runtime::DocumentInput>> documents_from_python(PyObject* docs, storage::MetadataBatch& metadata);

}  // namespace quivra::python
