#include "query/analytics_scan.h"

#include <arrow/array.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "query/row_predicate.h"
#include "storage/metadata_values.h"
#include "storage/segment_row_scan.h"

namespace quivra::query {

namespace {

using runtime::MetadataColumn;

// The column of a metadata key for a coded fold, or null when no row has the
// key. Slots index the columns' codes.
using ColumnOf = std::function<const MetadataColumn*(std::string_view key)>;

constexpr uint32_t kUnknownGroup = UINT32_MAX;

// A verdict, group or number cache by code grows as the dictionaries grow.
template <typename T>
T& cached(std::vector<T>& cache, uint32_t code, T unknown) {
  if (code >= cache.size()) cache.resize(static_cast<size_t>(code) + 1, unknown);
  return cache[code];
}

// A WHERE clause over coded rows. Each comparison on one metadata
// column (Compare, In, Between, Like on a name other than "id") depends on
// that column's value alone, so its verdict is computed once per distinct
// value (and once for a missing value) and read back by code; AND and OR
// combine verdicts as eval_row_predicate does, left to right with the same
// short cuts. Any other condition is evaluated on the row the row step sees:
// the WHERE columns, with "id" when the clause reads it.
class ColumnWhere {
 public:
  ColumnWhere(const sql::SqlPredicate& predicate, const ColumnOf& column_of, const AnalyticsRowContext& context)
      : context_(context), root_(compile(predicate, column_of)) {
    for (const std::string& name : context.where_columns) {
      if (const MetadataColumn* column = column_of(name)) row_columns_.emplace_back(&name, column);
    }
    flat_ = root_.kind == Node::Kind::Cached ||
            ((root_.kind == Node::Kind::And || root_.kind == Node::Kind::Or) &&
             std::all_of(root_.items.begin(), root_.items.end(),
                         [](const Node& item) { return item.kind == Node::Kind::Cached; }));
  }

  bool holds(uint64_t id, size_t slot) {
    if (flat_) {
      // One comparison, or an AND or OR of comparisons: read back in a
      // loop, the same verdicts in the same order.
      switch (root_.kind) {
        case Node::Kind::Cached:
          return verdict(root_, slot);
        case Node::Kind::And:
          for (Node& item : root_.items) {
            if (!verdict(item, slot)) return false;
          }
          return true;
        default:
          for (Node& item : root_.items) {
            if (verdict(item, slot)) return true;
          }
          return false;
      }
    }
    row_ready_ = false;
    return eval(root_, id, slot);
  }

 private:
  struct Node {
    enum class Kind : uint8_t { Cached, And, Or, Row };
    Kind kind = Kind::Row;
    const sql::SqlPredicate* predicate = nullptr;
    const MetadataColumn* column = nullptr;  // Cached: null when no document has the column
    std::string_view name;
    std::vector<int8_t> verdicts;  // Cached: per code (0: missing); -1 until evaluated
    std::vector<Node> items;
  };

  static Node compile(const sql::SqlPredicate& predicate, const ColumnOf& column_of) {
    Node node;
    node.predicate = &predicate;
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, sql::SqlPredicate::And> || std::is_same_v<T, sql::SqlPredicate::Or>) {
            node.kind = std::is_same_v<T, sql::SqlPredicate::And> ? Node::Kind::And : Node::Kind::Or;
            for (const sql::SqlPredicate& item : p.items) node.items.push_back(compile(item, column_of));
          } else if constexpr (std::is_same_v<T, sql::SqlPredicate::FuncCompare>) {
            node.kind = Node::Kind::Row;
          } else {
            if (p.column == "id") return;  // the row's id: per row
            node.kind = Node::Kind::Cached;
            node.name = p.column;
            node.column = column_of(p.column);
          }
        },
        predicate.node);
    return node;
  }

  // The verdict of a Cached node for the value at `slot`.
  bool verdict(Node& node, size_t slot) {
    const uint32_t code = node.column != nullptr ? node.column->code_at(slot) : MetadataColumn::kMissing;
    if (code < node.verdicts.size() && node.verdicts[code] >= 0) [[likely]] {
      return node.verdicts[code] != 0;
    }
    return first_verdict(node, code);
  }

  // The verdict of a Cached node for the value `code`, computed.
  [[gnu::noinline]] bool first_verdict(Node& node, uint32_t code) {
    int8_t& verdict = cached<int8_t>(node.verdicts, code, -1);
    single_.clear();
    if (code != MetadataColumn::kMissing) single_.emplace(std::string(node.name), std::string(node.column->text(code)));
    verdict = eval_row_predicate(*node.predicate, single_, context_.where_types, context_.now_ms) ? 1 : 0;
    return verdict != 0;
  }

  bool eval(Node& node, uint64_t id, size_t slot) {
    switch (node.kind) {
      case Node::Kind::Cached:
        return verdict(node, slot);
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
            if (code != MetadataColumn::kMissing) row_.emplace(*name, std::string(column->text(code)));
          }
          if (context_.where_reads_id) row_["id"] = std::to_string(id);
          row_ready_ = true;
        }
        return eval_row_predicate(*node.predicate, row_, context_.where_types, context_.now_ms);
    }
    return false;
  }

  const AnalyticsRowContext& context_;
  Node root_;
  std::vector<std::pair<const std::string*, const MetadataColumn*>> row_columns_;
  MetadataMap single_;
  MetadataMap row_;
  bool row_ready_ = false;
  bool flat_ = false;  // a Cached root, or an AND or OR of Cached nodes only
};

