#include "storage/storage_cache.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/env.h"
#include "core/file_system.h"
#include "core/logger.h"
#include "core/unicode.h"
#include "storage/segment_file.h"

namespace quivra::storage {

namespace {

// fraction x 2^32, truncated toward zero and saturating; NaN and negative
// products give 0.
uint64_t fraction_of_4gib(double fraction) {
  const double product = fraction * 4294967296.0;
  if (!(product > 0)) return 0;
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

}  // namespace

// ---------------------------------------------------------------- settings

CacheConfig cache_config_from_env() {
  CacheConfig config;
  if (const auto entries = core::env_u64("QUIVRA_CACHE_SEGMENT_ENTRIES")) config.segment_entries = *entries;
  if (config.segment_entries == 0) config.segment_entries = 1;

  if (const auto bytes = core::env_u64("QUIVRA_CACHE_INDEX_BYTES")) {
    config.index_budget_bytes = std::max<uint64_t>(*bytes, ByteBudgetCache<int>::kMinBudget);
  } else if (core::env_flag("QUIVRA_CACHE_AUTO")) {
    const double fraction = core::env_f64("QUIVRA_CACHE_INDEX_FRACTION").value_or(0.2);
    // A cap below the floor would invert the clamp; the floor wins.
    const uint64_t cap = std::max(core::env_u64("QUIVRA_CACHE_AUTO_CAP_BYTES").value_or(kDefaultAutoCacheCapBytes),
                                  kMinAutoCacheIndexBytes);
    config.index_budget_bytes = std::clamp(fraction_of_4gib(fraction), kMinAutoCacheIndexBytes, cap);
  }
  return config;
}

NumaPrefetch cache_numa_prefetch_from_env() {
  NumaPrefetch out;
  out.numa_node = core::env_u32("QUIVRA_NUMA_NODE").value_or(0);
  if (const auto text = core::env_var("QUIVRA_PREFETCH"); text && core::is_valid_utf8(*text)) {
    // Its own rule, not env_flag's: on unless set to something else than
    // "true", "yes" or "1" in any ASCII case.
    const std::string v = core::ascii_lower(*text);
    out.prefetch = v == "true" || v == "yes" || v == "1";
  }
  return out;
}

namespace {

// True when `path` is its own key: no empty component (but a leading "/"),
// no "." component (but a leading one), no trailing "/".
bool is_path_key(std::string_view path) {
  if (path.empty() || path == "/") return true;
  size_t pos = path.starts_with('/') ? 1 : 0;
  const size_t first = pos;
  while (true) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || (part == "." && !(pos == 0 && first == 0))) return false;
    if (end == path.size()) return true;
    pos = end + 1;
  }
}

}  // namespace

std::string cache_path_key(std::string_view path) {
  if (is_path_key(path)) return std::string(path);
  std::string key;
  if (path.starts_with('/')) {
    key = "/";
  } else if (path == "." || path.starts_with("./")) {
    key = ".";
  }
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    pos = end + 1;
  }
  return key;
}

uint64_t file_size_for_budget(const std::string& path, core::FileSystem& fs) {
  const auto info = fs.stat(path);
  return info.is_ok() ? info->size : kUnknownFileBudgetBytes;
}

// ------------------------------------------------------------------ cache

StorageCache::StorageCache(uint64_t segment_entries, uint64_t index_budget_bytes, NumaPrefetch settings,
                           core::FileSystem& fs)
    : fs_(fs),
      segment_parquet_(segment_entries),
      index_blobs_(index_budget_bytes),
      segment_bm25_cache_(index_budget_bytes),
      numa_node_(settings.numa_node),
      prefetch_(settings.prefetch) {}

StorageCache::~StorageCache() = default;

std::optional<FileStamp> StorageCache::stat_stamp(const std::string& path) const {
  return stat_file_stamp(fs_, path);
}

