#include "query/analytics_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "query/row_predicate.h"
#include "storage/segment_row_scan.h"

namespace quivra::query {

namespace {

// How a statement of the plain shape folds a batch column-wise: the keys and
// the aggregate columns by their positions in the scan's keys. Values are
// read straight from the batch's columns; each row folds exactly as the row
// step folds the row a whole read gives.
struct ColumnarPlan {
  static constexpr int kId = -1;
  static constexpr int kNothing = -2;  // a column the scan lacks, or no argument
  struct Aggregate {
    bool count = false;
    int key = kNothing;  // kId, kNothing or the position of the column in the keys
    std::string_view name;
    NumberRead read = NumberRead::Text;
  };
  std::vector<int> group_keys;  // per GROUP BY entry
  std::vector<Aggregate> aggregates;
  std::vector<size_t> where_keys;  // positions of the WHERE columns
};

int key_position(const std::vector<std::string>& keys, std::string_view name) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), name);
  return it != keys.end() && *it == name ? static_cast<int>(it - keys.begin()) : ColumnarPlan::kNothing;
}

// The plan, or none when the statement needs the row step's expressions.
std::optional<ColumnarPlan> columnar_plan(const AnalyticsRowContext& context, const std::vector<std::string>& keys) {
  if (!context.plain) return std::nullopt;
  ColumnarPlan plan;
  for (const PlainFold::Key& key : context.plain->keys) {
    // Every name but id (in any case) is a key.
    plan.group_keys.push_back(key.id ? ColumnarPlan::kId : key_position(keys, key.name));
  }
  for (const PlainFold::Aggregate& source : context.plain->aggregates) {
    ColumnarPlan::Aggregate a;
    a.count = source.source == PlainFold::Source::Count;
    a.name = source.column;
    a.read = source.read;
    if (source.source == PlainFold::Source::Id) a.key = ColumnarPlan::kId;
    if (source.source == PlainFold::Source::Column) a.key = key_position(keys, source.column);
    plan.aggregates.push_back(a);
  }
  for (const std::string& column : context.where_columns) {
    const int k = key_position(keys, column);
    if (k >= 0) plan.where_keys.push_back(static_cast<size_t>(k));
  }
  return plan;
}

// The scratch of fold_batch, reused from batch to batch.
struct BatchScratch {
  std::vector<std::string> part_texts;  // per GROUP BY entry, for typed values
  std::vector<std::array<char, 24>> id_texts;
  std::vector<std::string_view> parts;
  std::vector<uint32_t> groups;  // per row of the batch: its group, or kSkipped
  std::string text;
};

constexpr uint32_t kSkipped = UINT32_MAX;

void fold_batch(const ColumnarPlan& plan, const std::vector<std::string>& keys, const storage::MetadataColumns& batch,
                AnalyticsRowContext& context, BatchScratch& scratch) {
  const core::IdSet* excluded =
      context.excluded != nullptr && !context.excluded->empty() ? context.excluded : nullptr;
  const size_t key_count = plan.group_keys.size();
  scratch.part_texts.resize(key_count);
  scratch.id_texts.resize(key_count);
  scratch.parts.resize(std::max<size_t>(key_count, 1));
  scratch.groups.assign(static_cast<size_t>(batch.rows()), kSkipped);

  // The group of every row that passes, in row order.
  for (int64_t row = 0; row < batch.rows(); ++row) {
    const uint64_t id = batch.id(row);
    ++context.visited;
    if (excluded != nullptr && excluded->count(id) != 0) continue;
    if (context.candidates && context.candidates->count(id) == 0) continue;
    if (context.where) {
      MetadataMap& where_row = context.where_row;
      where_row.clear();
      for (size_t k : plan.where_keys) {
        if (const auto text = batch.text(k, row, scratch.text)) where_row.emplace(keys[k], std::string(*text));
      }
      if (context.where_reads_id) where_row["id"] = std::to_string(id);
      if (!eval_row_predicate(*context.where, where_row, context.where_types, context.now_ms)) continue;
    }

    if (key_count == 0) {
      scratch.parts[0] = kAllRowsKey;
    } else {
      for (size_t g = 0; g < key_count; ++g) {
        const int key = plan.group_keys[g];
        if (key == ColumnarPlan::kId) {
          scratch.parts[g] = id_text(id, scratch.id_texts[g]);
        } else if (key < 0) {
          scratch.parts[g] = kNullKeyPart;
        } else if (const auto text = batch.text(static_cast<size_t>(key), row, scratch.part_texts[g])) {
          scratch.parts[g] = *text;
        } else {
          scratch.parts[g] = kNullKeyPart;
        }
      }
    }
    scratch.groups[static_cast<size_t>(row)] = static_cast<uint32_t>(context.groups.group_index(scratch.parts));
  }

  // Each aggregate over the batch's rows, in row order: every accumulator
  // folds its rows in the order the row step would.
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    const ColumnarPlan::Aggregate& a = plan.aggregates[i];
    if (!a.count && a.key == ColumnarPlan::kNothing) continue;
    for (int64_t row = 0; row < batch.rows(); ++row) {
      const uint32_t group = scratch.groups[static_cast<size_t>(row)];
      if (group == kSkipped) continue;
      Accumulator& accumulator = context.groups.accumulators(group)[i];
      if (a.count) {
        ++accumulator.count;
        continue;
      }
      if (a.key == ColumnarPlan::kId) {
        accumulator.fold(static_cast<double>(static_cast<int64_t>(batch.id(row))));
        continue;
      }
      const size_t k = static_cast<size_t>(a.key);
      // A typed number reads back as the number the row step would parse from
      // its text, unless the declared type converts the text otherwise: an
      // Int64 value folds unless the column is bool, date or timestamp, a
      // Float64 one also not for an int column.
      if (const auto number = batch.typed_number(k, row)) {
        if (number->type == core::ColumnType::Int && a.read != NumberRead::Typed) {
          accumulator.fold(static_cast<double>(std::get<int64_t>(number->value)));
          continue;
        }
        if (number->type == core::ColumnType::Float && a.read != NumberRead::Typed && a.read != NumberRead::Int) {
          accumulator.fold(std::get<double>(number->value));
          continue;
        }
      }
      const auto text = batch.text(k, row, scratch.text);
      if (!text) continue;
      if (const auto v = metadata_number(a.read, context.types, a.name, *text)) accumulator.fold(*v);
    }
  }
}

