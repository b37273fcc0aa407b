#include "search/table_snapshot.h"

#include <algorithm>

#include "core/parallelism.h"
#include "core/unicode.h"
#include "store/deletes.h"
#include "store/engine_database.h"
#include "store/table_paths.h"
#include "store/table_settings.h"

namespace quivra::search {

namespace {

constexpr uint32_t kMinPartitions = 4;

}  // namespace

core::Result<TableSnapshot> TableSnapshot::read(store::EngineDatabase& db, std::string_view table) {
  TableSnapshot s;
  s.root_ = db.root;
  s.table_ = std::string(table);
  s.fs_ = &db.fs();
  if (!s.has_root()) {
    s.deleted_ = std::make_shared<const core::IdSet>();
    return s;
  }
  ASSIGN_OR_RETURN(s.deleted_, store::table_deleted_ids(db, table));
  const std::string path = store::table_manifest_path(s.root_, table);
  if (s.fs_->exists(path)) {
    auto manifest = storage::load_table_manifest(path, *s.fs_);
    if (manifest.is_ok()) {
      s.manifest_ = std::move(manifest).value();
    } else {
      s.manifest_unreadable_ = true;
    }
  }
  return s;
}

TableSnapshot TableSnapshot::unbound() {
  TableSnapshot s;
  s.deleted_ = std::make_shared<const core::IdSet>();
  return s;
}

bool TableSnapshot::segment_only() const {
  return manifest_ && manifest_->index_mode == storage::SegmentIndexMode::SegmentOnly;
}

uint64_t TableSnapshot::segment_count() const { return manifest_ ? manifest_->segments.size() : 0; }

std::optional<std::string> TableSnapshot::segment_name(uint32_t position) const {
  if (!manifest_ || position >= manifest_->segments.size()) return std::nullopt;
  return manifest_->segments[position];
}

uint32_t TableSnapshot::partitions() const {
  if (manifest_unreadable_) return core::available_parallelism_clamped();
  const uint64_t segments = segment_count();
  return static_cast<uint32_t>(std::clamp<uint64_t>(segments, kMinPartitions, UINT32_MAX));
}

uint32_t TableSnapshot::segment_workers() const {
  if (manifest_ && manifest_->segment_workers) return core::clamp_worker_threads(*manifest_->segment_workers);
  return core::available_parallelism_clamped();
}

uint32_t TableSnapshot::explain_segment_workers() const {
  if (!has_root() || manifest_unreadable_) return 1;
  return segment_workers();
}

core::ColumnType TableSnapshot::declared_type(std::string_view field) const {
  core::ColumnType type = core::ColumnType::Text;
  if (!manifest_) return type;
  const std::string wanted = core::ascii_lower(field);
  for (const storage::TypedColumn& c : manifest_->column_types) {
    if (core::ascii_lower(c.name) == wanted) type = c.type.column_type;
  }
  return type;
}

const std::vector<std::optional<std::string>>& TableSnapshot::segment_bm25_paths() {
  if (!bm25_paths_) {
    bm25_paths_.emplace();
    if (manifest_) {
      bm25_paths_->reserve(manifest_->segments.size());
      for (const std::string& name : manifest_->segments) {
        std::string path = store::segment_bm25_path(root_, table_, name);
        bm25_paths_->push_back(fs_->exists(path) ? std::optional<std::string>(std::move(path)) : std::nullopt);
      }
    }
  }
  return *bm25_paths_;
}

bool TableSnapshot::has_segment_bm25() {
  const auto& paths = segment_bm25_paths();
  return std::any_of(paths.begin(), paths.end(), [](const auto& p) { return p.has_value(); });
}

bool TableSnapshot::has_quantized_vectors() {
  if (!quantized_vectors_) {
    quantized_vectors_ = manifest_ && std::any_of(manifest_->segments.begin(), manifest_->segments.end(),
                                                  [&](const std::string& name) {
                                                    return fs_->exists(
                                                        store::segment_quant_vectors_path(root_, table_, name));
                                                  });
  }
  return *quantized_vectors_;
}

bool TableSnapshot::has_partition_graphs() {
  if (!partition_graphs_) {
    partition_graphs_ = has_root() && store::table_has_sharded_hnsw(root_, table_, *fs_).value_or(false);
  }
  return *partition_graphs_;
}

}  // namespace quivra::search
