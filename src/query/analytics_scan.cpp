#include "query/analytics_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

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
