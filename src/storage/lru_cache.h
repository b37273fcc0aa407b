// The two least-recently-used maps of the storage cache, keyed by file path:
//  - LruCache: bounded by a number of entries;
//  - ByteBudgetCache: bounded by a byte budget, each entry charged a number
//    of bytes that it stores itself, so `used` stays exact whatever happens
//    to the files later.
// Every entry is tied to the file it was made from by a FileStamp (device,
// inode, size, modification time). A lookup gives the caller the file's
// current stamp; an entry whose stamp differs (the file was replaced or
// removed) is never returned: a counted lookup drops it and counts a miss.
//
// Recency: a use-order list, front = least recently used. Keys are stored as
// given; callers normalise paths first (cache_path_key, storage_cache.h).
//
// Thread-safety: not thread-safe, except that hits() and misses() (atomic
// counters) may be read at any time from any thread. peek() and the other
// accessors are const and may run concurrently with each other, never with a
// mutating call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/file_system.h"

namespace quivra::storage {

// What identifies one version of a file.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp file_stamp_of(const core::FileInfo& info) {
  return FileStamp{info.device, info.inode, info.size, info.mtime_ns};
}

// The stamp of the file at `path` now; none when it cannot be stat'ed.
inline std::optional<FileStamp> stat_file_stamp(core::FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (info.is_error()) return std::nullopt;
  return file_stamp_of(*info);
}

namespace detail {

// The shared part of both maps: entries in use order with O(1) lookup.
template <typename V>
class LruList {
 public:
  struct Entry {
    std::string key;
    std::shared_ptr<const V> value;
    FileStamp stamp;
    uint64_t charge = 0;
  };

  Entry* find(const std::string& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
  }
  const Entry* find(const std::string& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &*it->second;
  }
  // Makes the key the most recently used. Nothing when absent.
  void touch(const std::string& key) {
    const auto it = index_.find(key);
    if (it != index_.end()) order_.splice(order_.end(), order_, it->second);
  }
  // Appends the entry as the most recently used, in the nodes of the last
  // entry popped when there is one (a cache at its bound pops one entry for
  // every one it adds: no allocation then while keys keep their length).
  void push_back(const std::string& key, std::shared_ptr<const V> value, const FileStamp& stamp, uint64_t charge) {
    if (spare_.empty()) {
      order_.push_back(Entry{key, std::move(value), stamp, charge});
    } else {
      Entry& entry = spare_.front();
      entry.key.assign(key);
      entry.value = std::move(value);
      entry.stamp = stamp;
      entry.charge = charge;
      order_.splice(order_.end(), spare_, spare_.begin());
    }
    const auto last = std::prev(order_.end());
    if (spare_index_.empty()) {
      index_[last->key] = last;
      return;
    }
    spare_index_.key().assign(last->key);
    spare_index_.mapped() = last;
    auto placed = index_.insert(std::move(spare_index_));
    if (!placed.inserted) placed.position->second = last;
    spare_index_ = {};
  }
  // Removes the entry and returns its charge (0 when absent).
  uint64_t erase(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return 0;
    const uint64_t charge = it->second->charge;
    order_.erase(it->second);
    index_.erase(it);
    return charge;
  }
  // Removes the least recently used entry and returns its charge.
  // REQUIRES: !empty().
  uint64_t pop_front() {
    Entry& front = order_.front();
    const uint64_t charge = front.charge;
    auto node = index_.extract(front.key);
    if (spare_index_.empty()) spare_index_ = std::move(node);
    if (spare_.empty()) {
      // Kept for the next push_back; its value goes now, as it would.
      front.value.reset();
      spare_.splice(spare_.end(), order_, order_.begin());
    } else {
      order_.pop_front();
    }
    return charge;
  }
  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const Entry& e : order_) out.push_back(e.key);
    return out;
  }

 private:
  using Index = std::unordered_map<std::string, typename std::list<Entry>::iterator>;
  std::list<Entry> order_;
  Index index_;
  // The nodes of the last entry popped, for the next push_back (empty when
  // none).
  std::list<Entry> spare_;
  typename Index::node_type spare_index_;
};

