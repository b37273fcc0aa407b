#include "query/analytics_scan.h"

#include "storage/segment_row_scan.h"

namespace quivra::query {

void collect_live_id(LiveIdCollector& collector, uint64_t id) {
  ++collector.visited;
  if (collector.excluded != nullptr && collector.excluded->count(id) != 0) return;
  collector.ids.push_back(id);
}

core::Status scan_segment_for_analytics(const std::string& path,
                                        const std::vector<storage::TypedColumn>& declared_columns,
                                        AnalyticsRowContext& context, core::FileSystem& fs) {
  return storage::scan_segment_metadata_rows(
      path, declared_columns, analytics_metadata_keys(context),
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