core::ChangeWatch* StorageCache::change_watch() const {
  // Opened at the first lookup, not with the cache: a database that never
  // reads through its cache holds no watch.
  std::call_once(watch_once_, [this] { watch_ = fs_.open_change_watch(); });
  return watch_.get();
}

core::ChangeWatch* StorageCache::take_changes() const {
  core::ChangeWatch* watch = change_watch();
  if (watch != nullptr) watch->poll();
  return watch;
}

std::optional<FileStamp> StorageCache::current_stamp(const std::string& path) const {
  take_changes();
  return stamp_after_take(path);
}

std::optional<FileStamp> StorageCache::stamp_after_take(const std::string& path) const {
  core::ChangeWatch* watch = change_watch();
  if (watch == nullptr) return stat_stamp(path);
  bool known = false;
  bool known_absent = false;
  {
    std::shared_lock lock(checked_mu_);
    const auto it = checked_.find(path);
    if (it != checked_.end()) {
      if (watch->current_at_a_glance(it->second.mark)) return it->second.stamp;
      known = true;
    } else if (const auto gone = absent_.find(path); gone != absent_.end()) {
      if (watch->current_at_a_glance(gone->second)) return std::nullopt;
      known_absent = true;
    }
  }
  if (known || known_absent) {
    // Events came in since the check, perhaps for other files.
    std::unique_lock lock(checked_mu_);
    if (known) {
      const auto it = checked_.find(path);
      if (it != checked_.end() && watch->refresh(it->second.mark)) return it->second.stamp;
    } else {
      const auto gone = absent_.find(path);
      if (gone != absent_.end() && watch->refresh(gone->second)) return std::nullopt;
    }
  }
  // The mark before the stat: a change after the mark shows at a later poll.
  const std::optional<core::ChangeMark> mark = watch->mark(path);
  const std::optional<FileStamp> stamp = stat_stamp(path);
  // An absent path (the usual answer for some files a query asks about, a
  // table's tombstones say) is kept too, marked the same way round.
  const std::optional<core::ChangeMark> absence = stamp ? std::nullopt : watch->mark_absent(path);
  std::unique_lock lock(checked_mu_);
  if (mark && stamp) {
    checked_.insert_or_assign(path, Checked{*stamp, *mark, {}});
  } else {
    checked_.erase(path);
  }
  if (absence) {
    absent_.insert_or_assign(path, *absence);
  } else {
    absent_.erase(path);
  }
  return stamp;
}

core::Result<StorageCache::StampedMap> StorageCache::map_file(const std::string& path) const {
  const std::optional<FileStamp> before = current_stamp(path);
  ASSIGN_OR_RETURN(std::shared_ptr<const core::MappedFile> mapping, fs_.map_file(path));
  const std::optional<FileStamp> after = current_stamp(path);
  StampedMap out{std::move(mapping), std::nullopt};
  if (before && after && *before == *after && after->size == out.mapping->size()) out.stamp = after;
  return out;
}

std::shared_ptr<const std::vector<SegmentDocument>> StorageCache::get_segment_docs(
    const std::string& key, const std::optional<FileStamp>& current) {
  return segment_parquet_.get(key, current);
}

void StorageCache::put_segment_docs(const std::string& key, std::vector<SegmentDocument> docs,
                                    const FileStamp& stamp) {
  segment_parquet_.put(key, std::make_shared<const std::vector<SegmentDocument>>(std::move(docs)), stamp);
}

std::shared_ptr<const core::MappedFile> StorageCache::get_index_blob(const std::string& key,
                                                                     const std::optional<FileStamp>& current) {
  return index_blobs_.get(key, current);
}

void StorageCache::put_index_blob(const std::string& key, std::shared_ptr<const core::MappedFile> mapping,
                                  const FileStamp& stamp) {
  const uint64_t charge = mapping->size();
  index_blobs_.put(key, std::move(mapping), stamp, charge);
}