// The number an aggregate folds for one code of its column, looked up once
// per distinct value.
class ColumnNumbers {
 public:
  ColumnNumbers(const MetadataColumn* column, NumberRead read, std::string_view name)
      : column_(column), read_(read), name_(name) {
    // An undeclared or float column reads each text as the number stored
    // with it; other types convert through the declared type.
    by_text_ = read_ == NumberRead::Text || read_ == NumberRead::Float;
  }

  std::optional<double> at(size_t slot, const ColumnTypeMap& types) {
    if (column_ == nullptr) return std::nullopt;
    const uint32_t code = column_->code_at(slot);
    if (code == MetadataColumn::kMissing) return std::nullopt;
    if (by_text_) return column_->number(code);
    uint8_t& state = cached<uint8_t>(state_, code, kUnknown);
    double& value = cached<double>(values_, code, 0.0);
    if (state == kUnknown) {
      const std::optional<double> v = metadata_number(read_, types, name_, column_->text(code));
      state = v ? kNumber : kNone;
      value = v.value_or(0.0);
    }
    return state == kNumber ? std::optional<double>(value) : std::nullopt;
  }

 private:
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kNone = 1;
  static constexpr uint8_t kNumber = 2;
  const MetadataColumn* column_;
  NumberRead read_;
  std::string_view name_;
  bool by_text_ = false;
  std::vector<uint8_t> state_;
  std::vector<double> values_;
};

// A statement of the plain shape folded over coded rows: each row is an id
// and a slot into the columns of its keys. Every row folds exactly as
// fold_plain_row folds the metadata the columns give it, in the order the
// rows are handed over.
class PlainColumnFold {
 public:
  PlainColumnFold(AnalyticsRowContext& context, const ColumnOf& column_of)
      : context_(context), plan_(*context.plain) {
    excluded_ = context.excluded != nullptr && !context.excluded->empty() ? context.excluded : nullptr;
    if (context.where) where_.emplace(*context.where, column_of, context);
    for (const PlainFold::Key& key : plan_.keys) keys_.push_back(KeySource{key.id, key.id ? nullptr : column_of(key.name)});
    by_code_ = keys_.size() == 1 && !keys_[0].id;
    numbers_.reserve(plan_.aggregates.size());
    for (const PlainFold::Aggregate& a : plan_.aggregates) {
      numbers_.emplace_back(a.source == PlainFold::Source::Column ? column_of(a.column) : nullptr, a.read, a.column);
    }
    context.part_views.resize(std::max<size_t>(keys_.size(), 1));
  }

  // The deleted ids to skip from now on (null or empty: none).
  void set_excluded(const core::IdSet* excluded) {
    excluded_ = excluded != nullptr && !excluded->empty() ? excluded : nullptr;
  }

  // Whether a row's id matters to the fold: deleted ids or candidates to
  // check, a GROUP BY or aggregate of the id, a WHERE that reads it.
  bool reads_ids() const {
    if (excluded_ != nullptr || context_.candidates || context_.where_reads_id) return true;
    for (const KeySource& key : keys_) {
      if (key.id) return true;
    }
    for (const PlainFold::Aggregate& a : plan_.aggregates) {
      if (a.source == PlainFold::Source::Id) return true;
    }
    return false;
  }

