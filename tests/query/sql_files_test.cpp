// The SQL data files of tests/python/sql run through the engine's SQL entry
// (execute_sql) without Python, so that they also run under the sanitizers.
// The Python runner (tests/python/test_sql_files.py) describes the format;
// this one reads the same files and holds every record to the same outcome,
// taking the module's part itself:
//  - the database is opened as Database(path) opens it (the path checked,
//    every table loaded, the catalog read from "catalog.json");
//  - an answer is seen as the module shows it: a text, SearchResults or
//    AnalyticsResults with the columns of to_pandas(), or an exception of
//    the kind the error names (ValueError or OSError);
//  - "add TABLE" converts each line as Table.add converts a str or a dict
//    (a text; "embedding"/"vector", "sparse" and metadata entries) and adds
//    them in one call of the store, after the table is made as
//    Database.table(TABLE) makes it (the lines are read by the engine's
//    strict JSON reader: no NaN or Infinity, and an integer beyond 64 bits
//    is a float);
//  - cells are written as the Python runner writes them: ints in decimal,
//    floats as repr(round(value, 4)), texts as they are.
//
// Each file is one test ("SqlFiles/SqlFileTest.Runs/<stem>"); every record
// that does not hold is reported with the file's name and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/temp_dir_test.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/number_text.h"
#include "core/schema.h"
#include "query/session.h"
#include "query/sql_dispatch.h"
#include "query/sql_result.h"
#include "runtime/document_table.h"
#include "sql/catalog.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_paths.h"

