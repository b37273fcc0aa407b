#include "db/deletes.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "runtime/corpus_operations.h"
#include "storage/storage_cache.h"
#include "db/engine_database.h"
#include "db/segment_presence.h"
#include "db/segment_ranges_internal.h"
#include "db/table_paths.h"
#include "db/table_settings.h"

namespace quivra::db {
namespace {

// The ids of `fresh` (each once) that the table holds, in the order given,
// each with the manifest position of the segment it was found in (none when
// it was found in memory).
struct HeldId {
  uint64_t id = 0;
  std::optional<uint32_t> segment;
};

core::Result<std::vector<HeldId>> held_ids(EngineDatabase& db, std::string_view table,
                                           const std::vector<uint64_t>& fresh,
                                           const std::optional<storage::TableManifestFile>& manifest) {
  std::unordered_map<uint64_t, std::optional<uint32_t>> where;
  std::vector<uint64_t> missing;
  const runtime::TableCorpus* corpus = db.find_corpus(table);
  for (uint64_t id : fresh) {
    if (corpus != nullptr && corpus->documents.contains(id)) {
      where.emplace(id, std::nullopt);
    } else {
      missing.push_back(id);
    }
  }
  if (!missing.empty() && manifest) {
    std::sort(missing.begin(), missing.end());
    const std::vector<detail::SegmentSpan> spans = detail::manifest_segment_spans(*manifest);
    RETURN_IF_ERROR(detail::read_wanted_rows(db, table, spans, std::move(missing),
                                             [&](const detail::SegmentSpan& span, storage::SegmentDocument&& row) {
                                               where.emplace(row.id, span.position);
                                             })
                        .status());
  }
  std::vector<HeldId> held;
  for (uint64_t id : fresh) {
    if (const auto it = where.find(id); it != where.end()) held.push_back(HeldId{id, it->second});
  }
  return held;
}

// Raises the deleted counts of the segments holding the new ids: the
// segment an id was read from, else the first whose range holds it.
void count_deletes_in_manifest(std::string_view root, std::string_view table, const std::vector<HeldId>& held,
                               core::FileSystem& fs) {
  auto loaded = load_manifest_if_present(root, table, fs);
  if (loaded.is_error() || !loaded->has_value()) return;
  storage::TableManifestFile& manifest = **loaded;
  auto bump = [](storage::SegmentMeta& meta) {
    if (meta.deleted_count < std::numeric_limits<uint64_t>::max()) ++meta.deleted_count;
  };
  for (const HeldId& h : held) {
    if (h.segment && *h.segment < manifest.segments.size()) {
      const std::string& name = manifest.segments[*h.segment];
      const auto it = std::find_if(manifest.segment_meta.begin(), manifest.segment_meta.end(),
                                   [&](const storage::SegmentMeta& m) { return m.file == name; });
      if (it != manifest.segment_meta.end()) {
        bump(*it);
        continue;
      }
    }
    const auto it = std::find_if(manifest.segment_meta.begin(), manifest.segment_meta.end(),
                                 [&](const storage::SegmentMeta& m) { return m.min_id <= h.id && h.id <= m.max_id; });
    if (it != manifest.segment_meta.end()) bump(*it);
  }
  core::ignore_error(storage::save_table_manifest(manifest, table_manifest_path(root, table), fs));
}

}  // namespace

core::Result<storage::TombstoneSet> load_deleted_ids(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  return storage::read_tombstone_file(tombstones_path(root, table), fs);
}

core::Result<std::shared_ptr<const storage::TombstoneSet>> table_deleted_ids(EngineDatabase& db,
                                                                              std::string_view table) {
  RETURN_IF_ERROR(validate_table_name(table));
  const std::string path = tombstones_path(db.root(), table);
  // The version is taken before the read: a file replaced in between is
  // read again at the next call.
  std::optional<storage::FileStamp> stamp;
  if (const storage::StorageCache* cache = db.storage_cache()) {
    stamp = cache->file_stamp(path);  // most tables have no such file: no stat per search while it stays so
  } else {
    stamp = storage::stat_file_stamp(db.fs(), path);
  }
  Table& t = db.open_table(table);
  CachedDeletedIds& cached = t.deleted_ids();
  if (cached.ids != nullptr && cached.stamp == stamp) return cached.ids;
  ASSIGN_OR_RETURN(storage::TombstoneSet read, stamp ? storage::read_tombstone_file(path, db.fs())
                                                     : core::Result<storage::TombstoneSet>(storage::TombstoneSet()));
  // An id leaves the file only once no listed segment holds its row any
  // more (a compaction merged it away). Rows this object took into memory
  // before that came from the segments the compaction replaced: their ids
  // stay deleted here, or the rows would come back.
  if (cached.ids != nullptr) {
    if (const runtime::TableCorpus* corpus = t.find_corpus(); corpus != nullptr && !corpus->documents.empty()) {
      for (uint64_t id : *cached.ids) {
        if (corpus->documents.contains(id)) read.insert(id);
      }
    }
  }
  cached = CachedDeletedIds{std::make_shared<const storage::TombstoneSet>(std::move(read)), stamp};
  return cached.ids;
}

void forget_deleted_ids(EngineDatabase& db, std::string_view table) {
  if (Table* t = db.find_table(table)) t->forget_deleted_ids();
}

core::Result<uint64_t> delete_documents(EngineDatabase& db, std::string_view table, std::span<const uint64_t> ids) {
  if (ids.empty()) return uint64_t{0};
  RETURN_IF_ERROR(validate_table_name(table));
  // Under a root a table is on disk once it has its manifest: a name without
  // one holds nothing, and no answer may suggest that it does.
  if (!db.root().empty() && !db.fs().exists(table_manifest_path(db.root(), table))) {
    return core::Status::not_found("table " + std::string(table) + " not found");
  }
  RETURN_IF_ERROR(db.become_writer());
  ASSIGN_OR_RETURN(storage::TombstoneSet deleted, load_deleted_ids(db.open_table(table)));

  std::vector<uint64_t> fresh;
  std::unordered_set<uint64_t> seen;
  for (uint64_t id : ids) {
    if (!deleted.contains(id) && seen.insert(id).second) fresh.push_back(id);
  }
  std::vector<HeldId> held;
  if (!fresh.empty()) {
    ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db.root(), table, db.fs()));
    // A table with a listed segment file missing takes no delete, as it
    // answers no read (segment_presence.h).
    if (manifest) RETURN_IF_ERROR(check_segment_files(db, table, *manifest));
    ASSIGN_OR_RETURN(held, held_ids(db, table, fresh, manifest));
  }
  if (!held.empty()) {
    for (const HeldId& h : held) deleted.insert(h.id);
    RETURN_IF_ERROR(
        with_table_named(storage::write_tombstone_file(tombstones_path(db.root(), table), deleted, db.fs()), table));
    count_deletes_in_manifest(db.root(), table, held, db.fs());
  }
  forget_deleted_ids(db, table);
  return static_cast<uint64_t>(held.size());
}

}  // namespace quivra::db