  // Folds the row `id` whose values sit at `slot` of the columns.
  void fold(uint64_t id, size_t slot) {
    ++context_.visited;
    if (excluded_ != nullptr && excluded_->count(id) != 0) return;
    if (context_.candidates && context_.candidates->count(id) == 0) return;
    if (where_ && !where_->holds(id, slot)) return;

    std::vector<std::string_view>& parts = context_.part_views;
    size_t group = 0;
    if (keys_.empty()) {
      if (all_rows_group_ == kUnknownGroup) {
        parts[0] = kAllRowsKey;
        all_rows_group_ = static_cast<uint32_t>(context_.groups.group_index(parts));
      }
      group = all_rows_group_;
    } else if (by_code_) {
      uint32_t& known = cached<uint32_t>(group_of_code_, code_of(keys_[0], slot), kUnknownGroup);
      if (known == kUnknownGroup) {
        parts[0] = text_of(keys_[0], slot);
        known = static_cast<uint32_t>(context_.groups.group_index(parts));
      }
      group = known;
    } else {
      for (size_t g = 0; g < keys_.size(); ++g) {
        parts[g] = keys_[g].id ? id_text(id, context_.id_texts[g]) : text_of(keys_[g], slot);
      }
      group = context_.groups.group_index(parts);
    }

    Accumulator* accumulators = context_.groups.accumulators(group).data();
    fold_plain_aggregates(plan_, accumulators, id, [&](size_t i) { return numbers_[i].at(slot, context_.types); });
  }

 private:
  struct KeySource {
    bool id = false;
    const MetadataColumn* column = nullptr;  // null: "_null" for every row
  };

  static uint32_t code_of(const KeySource& key, size_t slot) {
    return key.column != nullptr ? key.column->code_at(slot) : MetadataColumn::kMissing;
  }
  static std::string_view text_of(const KeySource& key, size_t slot) {
    const uint32_t code = code_of(key, slot);
    return code == MetadataColumn::kMissing ? kNullKeyPart : key.column->text(code);
  }

  AnalyticsRowContext& context_;
  const PlainFold& plan_;
  const core::IdSet* excluded_ = nullptr;
  std::optional<ColumnWhere> where_;
  std::vector<KeySource> keys_;
  bool by_code_ = false;  // one GROUP BY name: the group of each distinct value is found once
  std::vector<uint32_t> group_of_code_;
  uint32_t all_rows_group_ = kUnknownGroup;
  std::vector<ColumnNumbers> numbers_;
};

int key_position(const std::vector<std::string>& keys, std::string_view name) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), name);
  return it != keys.end() && *it == name ? static_cast<int>(it - keys.begin()) : -1;
}

// The code of each number of a typed column met so far, by its value (Int)
// or its bits (Float; -0 and every NaN keep their own entry): an open
// addressing table of the 64-bit keys, one per kind, and for the small
// non-negative integers most columns hold, a table indexed by value.
class NumberCodes {
 public:
  static constexpr uint32_t kUnknown = UINT32_MAX;

