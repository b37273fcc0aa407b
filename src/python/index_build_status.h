// IndexBuildStatusPy: a read-only copy of a table's index build status, the
// answer of Database.index_build_status. The class is not a module
// attribute; its type is made when the first object is.
//
// Attributes: state ("building", "ready", "failed"), phase (str or None),
// segments_done, segments_total, message (str or None), updated_unix_secs.
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include "python/failure.h"
#include "python/py_ref.h"
#include "db/build_status.h"

namespace quivra::python {

Outcome<PyRef> new_index_build_status(db::IndexBuildStatus status);

}  // namespace quivra::python
