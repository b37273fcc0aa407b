// Reading an Arrow stream from a Python object through the PyCapsule stream
// interface: the object's `__arrow_c_stream__()` answers a capsule named
// "arrow_array_stream" holding an ArrowArrayStream, which Arrow C++ imports
// as a record batch reader. pyarrow tables and readers, polars data frames
// and any other producer of the interface work the same way.
//
// The whole stream is read into memory (zero-copy: the batches keep the
// producer's buffers) and released before the answer is returned. Every
// batch is validated, so a malformed producer gives an error, never a read
// out of bounds. Dictionary-encoded columns (pandas' category dtype, polars'
// Categorical) are decoded to their values, in the schema too, so readers of
// the batches never meet a dictionary type.
//
// Thread-safety: needs the interpreter lock (the producer may be Python
// code); runs before the database is taken.
#pragma once

#include <Python.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <memory>
#include <vector>

#include "python/failure.h"

namespace quivra::python {

struct ArrowStream {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

// Failures: ValueError "Expected an object with dunder __arrow_c_stream__";
// whatever the dunder raises; TypeError "argument '{argument}': ..." for an
// answer that is not a capsule, a batch that cannot be read and "All batches
// must have same schema"; ValueError for a capsule of another name and for a
// stream whose schema cannot be read.
Outcome<ArrowStream> read_arrow_stream(PyObject* producer, const char* argument);

// Whether two types are the same apart from the names of nested fields.
bool same_logical_type(const arrow::DataType& a, const arrow::DataType& b);

}  // namespace quivra::python