// What both maps share: the entries in use order, the counted lookup and
// its counters, and the sum of the entries' charges (always 0 in an
// LruCache, whose entries are charged nothing).
template <typename V>
class CountedLru {
 public:
  CountedLru() = default;
  CountedLru(const CountedLru&) = delete;
  CountedLru& operator=(const CountedLru&) = delete;

  // The value of `key` when it was made from the file version `current`
  // (none: the file is gone): counts a hit and makes it the most recently
  // used. Otherwise counts a miss, dropping a stale entry and its charge.
  std::shared_ptr<const V> get(const std::string& key, const std::optional<FileStamp>& current) {
    auto* e = list_.find(key);
    if (e != nullptr && current && e->stamp == *current) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<const V> value = e->value;
      list_.touch(key);
      return value;
    }
    if (e != nullptr) used_ -= list_.erase(key);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  // Drops the entry and its charge; counters do not change.
  void remove(const std::string& key) { used_ -= list_.erase(key); }

  size_t size() const { return list_.size(); }
  // The counters may be read from any thread at any time.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  // Keys from least to most recently used.
  std::vector<std::string> keys() const { return list_.keys(); }

 protected:
  LruList<V> list_;
  uint64_t used_ = 0;  // sum of the charges of the entries present

 private:
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace detail

// At most `capacity` entries (at least 1).
template <typename V>
class LruCache : public detail::CountedLru<V> {
 public:
  explicit LruCache(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Inserts or replaces; a new key first evicts the least recently used
  // entries until there is room. The new entry is never the one evicted.
  void put(const std::string& key, std::shared_ptr<const V> value, const FileStamp& stamp) {
    auto& list = this->list_;
    if (auto* e = list.find(key)) {
      e->value = std::move(value);
      e->stamp = stamp;
      list.touch(key);
      return;
    }
    while (list.size() >= capacity_ && !list.empty()) list.pop_front();
    list.push_back(key, std::move(value), stamp, 0);
  }

  uint64_t capacity() const { return capacity_; }

 private:
  uint64_t capacity_;
};

// Entries charged in bytes against `budget` (at least 1024).
template <typename V>
class ByteBudgetCache : public detail::CountedLru<V> {
 public:
  static constexpr uint64_t kMinBudget = 1024;

  explicit ByteBudgetCache(uint64_t budget) : budget_(budget < kMinBudget ? kMinBudget : budget) {}

  // The value when present and made from `current`; no counting and no
  // change of order, so it may run under a shared lock.
  std::shared_ptr<const V> peek(const std::string& key, const std::optional<FileStamp>& current) const {
    const auto* e = this->list_.find(key);
    if (e == nullptr || !current || e->stamp != *current) return nullptr;
    return e->value;
  }

  // Makes the key the most recently used.
  void touch_lru_key(const std::string& key) { this->list_.touch(key); }

  // Inserts `value` charged `charge` bytes, replacing an entry of the same
  // key, after evicting least recently used entries while the budget would
  // be exceeded. The new entry is never evicted by its own insertion: one
  // larger than the whole budget empties the cache and is then stored.
  void put(const std::string& key, std::shared_ptr<const V> value, const FileStamp& stamp, uint64_t charge) {
    auto& list = this->list_;
    uint64_t& used = this->used_;
    used -= list.erase(key);
    while (budget_ - std::min(budget_, used) < charge && !list.empty()) used -= list.pop_front();
    list.push_back(key, std::move(value), stamp, charge);
    used += charge;
  }

  uint64_t budget() const { return budget_; }
  uint64_t used() const { return this->used_; }

 private:
  uint64_t budget_;
};

}  // namespace quivra::storage