  // The slot of `key`'s code; kUnknown when it was never set.
  uint32_t& at(bool is_int, uint64_t key) {
    if (is_int && key < kSmall) {
      if (key >= small_.size()) small_.resize(std::min<size_t>(kSmall, std::max<size_t>(2 * key, 1024)), kUnknown);
      return small_[key];
    }
    Table& table = is_int ? ints_ : floats_;
    if ((table.used + 1) * 2 > table.keys.size()) grow(table);
    size_t i = mix(key) & (table.keys.size() - 1);
    while (table.codes[i] != kFree) {
      if (table.keys[i] == key) return table.codes[i];
      i = (i + 1) & (table.keys.size() - 1);
    }
    ++table.used;
    table.keys[i] = key;
    table.codes[i] = kUnknown;
    return table.codes[i];
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX - 1;  // codes stay far below
  static constexpr uint64_t kSmall = 1 << 16;
  struct Table {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> codes;
    size_t used = 0;
  };
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  static void grow(Table& table) {
    Table bigger;
    bigger.keys.assign(std::max<size_t>(64, table.keys.size() * 2), 0);
    bigger.codes.assign(bigger.keys.size(), kFree);
    for (size_t j = 0; j < table.keys.size(); ++j) {
      if (table.codes[j] == kFree) continue;
      size_t i = mix(table.keys[j]) & (bigger.keys.size() - 1);
      while (bigger.codes[i] != kFree) i = (i + 1) & (bigger.keys.size() - 1);
      bigger.keys[i] = table.keys[j];
      bigger.codes[i] = table.codes[j];
    }
    bigger.used = table.used;
    table = std::move(bigger);
  }
  std::vector<uint32_t> small_;  // by value below kSmall
  Table ints_;
  Table floats_;
};

// The code of each entry of the dictionary a text column's batch refers to,
// found the first time a row refers to the entry. A batch with another
// dictionary starts afresh (the one held here stays alive, so another
// cannot take its address).
struct DictionaryCodes {
  std::shared_ptr<arrow::ArrayData> dictionary;
  std::vector<uint32_t> codes;  // per entry; NumberCodes::kUnknown until found
};

// Sets slot i of `column` to the code of row i's text for every row of
// `values`: a text is interned once per dictionary entry, a number's text
// once per distinct value.
void code_typed_values(const storage::TypedKeyValues& values, size_t rows, MetadataColumn& column,
                       NumberCodes& numbers, DictionaryCodes& entries, std::string& scratch) {
  const arrow::Array& array = *values.values;
  const bool nulls = array.null_count() != 0;
  using Kind = storage::TypedKeyValues::Kind;
  if (values.kind == Kind::Int || values.kind == Kind::Float) {
    const bool is_int = values.kind == Kind::Int;
    for (size_t row = 0; row < rows; ++row) {
      const auto r = static_cast<int64_t>(row);
      if (nulls && array.IsNull(r)) {
        column.set(row, MetadataColumn::kMissing);
        continue;
      }
      uint64_t key = 0;
      if (is_int) {
        key = static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(array).Value(r));
      } else {
        key = std::bit_cast<uint64_t>(static_cast<const arrow::DoubleArray&>(array).Value(r));
      }
      uint32_t& code = numbers.at(is_int, key);
      if (code == NumberCodes::kUnknown) {
        scratch = is_int ? storage::render_int_value(static_cast<int64_t>(key))
                         : storage::render_float_value(std::bit_cast<double>(key));
        code = column.intern(scratch);
      }
      column.set(row, code);
    }
    return;
  }
  if (array.type_id() == arrow::Type::STRING) {
    const auto& texts = static_cast<const arrow::StringArray&>(array);
    for (size_t row = 0; row < rows; ++row) {
      const auto r = static_cast<int64_t>(row);
      column.set(row, nulls && texts.IsNull(r) ? MetadataColumn::kMissing : column.intern(texts.GetView(r)));
    }
    return;
  }
  const auto& coded = static_cast<const arrow::DictionaryArray&>(array);
  const auto& dictionary = static_cast<const arrow::StringArray&>(*coded.dictionary());
  if (entries.dictionary != coded.data()->dictionary) {
    entries.dictionary = coded.data()->dictionary;
    entries.codes.assign(static_cast<size_t>(dictionary.length()), NumberCodes::kUnknown);
  }
  const auto& indices = static_cast<const arrow::Int32Array&>(*coded.indices());
  for (size_t row = 0; row < rows; ++row) {
    const auto r = static_cast<int64_t>(row);
    if (nulls && indices.IsNull(r)) {
      column.set(row, MetadataColumn::kMissing);
      continue;
    }
    const int32_t entry = indices.Value(r);
    uint32_t& code = entries.codes[static_cast<size_t>(entry)];
    if (code == NumberCodes::kUnknown) {
      code = dictionary.IsNull(entry) ? MetadataColumn::kMissing : column.intern(dictionary.GetView(entry));
    }
    column.set(row, code);
  }
}

}  // namespace

// A plain statement's segment scans share one fold: every text is coded
// once per statement, not once per file, and the WHERE verdict, group and
// number of each code are worked out once. The fold is the context's own;
// only the deleted ids change from file to file.
struct SegmentScanState {
  SegmentScanState(AnalyticsRowContext& context, const std::vector<std::string>& keys)
      : owner(&context),
        coded(keys.size()),
        number_codes(keys.size()),
        dictionary_codes(keys.size()),
        fold(context, [this, &keys](std::string_view key) -> const MetadataColumn* {
          const int k = key_position(keys, key);
          return k >= 0 ? &coded[static_cast<size_t>(k)] : nullptr;
        }) {}

