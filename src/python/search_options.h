// The arguments of Table.search turned into the engine's TableSearchOptions.
// A missing argument and None both mean "not given"; the binding fills in
// none of the engine's defaults except the k1/b pair rule (a lone k1 gets b
// 0.75, a lone b gets k1 1.2).
//
// Thread-safety: needs the interpreter lock; runs user code (__index__,
// __float__), so it runs before the database is taken.
#pragma once

#include <string>

#include "python/arguments.h"
#include "python/failure.h"
#include "search/search_records.h"

namespace quivra::python {

// REQUIRES: `args` parsed by the signature of kTableSearchText.
Outcome<search::TableSearchOptions> search_options_from_arguments(std::string table, const Arguments& args);

}  // namespace quivra::python