std::shared_ptr<const Bm25Sidecar> StorageCache::peek_segment_bm25(const std::string& key,
                                                                   const std::optional<FileStamp>& current) const {
  std::shared_lock lock(bm25_mu_);
  return segment_bm25_cache_.peek(key, current);
}

core::Result<std::shared_ptr<const core::MappedFile>> StorageCache::get_or_map_index_file(
    const std::string& path) {
  const std::string key = cache_path_key(path);
  if (auto hit = get_index_blob(key, current_stamp(path))) return hit;
  ASSIGN_OR_RETURN(StampedMap mapped, map_file(path));
  if (mapped.stamp) put_index_blob(key, mapped.mapping, *mapped.stamp);
  return std::move(mapped.mapping);
}

core::Result<std::shared_ptr<const std::string>> StorageCache::kept_answer(const SmallFile& file) {
  if (file.missing) return *file.missing;
  return file.text;
}

void StorageCache::keep_absence(const std::string& path, const std::string& key, const core::Status& missing) {
  core::ChangeWatch* watch = take_changes();  // queued events first, as for a mark of a file
  if (watch == nullptr) return;
  const std::optional<core::ChangeMark> mark = watch->mark_absent(path);
  if (!mark) return;  // unwatchable, or the file appeared meanwhile
  std::unique_lock lock(small_files_mu_);
  small_files_.insert_or_assign(key, SmallFile{mark, FileStamp{}, nullptr, missing});
}

std::optional<std::vector<core::ChangeMark>> StorageCache::mark_files(std::span<const std::string> paths) const {
  // Events queued before the marks are taken in first: taken in after them,
  // they would make the new marks look stale at once.
  core::ChangeWatch* watch = take_changes();
  if (watch == nullptr) return std::nullopt;
  std::vector<core::ChangeMark> marks;
  marks.reserve(paths.size());
  for (const std::string& path : paths) {
    std::optional<core::ChangeMark> mark = watch->mark(path);
    if (!mark) mark = watch->mark_absent(path);
    if (!mark) return std::nullopt;
    marks.push_back(*mark);
  }
  return marks;
}

bool StorageCache::unchanged(std::vector<core::ChangeMark>& marks) const {
  core::ChangeWatch* watch = take_changes();
  if (watch == nullptr) return false;
  for (core::ChangeMark& mark : marks) {
    if (!watch->current_at_a_glance(mark) && !watch->refresh(mark)) return false;
  }
  return true;
}

core::Result<std::shared_ptr<const std::string>> StorageCache::read_small_file(const std::string& path) {
  small_file_asks_.fetch_add(1, std::memory_order_relaxed);
  const std::string key = cache_path_key(path);
  bool kept = false;
  {
    std::shared_lock lock(small_files_mu_);
    kept = small_files_.contains(key);
  }
  core::ChangeWatch* watch = nullptr;
  if (kept) {
    watch = take_changes();
    {
      std::shared_lock lock(small_files_mu_);
      const auto it = small_files_.find(key);
      if (it != small_files_.end() && it->second.mark && watch->current_at_a_glance(*it->second.mark)) {
        return kept_answer(it->second);
      }
    }
    std::unique_lock lock(small_files_mu_);
    const auto it = small_files_.find(key);
    if (it != small_files_.end()) {
      // With a mark, any event on the file reads it again (a stat could miss
      // a rewrite in place); without one, its version decides.
      if (it->second.mark ? watch->refresh(*it->second.mark) : stat_stamp(path) == it->second.stamp) {
        return kept_answer(it->second);
      }
    }
  } else {
    // Such files are often absent (a table that never ran a build): one
    // failed read answers that, with no stat taken; the absence is kept
    // while the watch can tell when the file appears.
    auto probe = fs_.read_file(path);
    if (probe.is_error()) {
      if (probe.status().is_not_found()) keep_absence(path, key, probe.status());
      return std::move(probe).status();
    }
    // Events queued before the mark are taken in first: taken in after it,
    // they would make the new mark look stale at once.
    watch = take_changes();
  }
  // The mark and the stat before the read: a change after them shows at a
  // later poll, or in the stat after the read.
  const std::optional<core::ChangeMark> mark = watch != nullptr ? watch->mark(path) : std::nullopt;
  const std::optional<FileStamp> before = stat_stamp(path);
  core::Result<std::string> read = fs_.read_file(path);
  if (read.is_error()) {
    std::unique_lock lock(small_files_mu_);
    small_files_.erase(key);
    return std::move(read).status();
  }
  auto text = std::make_shared<const std::string>(std::move(read).value());
  const bool steady = before && stat_stamp(path) == before && before->size == text->size();
  std::unique_lock lock(small_files_mu_);
  if (steady) {
    small_files_.insert_or_assign(key, SmallFile{mark, *before, text, std::nullopt});
  } else {
    small_files_.erase(key);
  }
  return text;
}

