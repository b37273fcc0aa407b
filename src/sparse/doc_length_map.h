// DocLengthMap: document id (u64) -> token count (u32), the length table of
// BM25 indexes and snapshots. An open-addressing hash table (linear probing,
// at most half full, one 16-byte slot per entry) because a BM25 search looks
// up the length of every document it scores: one cache line per lookup
// instead of the bucket-then-node walk of a node-based map. A slot's home is
// the id's low bits, so the ascending ids a search visits touch the table in
// address order; should ids cluster on those bits (long probe runs on
// insertion), the table switches to a multiplicative hash for good.
//
// Iteration visits every entry once, in an order that depends only on the
// keys and the insertion history (no per-process seed); nothing computed by
// the engine depends on that order.
//
// Thread-safety: a plain value; concurrent reads are safe, writes need
// exclusive access. Any insertion or erase invalidates iterators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace quivra::sparse {

class DocLengthMap {
 public:
  using value_type = std::pair<uint64_t, uint32_t>;  // (document id, length)

  class const_iterator {
   public:
    using value_type = DocLengthMap::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return *entry_; }
    pointer operator->() const { return entry_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.entry_ == b.entry_; }

   private:
    friend class DocLengthMap;
    const_iterator(const DocLengthMap* map, const value_type* entry) : map_(map), entry_(entry) {}
    const DocLengthMap* map_ = nullptr;
    const value_type* entry_ = nullptr;  // null: end
  };
  using iterator = const_iterator;

  DocLengthMap() = default;
  DocLengthMap(std::initializer_list<value_type> entries);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  // Makes room for `n` entries without rehashing. REQUIRES: a trusted count.
  void reserve(size_t n);

  const_iterator begin() const;
  const_iterator end() const { return const_iterator(this, nullptr); }

  const_iterator find(uint64_t id) const { return const_iterator(this, find_entry(id)); }
  bool contains(uint64_t id) const { return find_entry(id) != nullptr; }
  size_t count(uint64_t id) const { return contains(id) ? 1 : 0; }
  // The length of `id`, inserted as 0 when absent.
  uint32_t& operator[](uint64_t id);
  // Sets the length of `id`; true when the id was new.
  bool insert_or_assign(uint64_t id, uint32_t length);
  // Removes `id`; the number of entries removed (0 or 1).
  size_t erase(uint64_t id);

  // Same entries, whatever the insertion history.
  friend bool operator==(const DocLengthMap& a, const DocLengthMap& b);

 private:
  // A slot whose key is kEmpty is free; the id kEmpty itself lives apart in
  // `max_entry_` so that every id can be stored.
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  size_t slot_of(uint64_t id) const {
    return mixed_ ? static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_) : static_cast<size_t>(id & mask_);
  }
  const value_type* find_entry(uint64_t id) const;
  value_type* find_or_insert(uint64_t id, bool* inserted);
  void rehash(size_t capacity);
  const value_type* first_from(size_t slot) const;

  std::vector<value_type> slots_;  // capacity a power of two, or empty
  unsigned shift_ = 64;            // 64 - log2(capacity)
  uint64_t mask_ = 0;              // capacity - 1
  bool mixed_ = false;             // multiplicative hash instead of the low bits
  size_t size_ = 0;                // entries, max_entry_ included
  size_t used_slots_ = 0;          // entries stored in slots_
  value_type max_entry_{kEmpty, 0};
  bool has_max_ = false;
};

// The lengths of a DocLengthMap for a pass that looks one up per posting: by
// position in an array when the ids span not much more than their count (as
// sequential adds give), else through the map. An id without a length reads
// 0 either way. Refers to the map, which must stay unchanged while this is
// used.
class DenseDocLengths {
 public:
  explicit DenseDocLengths(const DocLengthMap& lengths);

  uint32_t length_of(uint64_t id) const {
    if (by_offset_.empty()) {
      auto it = lengths_.find(id);
      return it == lengths_.end() ? 0u : it->second;
    }
    return id >= first_ && id - first_ < by_offset_.size() ? by_offset_[static_cast<size_t>(id - first_)] : 0u;
  }
  // Starts fetching the length of `id` into the cache; a pass over postings
  // calls it for the posting some places ahead. Reads nothing and changes
  // nothing: the address is formed as an integer and a prefetch never
  // faults, so an id out of range (or lengths held in the map) costs a
  // wasted fetch at most. (A prefetch under a condition here is dropped by
  // the compiler.)
  void prefetch(uint64_t id) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(by_offset_.data()) +
                         static_cast<uintptr_t>(id - first_) * sizeof(uint32_t);
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }

 private:
  const DocLengthMap& lengths_;
  uint64_t first_ = 0;
  std::vector<uint32_t> by_offset_;
};

inline const DocLengthMap::value_type* DocLengthMap::find_entry(uint64_t id) const {
  if (id == kEmpty) return has_max_ ? &max_entry_ : nullptr;
  if (slots_.empty()) return nullptr;
  for (size_t i = slot_of(id);; i = (i + 1) & mask_) {
    const value_type& e = slots_[i];
    if (e.first == id) return &e;
    if (e.first == kEmpty) return nullptr;
  }
}

}  // namespace quivra::sparse