// A WHERE clause over a document table. Each comparison on one metadata
// column (Compare, In, Between, Like on a name other than "id") depends on
// that column's value alone, so its verdict is computed once per distinct
// value (and once for a missing value) and read back by code; AND and OR
// combine verdicts as eval_row_predicate does, left to right with the same
// short cuts. Any other condition is evaluated on the row the row step sees:
// the WHERE columns, with "id" when the clause reads it.
class ColumnWhere {
 public:
  ColumnWhere(const sql::SqlPredicate& predicate, const runtime::MetadataColumns& columns,
              const AnalyticsRowContext& context)
      : columns_(columns), context_(context), root_(compile(predicate)) {
    for (const std::string& name : context.where_columns) {
      if (const runtime::MetadataColumn* column = columns.column(name)) row_columns_.emplace_back(&name, column);
    }
  }

  bool holds(uint64_t id, size_t slot) {
    row_ready_ = false;
    return eval(root_, id, slot);
  }

 private:
  struct Node {
    enum class Kind : uint8_t { Cached, And, Or, Row };
    Kind kind = Kind::Row;
    const sql::SqlPredicate* predicate = nullptr;
    const runtime::MetadataColumn* column = nullptr;  // Cached: null when no document has the column
    std::string_view name;
    std::vector<int8_t> verdicts;  // Cached: per code (0: missing); -1 until evaluated
    std::vector<Node> items;
  };

  Node compile(const sql::SqlPredicate& predicate) {
    Node node;
    node.predicate = &predicate;
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, sql::SqlPredicate::And> || std::is_same_v<T, sql::SqlPredicate::Or>) {
            node.kind = std::is_same_v<T, sql::SqlPredicate::And> ? Node::Kind::And : Node::Kind::Or;
            for (const sql::SqlPredicate& item : p.items) node.items.push_back(compile(item));
          } else if constexpr (std::is_same_v<T, sql::SqlPredicate::FuncCompare>) {
            node.kind = Node::Kind::Row;
          } else {
            if (p.column == "id") return;  // the row's id: per row
            node.kind = Node::Kind::Cached;
            node.name = p.column;
            node.column = columns_.column(p.column);
            node.verdicts.assign(node.column != nullptr ? node.column->dictionary_size() + 1 : 1, -1);
          }
        },
        predicate.node);
    return node;
  }

  bool eval(Node& node, uint64_t id, size_t slot) {
    switch (node.kind) {
      case Node::Kind::Cached: {
        const uint32_t code = node.column != nullptr ? node.column->code_at(slot) : runtime::MetadataColumn::kMissing;
        int8_t& verdict = node.verdicts[code];
        if (verdict < 0) {
          single_.clear();
          if (code != runtime::MetadataColumn::kMissing) {
            single_.emplace(std::string(node.name), std::string(node.column->text(code)));
          }
          verdict = eval_row_predicate(*node.predicate, single_, context_.where_types, context_.now_ms) ? 1 : 0;
        }
        return verdict != 0;
      }
      case Node::Kind::And:
        for (Node& item : node.items) {
          if (!eval(item, id, slot)) return false;
        }
        return true;
      case Node::Kind::Or:
        for (Node& item : node.items) {
          if (eval(item, id, slot)) return true;
        }
        return false;
      case Node::Kind::Row:
        if (!row_ready_) {
          row_.clear();
          for (const auto& [name, column] : row_columns_) {
            const uint32_t code = column->code_at(slot);
            if (code != runtime::MetadataColumn::kMissing) row_.emplace(*name, std::string(column->text(code)));
          }
          if (context_.where_reads_id) row_["id"] = std::to_string(id);
          row_ready_ = true;
        }
        return eval_row_predicate(*node.predicate, row_, context_.where_types, context_.now_ms);
    }
    return false;
  }

  const runtime::MetadataColumns& columns_;
  const AnalyticsRowContext& context_;
  Node root_;
  std::vector<std::pair<const std::string*, const runtime::MetadataColumn*>> row_columns_;
  MetadataMap single_;
  MetadataMap row_;
  bool row_ready_ = false;
};

