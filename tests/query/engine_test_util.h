// A database in a fresh directory for the SQL tests that run over the table
// store: tables held in memory (added through the store, ids from 0) or only
// in segment files (a segment-only table that memory does not hold), the
// statement dispatcher with its catalog, and compact texts of its answers so
// that cases read as tables of (statement, expected reply).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/temp_dir_test.h"
#include "common/test_util.h"
#include "core/file_system.h"
#include "core/number_text.h"
#include "query/session.h"
#include "query/sql_dispatch.h"
#include "query/sql_result.h"
#include "runtime/document_table.h"
#include "sql/catalog.h"
#include "storage/segment_document.h"
#include "db/engine_database.h"
#include "db/ingest.h"
#include "db/table_settings.h"

namespace quivra::query::testing {

struct Doc {
  std::string text;
  std::map<std::string, std::string> metadata;
  std::optional<std::vector<float>> embedding;
};

// "a, b, c" of a text list.
inline std::string joined(const std::vector<std::string>& parts, std::string_view sep = ", ") {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(sep)) + parts[i];
  return out;
}

// The values of a result column as texts (ids and scores in decimal).
inline std::vector<std::string> column_texts(const ResultColumn& column) {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& values) {
        for (const auto& v : values.values) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            out.push_back(v);
          } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float>) {
            out.push_back(core::format_f32_json(v));
          } else {
            out.push_back(std::to_string(v));
          }
        }
      },
      column.values.node);
  return out;
}

// A compact text of an answer:
//   a status text as it is;
//   "ValueError: message" / "OSError: message";
//   rows as "[1, 2] name=(a, b) name2=(x, y)" (ids, then each column);
//   a table as "key=v1,v2; key=..." (value columns in order).
inline std::string describe(const SqlOutput& out) {
  return std::visit(
      [](const auto& node) -> std::string {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SqlOutput::Text>) {
          return node.text;
        } else if constexpr (std::is_same_v<T, SqlOutput::Error>) {
          return std::string(node.kind == SqlErrorKind::OSError ? "OSError: " : "ValueError: ") + node.message;
        } else if constexpr (std::is_same_v<T, SelectRows>) {
          if (node.explain) return "explain: " + *node.explain;
          std::vector<std::string> ids;
          for (uint64_t id : node.ids) ids.push_back(std::to_string(id));
          std::string text = "[" + joined(ids) + "]";
          for (const ResultColumn& c : node.columns) text += " " + c.name + "=(" + joined(column_texts(c)) + ")";
          return text;
        } else {
          std::vector<std::string> rows;
          for (size_t r = 0; r < node.keys.size(); ++r) {
            std::vector<std::string> values;
            for (double v : node.rows[r]) values.push_back(core::format_f64_json(v));
            rows.push_back(node.keys[r] + "=" + joined(values, ","));
          }
          return joined(rows, "; ");
        }
      },
      out.node);
}

class EngineTest : public test_util::TempDirTest {
 protected:
  void SetUp() override {
    test_util::TempDirTest::SetUp();
    root_ = path("db");
    reopen();
  }

  // Drops the database object and opens the directory again (loading every
  // table when `reload`), with the catalog read from "catalog.json".
  void reopen(bool reload = true, core::FileSystem& fs = core::default_file_system()) {
    db_.reset();
    auto db = db::open_engine_database(root_, reload, fs);
    ASSERT_TRUE(db.is_ok()) << db.message();
    db_.emplace(std::move(db).value());
    auto catalog = sql::load_catalog(fs, root_);
    catalog_ = catalog.is_ok() ? std::move(catalog).value() : core::init_table_catalog();
    catalog_writer_term_ = 0;
  }

  db::EngineDatabase& db() { return *db_; }

  // Adds the documents to the table through the store (held in memory and
  // flushed as a segment); the first added document of a table gets id 0.
  void add(const std::string& table, const std::vector<Doc>& docs) {
    std::vector<runtime::DocumentInput> in;
    for (const Doc& d : docs) {
      runtime::DocumentInput input;
      input.text = d.text;
      input.embedding = d.embedding;
      input.metadata = runtime::MetadataMap(d.metadata.begin(), d.metadata.end());
      in.push_back(std::move(input));
    }
    auto added = db::add_documents(db(), table, std::move(in));
    ASSERT_TRUE(added.is_ok()) << added.message();
  }

  // Writes each batch as one segment file of a segment-only table, ids from
  // `first_id` on; memory does not hold the rows.
  void add_segments(const std::string& table, const std::vector<std::vector<Doc>>& batches, uint64_t first_id = 0) {
    uint64_t id = first_id;
    for (const std::vector<Doc>& batch : batches) {
      std::vector<storage::SegmentDocument> docs;
      for (const Doc& d : batch) {
        storage::SegmentDocument doc;
        doc.id = id++;
        doc.text = d.text;
        doc.metadata = storage::SegmentMetadata(d.metadata.begin(), d.metadata.end());
        doc.embedding = d.embedding;
        docs.push_back(std::move(doc));
      }
      auto name =
          db::flush_batch(db::Table(root_, table, db().fs()), docs, docs.front().id, runtime::IngestFlushOptions{});
      ASSERT_TRUE(name.is_ok()) << name.message();
    }
    ASSERT_OK(db::mark_table_segment_only(db::Table(root_, table, db().fs())));
  }

  SqlOutput run(std::string_view text) {
    QuerySession session{root_, db(), catalog_, &catalog_writer_term_};
    return execute_sql(session, text);
  }
  std::string reply(std::string_view text) { return describe(run(text)); }

  std::string root_;
  std::optional<db::EngineDatabase> db_;
  core::TableCatalog catalog_ = core::init_table_catalog();
  uint64_t catalog_writer_term_ = 0;  // as the Python binding keeps it
};

}  // namespace quivra::query::testing
