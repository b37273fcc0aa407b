/*
 * Builds and compares sets of document parts that a SELECT step reads. add_metadata_field inserts
 * keys at their lower bound, which keeps the list sorted and unique. That sorted order is what
 * lets document_fields_cover test for a subset with std::includes. expr_document_fields collects
 * an expression's column names and sorts them into the text flag and metadata keys, leaving id and
 * score out.
 */
#include "query/document_fields.h"

#include <algorithm>

namespace quivra::query {

void add_metadata_field(DocumentFields& fields, const std::string& key) {
  const auto it = std::lower_bound(fields.metadata.begin(), fields.metadata.end(), key);
  // A key already present is skipped.
  if (it == fields.metadata.end() || *it != key) fields.metadata.insert(it, key);
}

void merge_document_fields(DocumentFields& fields, const DocumentFields& more) {
  fields.text = fields.text || more.text;
  fields.all_metadata = fields.all_metadata || more.all_metadata;
  for (const std::string& key : more.metadata) add_metadata_field(fields, key);
}

bool document_fields_cover(const DocumentFields& held, const DocumentFields& wanted) {
  if (wanted.text && !held.text) return false;
  // Holding all metadata covers any wanted key list, and a wanted all_metadata too.
  if (held.all_metadata) return true;
  if (wanted.all_metadata) return false;
  // std::includes needs both lists sorted, which add_metadata_field guarantees.
  return std::includes(held.metadata.begin(), held.metadata.end(), wanted.metadata.begin(), wanted.metadata.end());
}

void collect_expr_columns(const sql::SqlExpr& expr, std::vector<std::string>& out) {
  if (const auto* column = std::get_if<sql::SqlExpr::Column>(&expr.node)) {
    out.push_back(column->name);
  } else if (const auto* call = std::get_if<sql::SqlExpr::Func>(&expr.node)) {
    for (const sql::SqlExpr& arg : call->args) collect_expr_columns(arg, out);
  }
}

DocumentFields expr_document_fields(const sql::SqlExpr& expr) {
  std::vector<std::string> columns;
  collect_expr_columns(expr, columns);
  DocumentFields fields;
  for (const std::string& name : columns) {
    if (name == "text") {
      fields.text = true;
    } else if (name != "id" && name != "score") {
      add_metadata_field(fields, name);
    }
  }
  return fields;
}

}  // namespace quivra::query