// The number an aggregate folds for one code of its column, looked up once
// per distinct value.
class ColumnNumbers {
 public:
  ColumnNumbers(const runtime::MetadataColumn* column, NumberRead read, std::string_view name)
      : column_(column), read_(read), name_(name) {
    // An undeclared or float column reads each text as the number stored
    // with it; other types convert through the declared type.
    if (column_ != nullptr && (read_ == NumberRead::Int || read_ == NumberRead::Typed)) {
      state_.assign(column_->dictionary_size() + 1, kUnknown);
      values_.assign(column_->dictionary_size() + 1, 0.0);
    }
  }

  std::optional<double> at(size_t slot, const ColumnTypeMap& types) {
    if (column_ == nullptr) return std::nullopt;
    const uint32_t code = column_->code_at(slot);
    if (code == runtime::MetadataColumn::kMissing) return std::nullopt;
    if (state_.empty()) return column_->number(code);
    if (state_[code] == kUnknown) {
      const std::optional<double> v = metadata_number(read_, types, name_, column_->text(code));
      state_[code] = v ? kNumber : kNone;
      values_[code] = v.value_or(0.0);
    }
    return state_[code] == kNumber ? std::optional<double>(values_[code]) : std::nullopt;
  }

 private:
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kNone = 1;
  static constexpr uint8_t kNumber = 2;
  const runtime::MetadataColumn* column_;
  NumberRead read_;
  std::string_view name_;
  std::vector<uint8_t> state_;
  std::vector<double> values_;
};

void fold_documents_plain(const runtime::DocumentTable& documents, AnalyticsRowContext& context) {
  const PlainFold& plan = *context.plain;
  const runtime::MetadataColumns& columns = documents.metadata_columns();
  const core::IdSet* excluded =
      context.excluded != nullptr && !context.excluded->empty() ? context.excluded : nullptr;
  std::optional<ColumnWhere> where;
  if (context.where) where.emplace(*context.where, columns, context);

  struct KeySource {
    bool id = false;
    const runtime::MetadataColumn* column = nullptr;  // null: "_null" for every row
  };
  std::vector<KeySource> keys;
  for (const PlainFold::Key& key : plan.keys) keys.push_back(KeySource{key.id, key.id ? nullptr : columns.column(key.name)});
  // One GROUP BY name: the group of each distinct value, found once.
  const bool by_code = keys.size() == 1 && !keys[0].id;
  std::vector<uint32_t> group_of_code;
  if (by_code) group_of_code.assign(keys[0].column != nullptr ? keys[0].column->dictionary_size() + 1 : 1, kSkipped);
  uint32_t all_rows_group = kSkipped;

  std::vector<ColumnNumbers> numbers;
  numbers.reserve(plan.aggregates.size());
  for (const PlainFold::Aggregate& a : plan.aggregates) {
    numbers.emplace_back(a.source == PlainFold::Source::Column ? columns.column(a.column) : nullptr, a.read, a.column);
  }

  std::vector<std::string_view>& parts = context.part_views;
  parts.resize(std::max<size_t>(keys.size(), 1));
  const auto text_of = [](const KeySource& key, size_t slot) -> std::string_view {
    const uint32_t code = key.column != nullptr ? key.column->code_at(slot) : runtime::MetadataColumn::kMissing;
    return code == runtime::MetadataColumn::kMissing ? kNullKeyPart : key.column->text(code);
  };

  documents.visit_slots([&](uint64_t id, size_t slot) {
    ++context.visited;
    if (excluded != nullptr && excluded->count(id) != 0) return;
    if (context.candidates && context.candidates->count(id) == 0) return;
    if (where && !where->holds(id, slot)) return;

    size_t group = 0;
    if (keys.empty()) {
      if (all_rows_group == kSkipped) {
        parts[0] = kAllRowsKey;
        all_rows_group = static_cast<uint32_t>(context.groups.group_index(parts));
      }
      group = all_rows_group;
    } else if (by_code) {
      const uint32_t code = keys[0].column != nullptr ? keys[0].column->code_at(slot) : runtime::MetadataColumn::kMissing;
      uint32_t& known = group_of_code[code];
      if (known == kSkipped) {
        parts[0] = text_of(keys[0], slot);
        known = static_cast<uint32_t>(context.groups.group_index(parts));
      }
      group = known;
    } else {
      for (size_t g = 0; g < keys.size(); ++g) {
        parts[g] = keys[g].id ? id_text(id, context.id_texts[g]) : text_of(keys[g], slot);
      }
      group = context.groups.group_index(parts);
    }

    Accumulator* accumulators = context.groups.accumulators(group).data();
    for (size_t i = 0; i < plan.aggregates.size(); ++i) {
      switch (plan.aggregates[i].source) {
        case PlainFold::Source::Count:
          ++accumulators[i].count;
          break;
        case PlainFold::Source::Nothing:
          break;
        case PlainFold::Source::Id:
          accumulators[i].fold(static_cast<double>(static_cast<int64_t>(id)));  // modulo 2^64, as an Int
          break;
        case PlainFold::Source::Column:
          if (const std::optional<double> v = numbers[i].at(slot, context.types)) accumulators[i].fold(*v);
          break;
      }
    }
  });
}

}  // namespace

