/*
 * An open-addressing table from document id to length with linear probing, kept at most half full
 * so that every probe run ends at a free slot. Lookups, operator[] and insert_or_assign all go
 * through a probe from slot_of(id). Insertions that grow or meet a long run call rehash, and erase
 * closes the gap it leaves by shifting entries back. The id equal to kEmpty is kept apart in
 * max_entry_, and iteration visits it after every slot. DenseDocLengths copies the lengths into an
 * array indexed by id minus the smallest id when the ids are packed closely enough.
 */
#include "sparse/doc_length_map.h"

#include <algorithm>
#include <bit>

namespace quivra::sparse {

namespace {
constexpr size_t kMinCapacity = 16;
// An insertion probing more slots than this switches to the mixed hash.
constexpr size_t kMaxProbe = 48;
}  // namespace

DocLengthMap::DocLengthMap(std::initializer_list<value_type> entries) {
  reserve(entries.size());
  for (const auto& [id, length] : entries) insert_or_assign(id, length);
}

void DocLengthMap::clear() {
  slots_.clear();
  shift_ = 64;
  mask_ = 0;
  mixed_ = false;
  size_ = 0;
  used_slots_ = 0;
  has_max_ = false;
  max_entry_ = {kEmpty, 0};
}

// Picks the smallest power of two from 16 whose half holds n, and never shrinks the table. For
// example, n = 20 goes 16, 32, 64, so the capacity is 64.
void DocLengthMap::reserve(size_t n) {
  // At most half full.
  size_t capacity = kMinCapacity;
  while (capacity / 2 < n) capacity *= 2;
  if (capacity > slots_.size()) rehash(capacity);
}

void DocLengthMap::rehash(size_t capacity) {
  std::vector<value_type> old = std::move(slots_);
  slots_.assign(capacity, value_type{kEmpty, 0});
  // Sets shift_ and mask_ before reinserting, because slot_of reads them. For capacity 16,
  // countr_zero is 4 and shift_ is 60, so the multiplicative hash keeps the top 4 bits.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  mask_ = capacity - 1;
  const size_t mask = capacity - 1;
  for (const value_type& e : old) {
    if (e.first == kEmpty) continue;
    size_t i = slot_of(e.first);
    while (slots_[i].first != kEmpty) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

DocLengthMap::value_type* DocLengthMap::find_or_insert(uint64_t id, bool* inserted) {
  *inserted = false;
  if (id == kEmpty) {
    if (!has_max_) {
      has_max_ = true;
      max_entry_ = {kEmpty, 0};
      ++size_;
      *inserted = true;
    }
    return &max_entry_;
  }
  // Grows before the insert would pass half full. At 16 slots with 8 used, (8 + 1) * 2 = 18 > 16,
  // so the table doubles to 32. An empty table goes to 16.
  if ((used_slots_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? kMinCapacity : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  size_t probes = 0;
  for (size_t i = slot_of(id);; i = (i + 1) & mask) {
    value_type& e = slots_[i];
    if (e.first == id) return &e;
    // After 48 occupied slots that do not match, the table switches once to the multiplicative
    // hash at the same capacity and retries. Because mixed_ is now set, the retry cannot switch
    // again.
    if (e.first != kEmpty && ++probes > kMaxProbe && !mixed_) {
      mixed_ = true;
      rehash(slots_.size());
      return find_or_insert(id, inserted);
    }
    if (e.first == kEmpty) {
      e = {id, 0};
      ++used_slots_;
      ++size_;
      *inserted = true;
      return &e;
    }
  }
}

uint32_t& DocLengthMap::operator[](uint64_t id) {
  bool inserted = false;
  return find_or_insert(id, &inserted)->second;
}

bool DocLengthMap::insert_or_assign(uint64_t id, uint32_t length) {
  bool inserted = false;
  find_or_insert(id, &inserted)->second = length;
  return inserted;
}

size_t DocLengthMap::erase(uint64_t id) {
  if (id == kEmpty) {
    if (!has_max_) return 0;
    has_max_ = false;
    max_entry_ = {kEmpty, 0};
    --size_;
    return 1;
  }
  if (slots_.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  size_t hole = slot_of(id);
  // The id is absent once its probe run reaches a free slot.
  while (slots_[hole].first != id) {
    if (slots_[hole].first == kEmpty) return 0;
    hole = (hole + 1) & mask;
  }
  // Backward-shift deletion: move later entries of the probe run into the
  // hole when their home slot does not lie cyclically in (hole, j].
  for (size_t j = (hole + 1) & mask; slots_[j].first != kEmpty; j = (j + 1) & mask) {
    const size_t home = slot_of(slots_[j].first);
    // The entry at j stays where it is when its home lies cyclically in (hole, j], since its probe
    // from home then never passes the hole. With hole = 6 and j = 1 (wrapped around), the range is
    // home > 6 or home <= 1.
    const bool home_in_range = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!home_in_range) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = {kEmpty, 0};
  --used_slots_;
  --size_;
  return 1;
}

const DocLengthMap::value_type* DocLengthMap::first_from(size_t slot) const {
  for (; slot < slots_.size(); ++slot) {
    if (slots_[slot].first != kEmpty) return &slots_[slot];
  }
  // The kEmpty id comes last, after every slot.
  return has_max_ ? &max_entry_ : nullptr;
}

DocLengthMap::const_iterator DocLengthMap::begin() const { return const_iterator(this, first_from(0)); }

DocLengthMap::const_iterator& DocLengthMap::const_iterator::operator++() {
  if (entry_ == &map_->max_entry_) {
    entry_ = nullptr;
  } else {
    entry_ = map_->first_from(static_cast<size_t>(entry_ - map_->slots_.data()) + 1);
  }
  return *this;
}

bool operator==(const DocLengthMap& a, const DocLengthMap& b) {
  // Equal sizes plus every entry of a found in b with the same length means the two maps hold the
  // same entries, because ids are unique.
  if (a.size() != b.size()) return false;
  for (const auto& [id, length] : a) {
    const DocLengthMap::value_type* other = b.find_entry(id);
    if (other == nullptr || other->second != length) return false;
  }
  return true;
}

DenseDocLengths::DenseDocLengths(const DocLengthMap& lengths) : lengths_(lengths) {
  if (lengths.empty()) return;
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  for (const auto& [id, length] : lengths) {
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  // Falls back to the map when the span is too wide. With 1000 ids spanning 0 to 2999, 2999 < 2 *
  // 1000 + 1024 = 3024, so the array gets 3000 entries, and unset ids read 0.
  if (hi - lo >= 2 * lengths.size() + 1024) return;
  first_ = lo;
  by_offset_.assign(static_cast<size_t>(hi - lo) + 1, 0);
  for (const auto& [id, length] : lengths) by_offset_[static_cast<size_t>(id - lo)] = length;
}

}  // namespace quivra::sparse