core::Result<std::vector<SegmentDocument>> StorageCache::load_segment_docs_cached(const std::string& path) {
  const std::string key = cache_path_key(path);
  const std::optional<FileStamp> before = current_stamp(path);
  if (auto hit = get_segment_docs(key, before)) return std::vector<SegmentDocument>(*hit);
  ASSIGN_OR_RETURN(std::vector<SegmentDocument> docs, read_segment_docs(path, fs_));
  if (before && current_stamp(path) == before) put_segment_docs(key, docs, *before);
  return docs;
}

core::Result<std::shared_ptr<const Bm25Sidecar>> StorageCache::load_segment_bm25(const std::string& path) {
  return load_segment_bm25_stamped(path, current_stamp(path));
}

namespace {

// A handle of its own on a shared opened side file: it expires with its
// last holder, however long the opened file itself is kept.
std::shared_ptr<const Bm25Sidecar> handle_of(std::shared_ptr<const Bm25Sidecar> opened) {
  auto holder = std::make_shared<const std::shared_ptr<const Bm25Sidecar>>(std::move(opened));
  const Bm25Sidecar* sidecar = holder->get();
  return std::shared_ptr<const Bm25Sidecar>(std::move(holder), sidecar);
}

}  // namespace

core::Result<std::shared_ptr<const Bm25Sidecar>> StorageCache::load_one_of_many(const std::string& path,
                                                                                core::ChangeWatch* watch) {
  if (watch != nullptr) {
    // Unchanged since it was parsed, and still held: no further lookup.
    std::shared_lock lock(checked_mu_);
    const auto it = checked_.find(path);
    if (it != checked_.end() && watch->current_at_a_glance(it->second.mark)) {
      if (auto sidecar = it->second.sidecar.lock()) return sidecar;
    }
  }
  const std::optional<FileStamp> stamp = stamp_after_take(path);
  auto loaded = load_segment_bm25_stamped(path, stamp);
  if (watch != nullptr && stamp && loaded.is_ok()) {
    std::unique_lock lock(checked_mu_);
    const auto it = checked_.find(path);
    if (it != checked_.end() && it->second.stamp == *stamp) it->second.sidecar = loaded.value();
  }
  return loaded;
}

std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>> StorageCache::load_segment_bm25_each(
    const std::vector<std::optional<std::string>>& paths) {
  std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>> out(paths.size());
  core::ChangeWatch* watch = take_changes();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i]) out[i].emplace(load_one_of_many(*paths[i], watch));
  }
  return out;
}

std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>> StorageCache::load_segment_bm25_many(
    const std::vector<std::optional<std::string>>& paths) {
  std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>> out(paths.size());
  core::ChangeWatch* watch = take_changes();
  for (size_t i = 0; i < paths.size(); ++i) {
    // Runs of files that need no stat, map or parse go under one hold of
    // the locks; the others one by one.
    if (watch != nullptr) i = serve_run(paths, i, *watch, out);
    if (i == paths.size()) break;
    if (paths[i]) out[i].emplace(load_one_of_many(*paths[i], watch));
  }
  return out;
}