namespace quivra::query {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparator = "----";

// One record of a file, as the Python runner's Record.
struct Record {
  size_t line = 0;        // 1-based line of the directive
  std::string directive;
  std::string argument;   // the rest of the directive line, trimmed
  std::vector<std::string> body;                   // lines before "----" (all lines without one)
  std::optional<std::vector<std::string>> expected;  // lines after "----"
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string joined(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// Records are separated by blank lines; lines starting with "#" are left out
// (without ending a record).
std::vector<Record> parse_file(std::string_view text) {
  std::vector<Record> records;
  std::vector<std::pair<size_t, std::string>> block;
  const auto flush = [&] {
    if (block.empty()) return;
    Record r;
    r.line = block.front().first;
    const std::string& head = block.front().second;
    const size_t space = head.find(' ');
    r.directive = head.substr(0, space);
    if (space != std::string::npos) r.argument = std::string(trimmed(std::string_view(head).substr(space + 1)));
    std::vector<std::string> lines;
    for (size_t i = 1; i < block.size(); ++i) lines.push_back(block[i].second);
    const auto cut = std::find(lines.begin(), lines.end(), kSeparator);
    if (cut != lines.end()) {
      r.body.assign(lines.begin(), cut);
      r.expected.emplace(cut + 1, lines.end());
    } else {
      r.body = std::move(lines);
    }
    records.push_back(std::move(r));
    block.clear();
  };
  size_t number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string line(text.substr(start, end - start));
    ++number;
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("#")) continue;
    if (trimmed(line).empty()) {
      flush();
    } else {
      block.emplace_back(number, std::move(line));
    }
  }
  flush();
  return records;
}

// Python's repr of a float: the shortest digits that read back as the value,
// positional when the decimal exponent lies in [-4, 16) ("3.0", "0.25"),
// else "d.ddde+XX" with at least two exponent digits ("1e+16", "1.5e-05").
std::string python_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(done.ptr - buffer));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string sign;
  if (mantissa.starts_with('-')) {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (digits.size() <= static_cast<size_t>(exponent) + 1) {
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const std::string exponent_digits = std::to_string(std::abs(exponent));
  out += std::string(exponent < 0 ? "e-" : "e+") + (exponent_digits.size() < 2 ? "0" : "") + exponent_digits;
  return sign + out;
}

// repr(round(v, 4)): the value correctly rounded to four decimals (printf
// rounds the exact binary value, ties to even, as Python's round does), read
// back, then written as Python writes it.
std::string float_cell(double v) {
  if (!std::isfinite(v)) return python_float_repr(v);
  std::string text(512, '\0');
  const int n = std::snprintf(text.data(), text.size(), "%.4f", v);
  text.resize(static_cast<size_t>(n));
  return python_float_repr(std::strtod(text.c_str(), nullptr));
}

// The to_pandas() dict: column names in first-insertion order; a name set
// again keeps its place and takes the new values, as a Python dict does.
class Columns {
 public:
  void set(const std::string& name, std::vector<std::string> cells) {
    for (auto& [have, values] : columns_) {
      if (have == name) {
        values = std::move(cells);
        return;
      }
    }
    columns_.emplace_back(name, std::move(cells));
  }

  bool empty() const { return columns_.empty(); }

  // The header line and one line per row, or none when the columns differ in
  // length (the Python runner fails such an answer).
  std::optional<std::vector<std::string>> lines() const {
    std::vector<std::string> names;
    size_t rows = 0;
    for (size_t c = 0; c < columns_.size(); ++c) {
      names.push_back(columns_[c].first);
      if (c > 0 && columns_[c].second.size() != rows) return std::nullopt;
      rows = columns_[c].second.size();
    }
    std::vector<std::string> out = {joined(names, " | ")};
    for (size_t r = 0; r < rows; ++r) {
      std::vector<std::string> cells;
      for (const auto& column : columns_) cells.push_back(column.second[r]);
      out.push_back(joined(cells, " | "));
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> columns_;
};

std::vector<std::string> int_cells(const std::vector<uint64_t>& values) {
  std::vector<std::string> out;
  for (uint64_t v : values) out.push_back(std::to_string(v));
  return out;
}

std::vector<std::string> f32_cells(const std::vector<float>& values) {
  std::vector<std::string> out;
  for (float v : values) out.push_back(float_cell(static_cast<double>(v)));
  return out;
}

// SearchResults.to_pandas(): the projected columns, or id and score when
// there are none.
Columns search_columns(const SelectRows& rows) {
  Columns out;
  if (rows.columns.empty()) {
    out.set("id", int_cells(rows.ids));
    out.set("score", f32_cells(rows.scores));
    return out;
  }
  for (const ResultColumn& column : rows.columns) {
    std::visit(
        [&](const auto& values) {
          using T = std::decay_t<decltype(values)>;
          if constexpr (std::is_same_v<T, ResultValues::UInt64>) {
            out.set(column.name, int_cells(values.values));
          } else if constexpr (std::is_same_v<T, ResultValues::Float32>) {
            out.set(column.name, f32_cells(values.values));
          } else {
            out.set(column.name, values.values);
          }
        },
        column.values.node);
  }
  return out;
}

// AnalyticsResults.to_pandas(): the key column ("_all" without GROUP BY) or
// one column per key part ("_null" for a part a key lacks), then the value
// columns (0.0 for a value a row lacks).
Columns analytics_columns(const AnalyticsTable& table) {
  Columns out;
  const size_t n = table.group_by.size();
  if (n <= 1) {
    out.set(n == 0 ? "_all" : table.group_by[0], table.keys);
  } else {
    const bool has_parts = table.key_parts.size() == table.keys.size();
    for (size_t c = 0; c < n; ++c) {
      std::vector<std::string> cells;
      for (size_t r = 0; r < table.keys.size(); ++r) {
        std::vector<std::string> parts;
        if (has_parts) {
          parts = table.key_parts[r];
        } else {
          for (size_t start = 0;;) {
            const size_t bar = table.keys[r].find('|', start);
            parts.push_back(table.keys[r].substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
          }
        }
        cells.push_back(c < parts.size() ? parts[c] : "_null");
      }
      out.set(table.group_by[c], std::move(cells));
    }
  }
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    std::vector<std::string> cells;
    for (const std::vector<double>& row : table.rows) cells.push_back(float_cell(v < row.size() ? row[v] : 0.0));
    out.set(table.value_columns[v], std::move(cells));
  }
  return out;
}

// SearchResults.explain(): the plan of an EXPLAIN, else the tier counts.
std::string explain_text(const SelectRows& rows) {
  if (rows.explain) return *rows.explain;
  const search::RetrievalStats& s = rows.stats;
  return "tier1=" + std::to_string(s.tier1) + " tier2=" + std::to_string(s.tier2) + " tier3=" + std::to_string(s.tier3) +
         " decompressions=" + std::to_string(s.decompressions);
}

std::string error_kind_name(SqlErrorKind kind) { return kind == SqlErrorKind::OSError ? "OSError" : "ValueError"; }

// What an answer is in Python, for messages.
std::string describe(const SqlOutput& out) {
  if (const auto* text = std::get_if<SqlOutput::Text>(&out.node)) return "the text '" + text->text + "'";
  if (std::holds_alternative<SelectRows>(out.node)) return "SearchResults";
  if (std::holds_alternative<AnalyticsTable>(out.node)) return "AnalyticsResults";
  const auto& error = std::get<SqlOutput::Error>(out.node);
  return "raised " + error_kind_name(error.kind) + ": " + error.message;
}

// One dict or str of Table.add as the module converts it; an error text
// stands for the exception the module raises.
core::Result<runtime::DocumentInput> document_of(const core::JsonValue& item, size_t index) {
  runtime::DocumentInput doc;
  if (item.is_string()) {
    doc.text = item.string_value();
    return doc;
  }
  if (!item.is_object()) return core::Error("TypeError: document must be str or dict");
  // A key given twice counts with its last value, as in a Python dict.
  const core::JsonValue* text = nullptr;
  for (const core::JsonMember& m : item.members()) {
    if (m.key == "text") text = &m.value;
  }
  if (text == nullptr) return core::Error("ValueError: dict document requires a 'text' field");
  if (!text->is_string()) return core::Error("TypeError: the 'text' value is not a str");
  doc.text = text->string_value();
  for (const core::JsonMember& m : item.members()) {
    const core::JsonValue& value = m.value;
    if (m.key == "text") continue;
    if (m.key == "embedding" || m.key == "vector") {
      // A list of numbers (booleans count as 1 and 0); anything else leaves
      // the embedding out.
      if (!value.is_array()) continue;
      std::vector<float> embedding;
      bool numbers = true;
      for (const core::JsonValue& x : value.elements()) {
        std::optional<double> number = x.is_bool() ? std::optional<double>(x.bool_value() ? 1.0 : 0.0) : x.as_f64();
        if (!number) {
          numbers = false;
          break;
        }
        const auto narrowed = static_cast<float>(*number);
        if (!std::isfinite(*number) || !std::isfinite(narrowed)) {
          return core::Error("ValueError: document " + std::to_string(index) + ": embedding item " +
                             std::to_string(embedding.size()) + " is not a finite 32-bit float");
        }
        embedding.push_back(narrowed);
      }
      if (numbers) doc.embedding = std::move(embedding);
      continue;
    }
    if (m.key == "sparse") {
      // A dict of numbers; anything else leaves the weights out.
      if (!value.is_object()) continue;
      core::TextWeightMap weights;
      bool numbers = true;
      for (const core::JsonMember& w : value.members()) {
        std::optional<double> weight =
            w.value.is_bool() ? std::optional<double>(w.value.bool_value() ? 1.0 : 0.0) : w.value.as_f64();
        if (!weight) {
          numbers = false;
          break;
        }
        weights.set(w.key, static_cast<float>(*weight));
      }
      if (numbers) doc.sparse = std::move(weights);
      continue;
    }
    // Metadata: a str as it is, an int (and a bool) in decimal, a float as
    // its shortest plain decimal; null, lists and dicts give no entry.
    if (value.is_string()) {
      doc.metadata.insert_or_assign(m.key, value.string_value());
    } else if (value.is_bool()) {
      doc.metadata.insert_or_assign(m.key, value.bool_value() ? "1" : "0");
    } else if (value.is_u64()) {
      doc.metadata.insert_or_assign(m.key, std::to_string(value.u64_value()));
    } else if (value.is_i64()) {
      doc.metadata.insert_or_assign(m.key, std::to_string(value.i64_value()));
    } else if (value.is_float()) {
      doc.metadata.insert_or_assign(m.key, core::format_f64_plain(value.float_value()));
    }
  }
  return doc;
}

class SqlFileRunner {
 public:
  SqlFileRunner(std::string name, std::string directory) : name_(std::move(name)), directory_(std::move(directory)) {}

  // Opens the database as Database(path) does; false (with a failure) when
  // it cannot be opened.
  bool open() {
    const core::Status usable = db::check_database_path(directory_);
    if (usable.is_error()) return fail_open("ValueError: " + usable.message());
    auto db = db::open_engine_database(directory_, true);
    if (db.is_error()) return fail_open("OSError: " + db.message());
    auto catalog = sql::load_catalog(db->fs(), directory_);
    if (catalog.is_error()) return fail_open("OSError: cannot load catalog.json: " + catalog.message());
    db_.emplace(std::move(db).value());
    catalog_ = std::move(catalog).value();
    catalog_writer_term_ = 0;
    return true;
  }

  // Runs one record; false when the file cannot go on (a malformed record,
  // a failed add or reopen, as the Python runner stops at an exception).
  bool run(const Record& r) {
    const bool needs_expected = r.directive == "reply" || r.directive == "error" || r.directive == "rows" ||
                                r.directive == "table" || r.directive == "explain";
    if (needs_expected && (!r.expected || r.body.empty())) {
      ADD_FAILURE() << where(r) << r.directive << " needs SQL, '----' and a result";
      return false;
    }
    if (r.directive == "reply") return do_reply(r);
    if (r.directive == "error") return do_error(r);
    if (r.directive == "rows" || r.directive == "table") return do_columns(r);
    if (r.directive == "explain") return do_explain(r);
    if (r.directive == "add") return do_add(r);
    if (r.directive == "reopen") {
      db_.reset();
      return open();
    }
    if (r.directive == "exists") {
      EXPECT_TRUE(fs::exists(fs::path(directory_) / r.argument)) << where(r) << r.argument << " does not exist";
      return true;
    }
    if (r.directive == "missing") {
      EXPECT_FALSE(fs::exists(fs::path(directory_) / r.argument)) << where(r) << r.argument << " exists";
      return true;
    }
    if (r.directive == "write") {
      std::ofstream out(fs::path(directory_) / r.argument, std::ios::binary | std::ios::trunc);
      if (!out) {
        ADD_FAILURE() << where(r) << "cannot write " << r.argument;
        return false;
      }
      out << joined(r.body, "\n");
      return true;
    }
    ADD_FAILURE() << where(r) << "unknown directive '" << r.directive << "'";
    return false;
  }

 private:
  std::string where(const Record& r) const { return name_ + ":" + std::to_string(r.line) + ": "; }

  bool fail_open(const std::string& message) {
    ADD_FAILURE() << name_ << ": opening " << directory_ << " raised " << message;
    return false;
  }

  SqlOutput answer(const Record& r) {
    QuerySession session{directory_, *db_, catalog_, &catalog_writer_term_};
    return execute_sql(session, joined(r.body, "\n"));
  }

  bool do_reply(const Record& r) {
    const SqlOutput out = answer(r);
    const std::string expected = joined(*r.expected, "\n");
    const auto* text = std::get_if<SqlOutput::Text>(&out.node);
    EXPECT_TRUE(text != nullptr && text->text == expected)
        << where(r) << joined(r.body, "\n") << "\n  expected the text '" << expected << "'\n  got " << describe(out);
    return true;
  }

  bool do_error(const Record& r) {
    const SqlOutput out = answer(r);
    const std::string expected = joined(*r.expected, "\n");
    const auto* error = std::get_if<SqlOutput::Error>(&out.node);
    EXPECT_TRUE(error != nullptr && error_kind_name(error->kind) == r.argument && error->message == expected)
        << where(r) << joined(r.body, "\n") << "\n  expected " << r.argument << ": " << expected << "\n  got "
        << describe(out);
    return true;
  }

  bool do_columns(const Record& r) {
    const SqlOutput out = answer(r);
    std::optional<Columns> columns;
    std::vector<std::string> facet_lines;
    if (r.directive == "rows") {
      if (const auto* rows = std::get_if<SelectRows>(&out.node)) {
        columns = search_columns(*rows);
        for (const search::FacetCounts& facet : rows->facets) {
          // A dict of value -> count: a value repeated keeps its first place.
          std::vector<std::pair<std::string, uint64_t>> counts;
          for (const auto& [value, count] : facet.counts) {
            const auto same = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == value; });
            if (same != counts.end()) {
              same->second = count;
            } else {
              counts.emplace_back(value, count);
            }
          }
          std::vector<std::string> parts;
          for (const auto& [value, count] : counts) parts.push_back(value + "=" + std::to_string(count));
          facet_lines.push_back("facets " + facet.field + ": " + joined(parts, ", "));
        }
      }
    } else if (const auto* table = std::get_if<AnalyticsTable>(&out.node)) {
      columns = analytics_columns(*table);
    }
    if (!columns) {
      ADD_FAILURE() << where(r) << joined(r.body, "\n") << " answered " << describe(out) << ", expected "
                    << (r.directive == "rows" ? "SearchResults" : "AnalyticsResults");
      return true;
    }
    std::optional<std::vector<std::string>> lines = columns->lines();
    if (!lines) {
      ADD_FAILURE() << where(r) << joined(r.body, "\n") << " answered columns of different lengths";
      return true;
    }
    lines->insert(lines->end(), facet_lines.begin(), facet_lines.end());
    EXPECT_EQ(*lines, *r.expected) << where(r) << joined(r.body, "\n") << "\n  expected\n    "
                                   << joined(*r.expected, "\n    ") << "\n  got\n    " << joined(*lines, "\n    ");
    return true;
  }

  bool do_explain(const Record& r) {
    const SqlOutput out = answer(r);
    const std::string expected = joined(*r.expected, "\n");
    const auto* rows = std::get_if<SelectRows>(&out.node);
    if (rows == nullptr) {
      ADD_FAILURE() << where(r) << joined(r.body, "\n") << " answered " << describe(out) << ", expected SearchResults";
      return true;
    }
    EXPECT_TRUE(explain_text(*rows) == expected && rows->columns.empty() && rows->ids.empty() && rows->scores.empty())
        << where(r) << joined(r.body, "\n") << "\n  expected '" << expected << "' and no rows\n  got '"
        << explain_text(*rows) << "' with " << rows->ids.size() << " rows and " << rows->columns.size() << " columns";
    return true;
  }

  bool do_add(const Record& r) {
    // Database.table(name): the name folded and checked, the table made.
    std::string table = r.argument;
    std::transform(table.begin(), table.end(), table.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const core::Status usable = db::validate_table_name(table);
    if (usable.is_error()) {
      ADD_FAILURE() << where(r) << "table(" << r.argument << ") raised ValueError: " << usable.message();
      return false;
    }
    auto corpus = db::ensure_table_index_set(*db_, table);
    if (corpus.is_error()) {
      ADD_FAILURE() << where(r) << "table(" << r.argument << ") raised ValueError: " << corpus.message();
      return false;
    }
    std::vector<runtime::DocumentInput> documents;
    for (const std::string& line : r.body) {
      core::JsonReadOptions options;
      options.keep_duplicate_keys = true;
      auto item = core::parse_json(line, options);
      if (item.is_error()) {
        ADD_FAILURE() << where(r) << "the document " << line << " does not parse: " << item.message();
        return false;
      }
      auto doc = document_of(*item, documents.size());
      if (doc.is_error()) {
        ADD_FAILURE() << where(r) << "add raised " << doc.message();
        return false;
      }
      documents.push_back(std::move(doc).value());
    }
    const size_t count = documents.size();
    auto added = db::add_documents(*db_, table, std::move(documents));
    if (added.is_error()) {
      ADD_FAILURE() << where(r) << "add raised OSError: " << added.message();
      return false;
    }
    EXPECT_EQ(*added, count) << where(r) << "add to " << table << " reported " << *added << " of " << count
                             << " documents";
    return true;
  }

  std::string name_;
  std::string directory_;
  std::optional<db::EngineDatabase> db_;
  core::TableCatalog catalog_ = core::init_table_catalog();
  uint64_t catalog_writer_term_ = 0;  // as the Python binding keeps it
};

std::vector<std::string> sql_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(QUIVRA_SQL_TEST_DIR)) {
    if (entry.path().extension() == ".test") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(SqlFileFormat, ReadsRecordsAndWritesCells) {
  const std::vector<Record> records = parse_file(
      "# a comment\nreply\nSHOW INDEXES\nFROM docs\n----\nindexes on docs: (none)\n\n"
      "reopen\n\nadd docs\n\"a\"\n{\"text\": \"b\"}\r\n  \t\n# between\nexists  x/y  \n");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].line, 2u);
  EXPECT_EQ(records[0].directive, "reply");
  EXPECT_EQ(records[0].body, (std::vector<std::string>{"SHOW INDEXES", "FROM docs"}));
  EXPECT_EQ(records[0].expected, (std::vector<std::string>{"indexes on docs: (none)"}));
  EXPECT_EQ(records[1].line, 8u);
  EXPECT_EQ(records[1].directive, "reopen");
  EXPECT_EQ(records[2].line, 10u);
  EXPECT_EQ(records[2].argument, "docs");
  EXPECT_EQ(records[2].body, (std::vector<std::string>{"\"a\"", "{\"text\": \"b\"}"}));
  EXPECT_FALSE(records[2].expected.has_value());
  EXPECT_EQ(records[3].line, 15u);
  EXPECT_EQ(records[3].argument, "x/y");

  // Python's repr(round(value, 4)), as Python 3.11 prints it.
  const std::pair<double, const char*> cells[] = {
      {3.0, "3.0"},
      {1.0 / 3, "0.3333"},
      {-2.5, "-2.5"},
      {0.00004, "0.0"},
      {-0.00004, "-0.0"},
      {0.00005, "0.0001"},
      {0.00015, "0.0001"},  // below the tie in binary
      {0.12345, "0.1235"},
      {1.00005, "1.0001"},
      {2.675, "2.675"},
      {123456789.0, "123456789.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {2.5e20, "2.5e+20"},
      {NAN, "nan"},
      {-INFINITY, "-inf"},
  };
  for (const auto& [value, text] : cells) EXPECT_EQ(float_cell(value), text) << value;
}

class SqlFileTest : public test_util::TempDirFixture<::testing::TestWithParam<std::string>> {};

TEST_P(SqlFileTest, Runs) {
  std::ifstream in(GetParam(), std::ios::binary);
  ASSERT_TRUE(in.good()) << GetParam();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SqlFileRunner runner(fs::path(GetParam()).filename().string(), path("db"));
  ASSERT_TRUE(runner.open());
  for (const Record& r : parse_file(text)) {
    if (!runner.run(r)) return;
  }
}

INSTANTIATE_TEST_SUITE_P(SqlFiles, SqlFileTest, ::testing::ValuesIn(sql_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return fs::path(info.param).stem().string();
                         });

}  // namespace
}  // namespace quivra::query
