#include "search/table_snapshot.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/parallelism.h"
#include "core/unicode.h"
#include "storage/lru_cache.h"
#include "store/deletes.h"
#include "store/engine_database.h"
#include "store/table_paths.h"
#include "store/table_settings.h"

namespace quivra::search {

namespace {

constexpr uint32_t kMinPartitions = 4;

// Parsed manifests by file system and path, with the version of the file
// each was parsed from. Bounded: emptied when it reaches kMaxEntries.
class ManifestCache {
 public:
  static constexpr size_t kMaxEntries = 256;

  // The manifest at `path`, parsed again only when its version changed; none
  // when the file is missing. Errors: the read's and the parse's.
  core::Result<std::shared_ptr<const storage::TableManifestFile>> load(const std::string& path,
                                                                       core::FileSystem& fs) {
    auto info = fs.stat(path);
    if (info.is_error()) {
      if (!fs.exists(path)) return std::shared_ptr<const storage::TableManifestFile>();
      return info.status();
    }
    // The version is taken before the read: a file replaced in between is
    // parsed again at the next search.
    const storage::FileStamp stamp = storage::file_stamp_of(*info);
    Key key{&fs, path};
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = entries_.find(key);
      if (it != entries_.end() && it->second.stamp == stamp) return it->second.manifest;
    }
    ASSIGN_OR_RETURN(storage::TableManifestFile parsed, storage::load_table_manifest(path, fs));
    auto manifest = std::make_shared<const storage::TableManifestFile>(std::move(parsed));
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::move(key), Entry{stamp, manifest});
    return manifest;
  }

 private:
  struct Key {
    const core::FileSystem* fs;
    std::string path;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>()(k.path) ^ std::hash<const void*>()(k.fs);
    }
  };
  struct Entry {
    storage::FileStamp stamp;
    std::shared_ptr<const storage::TableManifestFile> manifest;
  };

  std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;  // guarded by mu_
};

ManifestCache& manifest_cache() {
  static ManifestCache* cache = new ManifestCache();
  return *cache;
}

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
  auto manifest = manifest_cache().load(store::table_manifest_path(s.root_, table), *s.fs_);
  if (manifest.is_ok()) {
    s.manifest_ = std::move(manifest).value();
  } else {
    s.manifest_unreadable_ = true;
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
