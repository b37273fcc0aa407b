#include "query/analytics_scan.h"

#include <algorithm>
#include <charconv>

#include "query/row_predicate.h"
#include "query/scalar_functions.h"
#include "storage/segment_row_scan.h"

namespace quivra::query {

namespace {

// How a statement folds a batch column-wise: every GROUP BY entry a plain
// name and every aggregate COUNT or over a plain column. Values are read
// straight from the batch's columns; each row folds exactly as the row step
// folds the row a whole read gives.
struct ColumnarPlan {
  static constexpr int kId = -1;
  struct Aggregate {
    bool count = false;
    int key = kId;         // the row id, or the position of the column in the keys
    std::string name;      // the column name
    bool typed_ok_int = false;    // an Int64 typed value may be folded as its number
    bool typed_ok_float = false;  // a Float64 typed value may be folded as its number
  };
  std::vector<int> group_keys;  // per GROUP BY entry
  std::vector<Aggregate> aggregates;
  std::vector<size_t> where_keys;  // positions of the WHERE columns
};

int key_position(const std::vector<std::string>& keys, std::string_view name) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), name);
  return it != keys.end() && *it == name ? static_cast<int>(it - keys.begin()) : ColumnarPlan::kId;
}

// The plan, or none when some entry needs the row step's expressions.
std::optional<ColumnarPlan> columnar_plan(const AnalyticsRowContext& context, const std::vector<std::string>& keys) {
  ColumnarPlan plan;
  for (size_t i = 0; i < context.group_by.size(); ++i) {
    if (context.group_by_exprs[i]) return std::nullopt;
    // Every name but id (in any case) is a key.
    plan.group_keys.push_back(key_position(keys, context.group_by[i]));
  }
  for (const AggregateSpec& spec : context.specs) {
    ColumnarPlan::Aggregate a;
    if (spec.func == sql::AggregateFunc::Count) {
      a.count = true;
    } else if (!spec.arg) {
      a.key = ColumnarPlan::kId - 1;  // nothing to fold
    } else if (const auto* column = std::get_if<sql::SqlExpr::Column>(&spec.arg->node)) {
      a.name = column->name;
      a.key = column->name == "id" ? ColumnarPlan::kId : key_position(keys, column->name);
      // A typed number reads back as the number the row step would parse
      // from its text, unless the declared type converts the text otherwise.
      const auto declared = context.types.find(column->name);
      const core::ColumnType type = declared == context.types.end() ? core::ColumnType::Text : declared->second;
      a.typed_ok_int = type != core::ColumnType::Bool && type != core::ColumnType::Date &&
                       type != core::ColumnType::Timestamp;
      a.typed_ok_float = a.typed_ok_int && type != core::ColumnType::Int;
    } else {
      return std::nullopt;
    }
    plan.aggregates.push_back(std::move(a));
  }
  for (const std::string& column : context.where_columns) {
    const int k = key_position(keys, column);
    if (k >= 0) plan.where_keys.push_back(static_cast<size_t>(k));
  }
  return plan;
}

void fold_batch(const ColumnarPlan& plan, const std::vector<std::string>& keys, const storage::MetadataColumns& batch,
                AnalyticsRowContext& context) {
  std::vector<std::string> part_scratch(plan.group_keys.size());
  std::vector<std::string_view> parts(std::max<size_t>(plan.group_keys.size(), 1));
  std::string scratch;
  for (int64_t row = 0; row < batch.rows(); ++row) {
    const uint64_t id = batch.id(row);
    ++context.visited;
    if (context.excluded != nullptr && context.excluded->count(id) != 0) continue;
    if (context.candidates && context.candidates->count(id) == 0) continue;
    if (context.where) {
      MetadataMap& where_row = context.where_row;
      where_row.clear();
      for (size_t k : plan.where_keys) {
        if (const auto text = batch.text(k, row, scratch)) where_row.emplace(keys[k], std::string(*text));
      }
      if (context.where_reads_id) where_row["id"] = std::to_string(id);
      if (!eval_row_predicate(*context.where, where_row, context.where_types, context.now_ms)) continue;
    }

    if (plan.group_keys.empty()) {
      parts[0] = kAllRowsKey;
    } else {
      for (size_t g = 0; g < plan.group_keys.size(); ++g) {
        std::string& out = part_scratch[g];
        if (plan.group_keys[g] == ColumnarPlan::kId) {
          out = std::to_string(id);
          parts[g] = out;
        } else if (const auto text = batch.text(static_cast<size_t>(plan.group_keys[g]), row, out)) {
          parts[g] = *text;
        } else {
          parts[g] = kNullKeyPart;
        }
      }
    }
    const std::span<Accumulator> accumulators = context.groups.group(std::span<const std::string_view>(parts));
    for (size_t i = 0; i < plan.aggregates.size(); ++i) {
      const ColumnarPlan::Aggregate& a = plan.aggregates[i];
      if (a.count) {
        ++accumulators[i].count;
        continue;
      }
      if (a.key == ColumnarPlan::kId) {
        accumulators[i].fold(static_cast<double>(static_cast<int64_t>(id)));
        continue;
      }
      if (a.key < 0) continue;
      const size_t k = static_cast<size_t>(a.key);
      if (const auto number = batch.typed_number(k, row)) {
        if (number->type == core::ColumnType::Int && a.typed_ok_int) {
          accumulators[i].fold(static_cast<double>(std::get<int64_t>(number->value)));
          continue;
        }
        if (number->type == core::ColumnType::Float && a.typed_ok_float) {
          accumulators[i].fold(std::get<double>(number->value));
          continue;
        }
      }
      const auto text = batch.text(k, row, scratch);
      if (!text) continue;
      if (const auto v = scalar_value_to_f64(typed_metadata_value(context.types, a.name, *text))) {
        accumulators[i].fold(*v);
      }
    }
  }
}

}  // namespace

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
    return storage::scan_segment_metadata_batches(
        path, declared_columns, keys,
        [&](const storage::MetadataColumns& batch) {
          fold_batch(*plan, keys, batch, context);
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