  const AnalyticsRowContext* owner;
  std::vector<MetadataColumn> coded;  // per key
  std::vector<NumberCodes> number_codes;
  std::vector<DictionaryCodes> dictionary_codes;
  PlainColumnFold fold;
  std::string scratch;
};

void visit_projected_rows(const runtime::DocumentTable& documents, std::span<const std::string> keys,
                          const std::function<void(uint64_t id, const MetadataMap& row)>& visit) {
  const runtime::MetadataColumns& columns = documents.metadata_columns();
  std::vector<std::pair<const std::string*, const MetadataColumn*>> present;
  for (const std::string& key : keys) {
    if (const MetadataColumn* column = columns.column(key)) present.emplace_back(&key, column);
  }
  MetadataMap row;
  documents.visit_slots([&](uint64_t id, size_t slot) {
    row.clear();
    for (const auto& [key, column] : present) {
      const uint32_t code = column->code_at(slot);
      if (code != MetadataColumn::kMissing) row.emplace_hint(row.end(), *key, std::string(column->text(code)));
    }
    visit(id, row);
  });
}

void scan_documents_for_analytics(const runtime::DocumentTable& documents, AnalyticsRowContext& context) {
  if (context.plain) {
    const runtime::MetadataColumns& columns = documents.metadata_columns();
    const ColumnOf column_of = [&](std::string_view key) { return columns.column(key); };
    PlainColumnFold fold(context, column_of);
    documents.visit_slots([&](uint64_t id, size_t slot) { fold.fold(id, slot); });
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
  if (context.plain) {
    // Each batch's texts of every key are coded into dictionaries kept for
    // the whole statement (slots are the rows of the batch), then the rows
    // fold by code as the in-memory documents do.
    if (context.segment_state == nullptr || context.segment_state->owner != &context) {
      context.segment_state = std::make_shared<SegmentScanState>(context, keys);
    }
    SegmentScanState& state = *context.segment_state;
    std::vector<MetadataColumn>& coded = state.coded;
    PlainColumnFold& fold = state.fold;
    fold.set_excluded(context.excluded);
    ASSIGN_OR_RETURN(
        const bool typed,
        storage::scan_segment_typed_keys(
            path, declared_columns, keys, fold.reads_ids(),
            [&](const storage::TypedKeyBatch& batch) {
              const auto rows = static_cast<size_t>(batch.rows);
              for (size_t k = 0; k < keys.size(); ++k) {
                code_typed_values(batch.keys[k], rows, coded[k], state.number_codes[k], state.dictionary_codes[k],
                                  state.scratch);
              }
              if (batch.ids == nullptr) {
                for (size_t row = 0; row < rows; ++row) fold.fold(0, row);  // the fold reads no id
              } else {
                const uint64_t* ids = batch.ids->raw_values();
                for (size_t row = 0; row < rows; ++row) fold.fold(ids[row], row);
              }
              return core::OkStatus();
            },
            fs));
    if (typed) return core::OkStatus();

    const auto code_of = [&](const storage::MetadataColumns& batch, size_t k, int64_t row) -> uint32_t {
      MetadataColumn& column = coded[k];
      if (const std::optional<storage::TypedNumber> number = batch.typed_number(k, row)) {
        const bool is_int = number->type == core::ColumnType::Int;
        const uint64_t key = is_int ? static_cast<uint64_t>(std::get<int64_t>(number->value))
                                    : std::bit_cast<uint64_t>(std::get<double>(number->value));
        uint32_t& code = state.number_codes[k].at(is_int, key);
        if (code == NumberCodes::kUnknown) {
          const std::optional<std::string_view> text = batch.text(k, row, state.scratch);
          code = text ? column.intern(*text) : MetadataColumn::kMissing;
        }
        return code;
      }
      const std::optional<std::string_view> text = batch.text(k, row, state.scratch);
      return text ? column.intern(*text) : MetadataColumn::kMissing;
    };
    return storage::scan_segment_metadata_batches(
        path, declared_columns, keys,
        [&](const storage::MetadataColumns& batch) {
          const int64_t rows = batch.rows();
          for (size_t k = 0; k < keys.size(); ++k) {
            MetadataColumn& column = coded[k];
            for (int64_t row = 0; row < rows; ++row) column.set(static_cast<size_t>(row), code_of(batch, k, row));
          }
          for (int64_t row = 0; row < rows; ++row) fold.fold(batch.id(row), static_cast<size_t>(row));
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