size_t StorageCache::serve_run(const std::vector<std::optional<std::string>>& paths, size_t from,
                               core::ChangeWatch& watch,
                               std::vector<std::optional<core::Result<std::shared_ptr<const Bm25Sidecar>>>>& out) {
  // The order every lock is taken in here; nothing takes them the other way.
  std::unique_lock checked_lock(checked_mu_);
  std::unique_lock bm25_lock(bm25_mu_);
  std::shared_lock kept_lock(kept_mu_);
  const uint64_t generation = dict_generation_.load(std::memory_order_acquire);
  std::string spelled;
  size_t i = from;
  for (; i < paths.size(); ++i) {
    if (!paths[i]) continue;
    const std::string& path = *paths[i];
    // The steps of load_one_of_many, each where it would answer.
    const auto it = checked_.find(path);
    if (it == checked_.end()) break;
    if (watch.current_at_a_glance(it->second.mark)) {
      if (auto sidecar = it->second.sidecar.lock()) {
        out[i].emplace(std::move(sidecar));
        continue;
      }
    } else if (!watch.refresh(it->second.mark)) {
      // Events came in since the check: unless they leave the file as it
      // was, it is looked at again.
      break;
    }
    const FileStamp stamp = it->second.stamp;
    const std::string* key = &path;
    if (!is_path_key(path)) {
      spelled = cache_path_key(path);
      key = &spelled;
    }
    if (auto hit = segment_bm25_cache_.peek(*key, stamp)) {
      it->second.sidecar = hit;
      out[i].emplace(std::move(hit));
      continue;
    }
    const auto kept = kept_maps_.find(*key);
    if (kept == kept_maps_.end() || kept->second.stamp != stamp || kept->second.mapping->size() != stamp.size ||
        kept->second.opened == nullptr || kept->second.index_generation != generation) {
      break;
    }
    // A miss served by the kept map and the side file opened from it.
    static_cast<void>(segment_bm25_cache_.get(*key, stamp));
    kept->second.used.store(kept_tick_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    std::shared_ptr<const Bm25Sidecar> sidecar = handle_of(kept->second.opened);
    segment_bm25_cache_.put(*key, sidecar, stamp, kept->second.mapping->size());
    it->second.sidecar = sidecar;
    out[i].emplace(std::move(sidecar));
  }
  return i;
}

std::shared_ptr<const Bm25Sidecar> StorageCache::kept_opened(
    const std::string& key, const std::shared_ptr<const core::MappedFile>& mapping) const {
  const uint64_t generation = dict_generation_.load(std::memory_order_acquire);
  std::shared_lock lock(kept_mu_);
  const auto it = kept_maps_.find(key);
  if (it == kept_maps_.end() || it->second.mapping != mapping || it->second.index_generation != generation) {
    return nullptr;
  }
  return it->second.opened;
}

void StorageCache::keep_opened(const std::string& key, const std::shared_ptr<const core::MappedFile>& mapping,
                               std::shared_ptr<const Bm25Sidecar> opened, uint64_t generation) {
  std::unique_lock lock(kept_mu_);
  const auto it = kept_maps_.find(key);
  if (it == kept_maps_.end() || it->second.mapping != mapping) return;
  it->second.opened = std::move(opened);
  it->second.index_generation = generation;
}

core::Result<std::shared_ptr<const Bm25Sidecar>> StorageCache::load_segment_bm25_stamped(
    const std::string& path, const std::optional<FileStamp>& current) {
  const std::string key = cache_path_key(path);
  if (auto hit = peek_segment_bm25(key, current)) return hit;
  {
    std::unique_lock lock(bm25_mu_);
    if (current) {
      if (auto hit = segment_bm25_cache_.get(key, current)) return hit;
    } else {
      // A file that cannot be looked up (gone, say) has no version to
      // cache: its entry is stale, and the file is opened directly without
      // counting anything.
      segment_bm25_cache_.remove(key);
    }
  }
  ASSIGN_OR_RETURN(StampedMap mapped, kept_or_map_side_file(key, path, current));
  std::shared_ptr<const Bm25Sidecar> sidecar;
  if (mapped.stamp) {
    // Opened once per kept map and shared by its later misses, each through
    // a handle of its own, so that a load is held exactly as long as before.
    std::shared_ptr<const Bm25Sidecar> opened = kept_opened(key, mapped.mapping);
    if (opened == nullptr) {
      const uint64_t generation = dict_generation_.load(std::memory_order_acquire);
      ASSIGN_OR_RETURN(std::shared_ptr<const sparse::Qbm3DictIndex> index,
                       dict_index_for(key, *mapped.stamp, mapped.mapping->view()));
      opened = std::make_shared<const Bm25Sidecar>(open_bm25_sidecar_indexed(mapped.mapping, std::move(index)));
      keep_opened(key, mapped.mapping, opened, generation);
    }
    sidecar = handle_of(std::move(opened));
  } else {
    // Changed while it was mapped: parsed for this call alone.
    ASSIGN_OR_RETURN(Bm25Sidecar parsed, open_bm25_sidecar(mapped.mapping));
    sidecar = std::make_shared<const Bm25Sidecar>(std::move(parsed));
  }
  if (mapped.stamp) {
    std::unique_lock lock(bm25_mu_);
    // Another worker may have loaded the same version meanwhile: share it.
    if (auto other = segment_bm25_cache_.peek(key, mapped.stamp)) return other;
    segment_bm25_cache_.put(key, sidecar, *mapped.stamp, mapped.mapping->size());
  }
  return sidecar;
}

core::Result<StorageCache::StampedMap> StorageCache::kept_or_map_side_file(const std::string& key,
                                                                         const std::string& path,
                                                                         const std::optional<FileStamp>& current) {
  if (!current) {
    // Gone (or not to be looked up): its kept map would only hold on to
    // the bytes of a file that no longer is.
    forget_kept_map(key);
  } else {
    std::shared_lock lock(kept_mu_);
    const auto it = kept_maps_.find(key);
    if (it != kept_maps_.end() && it->second.stamp == *current && it->second.mapping->size() == current->size) {
      it->second.used.store(kept_tick_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
      return StampedMap{it->second.mapping, current};
    }
  }
  ASSIGN_OR_RETURN(StampedMap mapped, map_file(path));
  if (!mapped.stamp) return mapped;
  std::unique_lock lock(kept_mu_);
  if (kept_maps_.size() >= kMaxKeptSideFileMaps && !kept_maps_.contains(key)) {
    // The least recently used half goes; the maps stay valid for whoever
    // still holds them.
    std::vector<uint64_t> ticks;
    ticks.reserve(kept_maps_.size());
    for (const auto& [name, kept] : kept_maps_) ticks.push_back(kept.used.load(std::memory_order_relaxed));
    const auto middle = ticks.begin() + static_cast<std::ptrdiff_t>(ticks.size() / 2);
    std::nth_element(ticks.begin(), middle, ticks.end());
    const uint64_t cut = *middle;
    std::erase_if(kept_maps_,
                  [cut](const auto& entry) { return entry.second.used.load(std::memory_order_relaxed) < cut; });
  }
  KeptMap& kept = kept_maps_[key];
  kept.mapping = mapped.mapping;
  kept.stamp = *mapped.stamp;
  kept.opened.reset();
  kept.used.store(kept_tick_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  return mapped;
}

void StorageCache::forget_kept_map(const std::string& key) {
  std::unique_lock lock(kept_mu_);
  kept_maps_.erase(key);
}

size_t StorageCache::kept_side_file_maps() const {
  std::shared_lock lock(kept_mu_);
  return kept_maps_.size();
}

core::Result<std::shared_ptr<const sparse::Qbm3DictIndex>> StorageCache::dict_index_for(const std::string& key,
                                                                                        const FileStamp& stamp,
                                                                                        std::string_view bytes) {
  {
    std::shared_lock lock(dict_mu_);
    const auto it = dict_indexes_.find(key);
    if (it != dict_indexes_.end() && it->second.stamp == stamp && it->second.index->file_size() == bytes.size()) {
      return it->second.index;
    }
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const sparse::Qbm3DictIndex> index, index_bm25_sidecar(bytes));
  // Charged as if it kept as many found terms as it may.
  const uint64_t charge = index->memory_bytes() + sparse::Qbm3DictIndex::kMaxFoundBytes + key.size() + 64;
  bool emptied = false;
  {
    std::unique_lock lock(dict_mu_);
    auto it = dict_indexes_.find(key);
    if (it != dict_indexes_.end()) {
      // Another worker may have indexed the same version meanwhile: share it.
      if (it->second.stamp == stamp && it->second.index->file_size() == bytes.size()) return it->second.index;
      dict_index_bytes_ -= it->second.bytes;
      dict_indexes_.erase(it);
    }
    if (dict_index_bytes_ + charge > kMaxDictIndexBytes) {
      dict_indexes_.clear();
      dict_index_bytes_ = 0;
      dict_generation_.fetch_add(1, std::memory_order_acq_rel);
      emptied = true;
    }
    dict_indexes_.emplace(key, StampedDictIndex{index, stamp, charge});
    dict_index_bytes_ += charge;
  }
  if (emptied) {
    // The opened side files hold the indexes just dropped.
    std::unique_lock lock(kept_mu_);
    for (auto& [name, kept] : kept_maps_) kept.opened.reset();
  }
  return index;
}

std::pair<uint64_t, size_t> StorageCache::segment_bm25_index_usage() const {
  std::shared_lock lock(dict_mu_);
  return {dict_index_bytes_, dict_indexes_.size()};
}

core::Result<std::shared_ptr<const core::MappedFile>> StorageCache::get_or_map_segment_bm25(
    const std::string& path) {
  const std::string key = cache_path_key(path);
  const std::optional<FileStamp> current = current_stamp(path);
  {
    std::shared_lock lock(mappings_mu_);
    const auto it = segment_bm25_mappings_.find(key);
    if (it != segment_bm25_mappings_.end() && current && it->second.stamp == *current) return it->second.mapping;
  }
  ASSIGN_OR_RETURN(StampedMap mapped, map_file(path));
  if (mapped.stamp) {
    std::unique_lock lock(mappings_mu_);
    segment_bm25_mappings_[key] = StampedMapping{mapped.mapping, *mapped.stamp, {}};
  }
  return std::move(mapped.mapping);
}

core::Result<StorageCache::ParsedSideFile> StorageCache::get_or_parse_segment_side_file(
    const std::string& path, std::string_view kind, const SideFileParser& parse) {
  const std::string key = cache_path_key(path);
  const std::optional<FileStamp> current = current_stamp(path);
  std::shared_ptr<const core::MappedFile> mapping;
  std::optional<FileStamp> stamp;
  {
    std::shared_lock lock(mappings_mu_);
    const auto it = segment_bm25_mappings_.find(key);
    if (it != segment_bm25_mappings_.end() && current && it->second.stamp == *current) {
      const auto value = it->second.parsed.find(kind);
      if (value != it->second.parsed.end()) return ParsedSideFile{it->second.mapping, value->second};
      mapping = it->second.mapping;
      stamp = it->second.stamp;
    }
  }
  if (mapping == nullptr) {
    ASSIGN_OR_RETURN(StampedMap mapped, map_file(path));
    mapping = std::move(mapped.mapping);
    stamp = mapped.stamp;
  }
  ASSIGN_OR_RETURN(std::shared_ptr<const void> value, parse(mapping->view()));
  if (stamp) {
    std::unique_lock lock(mappings_mu_);
    auto it = segment_bm25_mappings_.find(key);
    if (it == segment_bm25_mappings_.end()) {
      it = segment_bm25_mappings_.emplace(key, StampedMapping{mapping, *stamp, {}}).first;
    } else if (it->second.stamp != *stamp) {
      it->second = StampedMapping{mapping, *stamp, {}};
    }
    // The value refers into these very bytes: keep it only beside them (a
    // caller that mapped the file meanwhile keeps its own entry).
    if (it->second.mapping == mapping) it->second.parsed.insert_or_assign(std::string(kind), value);
  }
  return ParsedSideFile{std::move(mapping), std::move(value)};
}

void StorageCache::forget_check(const std::string& path) {
  std::unique_lock lock(checked_mu_);
  checked_.erase(path);
  absent_.erase(path);
}

void StorageCache::evict_segment_docs(const std::string& path) {
  forget_check(path);
  segment_parquet_.remove(cache_path_key(path));
}

void StorageCache::evict_index_file(const std::string& path) {
  forget_check(path);
  const std::string key = cache_path_key(path);
  index_blobs_.remove(key);
  {
    std::unique_lock lock(bm25_mu_);
    segment_bm25_cache_.remove(key);
  }
  forget_kept_map(key);
  {
    std::unique_lock lock(dict_mu_);
    const auto it = dict_indexes_.find(key);
    if (it != dict_indexes_.end()) {
      dict_index_bytes_ -= it->second.bytes;
      dict_indexes_.erase(it);
    }
  }
  std::unique_lock lock(mappings_mu_);
  segment_bm25_mappings_.erase(key);
}

HitMiss StorageCache::cache_hit_miss_totals() const {
  // The counters are atomics: no lock needed while other threads count.
  return HitMiss{segment_parquet_.hits() + index_blobs_.hits() + segment_bm25_cache_.hits(),
                 segment_parquet_.misses() + index_blobs_.misses() + segment_bm25_cache_.misses()};
}

std::pair<uint64_t, size_t> StorageCache::segment_bm25_usage() const {
  std::shared_lock lock(bm25_mu_);
  return {segment_bm25_cache_.used(), segment_bm25_cache_.size()};
}

std::vector<std::string> StorageCache::segment_bm25_keys() const {
  std::shared_lock lock(bm25_mu_);
  return segment_bm25_cache_.keys();
}

std::unique_ptr<StorageCache> init_storage_cache(core::FileSystem& fs) {
  const CacheConfig config = cache_config_from_env();
  if (core::env_flag("QUIVRA_CACHE_DEBUG") || core::env_flag("QUIVRA_CACHE_AUTO")) {
    core::log_format("index cache budget %llu bytes (segment entries %llu)",
                     static_cast<unsigned long long>(config.index_budget_bytes),
                     static_cast<unsigned long long>(config.segment_entries));
  }
  return std::make_unique<StorageCache>(config.segment_entries, config.index_budget_bytes,
                                        cache_numa_prefetch_from_env(), fs);
}

core::Result<std::shared_ptr<const core::MappedFile>> get_or_map_index_file(const std::string& path,
                                                                            StorageCache* cache,
                                                                            core::FileSystem& fs) {
  if (cache != nullptr) return cache->get_or_map_index_file(path);
  return fs.map_file(path);
}

core::Result<std::vector<SegmentDocument>> load_segment_docs_cached(const std::string& path, StorageCache* cache,
                                                                    core::FileSystem& fs) {
  if (cache != nullptr) return cache->load_segment_docs_cached(path);
  return read_segment_docs(path, fs);
}

}  // namespace quivra::storage
