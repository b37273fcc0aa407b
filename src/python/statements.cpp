/*
 * Builds the SQL text of create_table and reindex, and has the SQL parser confirm it before
 * returning it. Each argument is first placed alone into a statement whose other slots hold fixed
 * placeholders. That statement is parsed and must yield exactly one statement of the expected
 * kind, with the argument where it was put. The full text is then parsed once more as a whole.
 * stream_select instead parses a caller's query and takes its first statement as a pageable
 * SELECT.
 */
#include "python/statements.h"

#include <optional>
#include <variant>

#include "core/unicode.h"
#include "sql/statement.h"
#include "sql/statement_parser.h"

namespace quivra::python {
namespace {

// The type text the parser keeps for a written type: upper-cased words,
// parameters without blanks.
std::string parsed_type_text(std::string_view written) {
  // Blanks are dropped everywhere, so "varchar (10)" becomes "VARCHAR(10)". The column check
  // compares this text with the parser's type_text.
  std::string out;
  for (char c : core::ascii_upper(written)) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// The one statement of `text` when it is of kind `Kind`; none for another
// kind or count, the parser's error for a text that does not parse.
template <typename Kind>
core::Result<std::optional<Kind>> single_statement(const std::string& text) {
  // A parse error is returned as it is. Zero statements, two or more, or one of another kind give
  // an empty optional, which check_slot turns into the bare refusal.
  ASSIGN_OR_RETURN(std::vector<sql::SqlStatement> statements, sql::parse_statements(text));
  if (statements.size() != 1 || !std::holds_alternative<Kind>(statements[0])) return std::optional<Kind>();
  return std::optional<Kind>(std::get<Kind>(std::move(statements[0])));
}

// Parses `text` and checks its one statement with `matches`; the error names
// the argument: "{refusal}" or "{refusal}: {parser message}".
template <typename Kind, typename Matches>
core::Status check_slot(const std::string& text, const std::string& refusal, Matches&& matches) {
  core::Result<std::optional<Kind>> parsed = single_statement<Kind>(text);
  // The parser's message follows the refusal, as in "invalid table name a b: " followed by that
  // message.
  if (parsed.is_error()) return std::move(parsed).status().with_prefix(refusal + ": ");
  if (!*parsed || !matches(**parsed)) return core::Status::invalid_argument(refusal);
  return core::OkStatus();
}

// Placeholders of the slots an argument is not checked in.
constexpr std::string_view kSlotTable = "t";
// Each placeholder fills the slots not under test, so a refusal in a slot check comes from the
// argument alone.
constexpr std::string_view kSlotColumn = "text";
constexpr std::string_view kSlotMethod = "bm25";

}  // namespace

std::string fold_table_name(std::string_view name) { return core::ascii_lower(name); }

core::Result<BuiltStatement> create_table_statement(std::string_view name, std::string_view mode,
                                                    const std::vector<std::pair<std::string, std::string>>& columns) {
  // Each argument alone in its slot, so a refusal names the argument.
  const std::string folded = fold_table_name(name);
  // The name must parse to the folded name's catalog key with no columns. A name that hides a
  // column list or a second word fails here.
  RETURN_IF_ERROR(check_slot<sql::CreateTable>(
      "CREATE TABLE " + std::string(name), "invalid table name " + std::string(name),
      [&](const sql::CreateTable& s) { return sql::catalog_key(s) == folded && s.columns.empty(); }));
  const std::string table = "CREATE TABLE " + std::string(kSlotTable);
  RETURN_IF_ERROR(check_slot<sql::CreateTable>(
      table + " USING " + std::string(mode), "invalid mode " + std::string(mode), [&](const sql::CreateTable& s) {
        // A mode passes only when the parser keeps it as the USING word equal to its upper-cased
        // text.
        return s.name == kSlotTable && s.columns.empty() && s.using_word == core::ascii_upper(mode);
      }));
  for (const auto& [key, type] : columns) {
    RETURN_IF_ERROR(check_slot<sql::CreateTable>(
        table + " (" + key + " " + type + ")", "invalid column " + key + " " + type, [&](const sql::CreateTable& s) {
          // Names compare lower-cased and types through parsed_type_text. A type that opens a
          // second column through a comma makes the column count differ from one.
          return s.name == kSlotTable && s.columns.size() == 1 && s.columns[0].name == core::ascii_lower(key) &&
                 s.columns[0].type_text == parsed_type_text(type);
        }));
  }

  // The full text is assembled only after every slot has passed. It is then parsed again to
  // confirm that the pieces together still form one CREATE TABLE with the right name and column
  // count.
  std::string text = "CREATE TABLE " + std::string(name);
  if (!columns.empty()) {
    text += " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) text += ", ";
      text += columns[i].first + " " + columns[i].second;
    }
    text += ")";
  }
  text += " USING " + std::string(mode);
  RETURN_IF_ERROR(check_slot<sql::CreateTable>(text, "invalid create_table arguments", [&](const sql::CreateTable& s) {
    return sql::catalog_key(s) == folded && s.columns.size() == columns.size();
  }));
  return BuiltStatement{folded, std::move(text)};
}

core::Result<BuiltStatement> reindex_statement(std::string_view table, std::string_view column,
                                               std::string_view method) {
  auto statement = [](std::string_view t, std::string_view c, std::string_view m) {
    return "CREATE INDEX sdk_reindex ON " + std::string(t) + " (" + std::string(c) + ") USING " + std::string(m);
  };
  const std::string folded = fold_table_name(table);
  // The table slot compares the parsed table with the folded name, while the column and method
  // slots compare with upper-cased text.
  RETURN_IF_ERROR(check_slot<sql::CreateIndex>(statement(table, kSlotColumn, kSlotMethod),
                                               "invalid table name " + std::string(table),
                                               [&](const sql::CreateIndex& s) { return s.table == folded; }));
  RETURN_IF_ERROR(check_slot<sql::CreateIndex>(
      statement(kSlotTable, column, kSlotMethod), "invalid column " + std::string(column),
      [&](const sql::CreateIndex& s) { return s.column == core::ascii_upper(column); }));
  RETURN_IF_ERROR(check_slot<sql::CreateIndex>(
      statement(kSlotTable, kSlotColumn, method), "invalid index method " + std::string(method),
      [&](const sql::CreateIndex& s) { return s.method == core::ascii_upper(method); }));
  std::string text = statement(table, column, method);
  RETURN_IF_ERROR(check_slot<sql::CreateIndex>(text, "invalid reindex arguments", [&](const sql::CreateIndex& s) {
    return s.table == folded && s.column == core::ascii_upper(column) && s.method == core::ascii_upper(method);
  }));
  return BuiltStatement{folded, std::move(text)};
}

core::Result<sql::SelectStatement> stream_select(std::string_view query) {
  ASSIGN_OR_RETURN(std::vector<sql::SqlStatement> statements, sql::parse_statements(query));
  // Only the first statement is looked at; this error covers a query that parses to no statement
  // at all.
  if (statements.empty()) return core::Status::invalid_argument("expected a single SELECT");
  auto* select = std::get_if<sql::Select>(&statements[0]);
  if (select == nullptr) return core::Status::invalid_argument("sql_stream requires a retrieval SELECT");
  // GROUP BY is checked before EXPLAIN, so a query with both reports GROUP BY.
  if (!select->select.group_by.empty()) return core::Status::invalid_argument("sql_stream does not support GROUP BY");
  if (select->select.explain) return core::Status::invalid_argument("sql_stream does not support EXPLAIN");
  // Moves the inner SelectStatement out of the parsed vector, which is dropped on return.
  return std::move(select->select);
}

}  // namespace quivra::python
