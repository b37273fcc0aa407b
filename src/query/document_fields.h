// Which parts of the documents a step of a SELECT reads: the document text
// and a set of metadata keys, or all of the metadata. The executors hand this
// to the document fetch so that ORDER BY, DISTINCT and the projection read
// only their key columns; a fetch may return more than asked (whole
// documents), never less.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <vector>

#include "sql/select_statement.h"

namespace quivra::query {

struct DocumentFields {
  bool text = false;                  // the document text
  bool all_metadata = false;          // every metadata key
  std::vector<std::string> metadata;  // these metadata keys (sorted, each once)

  bool empty() const { return !text && !all_metadata && metadata.empty(); }
  friend bool operator==(const DocumentFields&, const DocumentFields&) = default;
};

// Adds a metadata key (keeps the list sorted and free of repeats).
void add_metadata_field(DocumentFields& fields, const std::string& key);
// Everything `more` asks for is asked for by `fields` afterwards.
void merge_document_fields(DocumentFields& fields, const DocumentFields& more);
// Whether documents fetched with `held` hold everything `wanted` asks for.
bool document_fields_cover(const DocumentFields& held, const DocumentFields& wanted);

// The columns an expression names, in order, repeats kept: a column gives its
// name, a literal nothing, a call the columns of its arguments.
void collect_expr_columns(const sql::SqlExpr& expr, std::vector<std::string>& out);

// What evaluating `expr` on a document's row reads: "text" is the document
// text, "id" and "score" come from the candidate, every other column is a
// metadata key.
DocumentFields expr_document_fields(const sql::SqlExpr& expr);

}  // namespace quivra::query