void visit_projected_rows(const runtime::DocumentTable& documents, std::span<const std::string> keys,
                          const std::function<void(uint64_t id, const MetadataMap& row)>& visit) {
  const runtime::MetadataColumns& columns = documents.metadata_columns();
  std::vector<std::pair<const std::string*, const runtime::MetadataColumn*>> present;
  for (const std::string& key : keys) {
    if (const runtime::MetadataColumn* column = columns.column(key)) present.emplace_back(&key, column);
  }
  MetadataMap row;
  documents.visit_slots([&](uint64_t id, size_t slot) {
    row.clear();
    for (const auto& [key, column] : present) {
      const uint32_t code = column->code_at(slot);
      if (code != runtime::MetadataColumn::kMissing) row.emplace_hint(row.end(), *key, std::string(column->text(code)));
    }
    visit(id, row);
  });
}

void scan_documents_for_analytics(const runtime::DocumentTable& documents, AnalyticsRowContext& context) {
  if (context.plain) {
    fold_documents_plain(documents, context);
    return;
  }
  const std::vector<std::string> keys = analytics_metadata_keys(context);
  visit_projected_rows(documents, keys,
                       [&](uint64_t id, const MetadataMap& row) { accumulate_analytics_row(context, id, row); });
}

void collect_live_id(LiveIdCollector& collector, uint64_t id) {
  ++collector.visited;
  if (collector.excluded != nullptr && collector.excluded->count(id) != 0) return;
  collector.ids.push_back(id);
}

core::Status scan_segment_for_analytics(const std::string& path,
                                        const std::vector<storage::TypedColumn>& declared_columns,
                                        AnalyticsRowContext& context, core::FileSystem& fs) {
  const std::vector<std::string> keys = analytics_metadata_keys(context);
  if (const std::optional<ColumnarPlan> plan = columnar_plan(context, keys)) {
    BatchScratch scratch;
    return storage::scan_segment_metadata_batches(
        path, declared_columns, keys,
        [&](const storage::MetadataColumns& batch) {
          fold_batch(*plan, keys, batch, context, scratch);
          return core::OkStatus();
        },
        fs);
  }
  return storage::scan_segment_metadata_rows(
      path, declared_columns, keys,
      [&](uint64_t id, storage::MetadataRow& metadata) {
        accumulate_analytics_row(context, id, metadata);
        return core::OkStatus();
      },
      fs);
}

core::Status scan_segment_live_ids(const std::string& path, const core::IdSet* excluded,
                                   std::vector<uint64_t>& ids, core::FileSystem& fs) {
  return storage::scan_segment_row_ids(
      path,
      [&](uint64_t id) {
        if (excluded == nullptr || excluded->count(id) == 0) ids.push_back(id);
        return core::OkStatus();
      },
      fs);
}

}  // namespace quivra::query
