/*
 * Keeps each metadata key's values as per-slot codes into a dictionary of distinct texts, found
 * through an open-addressed table of codes. Rows come in through set_row and set_row_fields, which
 * share assign_row, or through set_rows, which interns each distinct text of a run once. row and
 * value turn codes back into texts. The index is a power-of-two array probed linearly and kept at
 * most half full. Each code's hash is stored, so growing the index never rehashes a text.
 */
#include "runtime/metadata_columns.h"

#include <algorithm>
#include <cstring>

#include "core/number_text.h"
#include "core/unicode.h"

namespace quivra::runtime {
namespace {

// The full 128-bit product of a and b, folded by xoring its high half into its low half, so both
// halves shape the result.
uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Mixes in the length first, then each whole 8-byte word, then the 0 to 7 remaining bytes as one
// zero-padded word. A 10-byte text takes one word step and a 2-byte tail.
uint64_t hash_text(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = mix(n + 0x9e3779b97f4a7c15ULL, 0xa0761d6478bd642fULL);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w, 0xe7037ed1a0b428dbULL);
  }
  uint64_t tail = 0;
  // Copies only the n tail bytes; for n == 0 the tail stays 0.
  std::memcpy(&tail, p, n);
  return mix(h ^ tail, 0x8ebc6af09c88c6e3ULL);
}

}  // namespace

std::optional<double> metadata_text_number(std::string_view text) {
  return core::parse_f64(core::trim_white_space(text));
}

uint32_t MetadataColumn::find(std::string_view text) const {
  // Needed before the mask: an empty index would give a mask of all ones and an out-of-range read.
  if (index_.empty()) return kMissing;
  const uint64_t h = hash_text(text);
  const size_t mask = index_.size() - 1;
  // Ends without a bound check because the index is never more than half full, so a free cell is
  // always reached. The stored hash is compared before the text, so most mismatches cost no byte
  // comparison.
  for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
    const uint32_t code = index_[at];
    if (code == kMissing) return kMissing;
    if (hashes_[code - 1] == h && this->text(code) == text) return code;
  }
}

uint64_t MetadataColumn::text_hash(std::string_view text) { return hash_text(text); }

uint32_t MetadataColumn::intern(std::string_view text) { return intern_hashed(text, hash_text(text)); }

uint32_t MetadataColumn::intern_hashed(std::string_view text, uint64_t h) {
  if (index_.empty()) grow_index();
  size_t mask = index_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  for (;; at = (at + 1) & mask) {
    const uint32_t code = index_[at];
    if (code == kMissing) break;
    if (hashes_[code - 1] == h && this->text(code) == text) return code;
  }
  // Code c's text spans starts_[c - 1] to starts_[c], so the end offset is pushed after the bytes.
  bytes_.append(text);
  starts_.push_back(bytes_.size());
  hashes_.push_back(h);
  const std::optional<double> number = metadata_text_number(text);
  numbers_.push_back(number.value_or(0.0));
  has_number_.push_back(number ? 1 : 0);
  // Codes are the dictionary count after the push, so they run 1, 2, 3 in order of first
  // appearance and 0 stays free for kMissing.
  const uint32_t code = static_cast<uint32_t>(hashes_.size());
  index_[at] = code;
  // Grows after inserting: with 16 cells, the 9th text gives 18 > 16, so the index becomes 32
  // cells.
  if (2 * hashes_.size() > index_.size()) grow_index();  // at most half full
  return code;
}

void MetadataColumn::grow_index() {
  const size_t capacity = index_.empty() ? 16 : 2 * index_.size();
  index_.assign(capacity, kMissing);
  const size_t mask = capacity - 1;
  // Reinserts the codes from their stored hashes; code i + 1 keeps its number, only its cell
  // moves.
  for (size_t i = 0; i < hashes_.size(); ++i) {
    size_t at = static_cast<size_t>(hashes_[i]) & mask;
    while (index_[at] != kMissing) at = (at + 1) & mask;
    index_[at] = static_cast<uint32_t>(i + 1);
  }
}

void MetadataColumn::set(size_t slot, uint32_t code) {
  if (slot >= codes_.size()) {
    // Past the end, code_at already reads kMissing, so codes_ grows only for a real code.
    if (code == kMissing) return;
    codes_.resize(slot + 1, kMissing);
  }
  codes_[slot] = code;
}

void MetadataColumn::keep_slots(std::span<const size_t> kept) {
  std::vector<uint32_t> codes;
  codes.reserve(kept.size());
  for (size_t slot : kept) codes.push_back(code_at(slot));
  while (!codes.empty() && codes.back() == kMissing) codes.pop_back();
  codes_ = std::move(codes);
}

template <typename Map>
void MetadataColumns::assign_row(size_t slot, const Map& metadata) {
  // One walk over the table's keys and the row's together (both in byte
  // order): a key of both takes the row's value, a key of the table that the
  // row lacks becomes missing. Keys new to the table get columns after.
  auto wanted = metadata.begin();
  bool new_keys = false;
  for (auto& [key, position] : index_) {
    // A row key smaller than the current table key has no column yet; it is only flagged here and
    // handled by the second pass.
    while (wanted != metadata.end() && wanted->first < key) {
      new_keys = true;
      ++wanted;
    }
    MetadataColumn& column = columns_[position];
    if (wanted != metadata.end() && wanted->first == key) {
      column.set(slot, column.intern(wanted->second));
      ++wanted;
    } else {
      column.set(slot, MetadataColumn::kMissing);
    }
  }
  // Skips the second pass when every row key already has a column.
  if (!new_keys && wanted == metadata.end()) return;
  for (const auto& [key, value] : metadata) {
    if (index_.contains(key)) continue;
    index_.emplace(key, columns_.size());
    MetadataColumn& column = columns_.emplace_back();
    // A new column holds only this slot; every other slot reads kMissing through code_at.
    column.set(slot, column.intern(value));
  }
}

void MetadataColumns::set_row(size_t slot, const MetadataMap& metadata) { assign_row(slot, metadata); }

void MetadataColumns::set_row_fields(size_t slot, const PlainMetadataMap& metadata) { assign_row(slot, metadata); }

void MetadataColumns::set_rows(std::span<const size_t> slots, std::span<const MetadataRunColumn> columns) {
  // Marks the columns some run sets; the others are cleared for these slots at the end.
  std::vector<uint8_t> given(columns_.size(), 0);
  std::vector<uint32_t> mapped;  // run code -> column code
  std::vector<uint32_t> order;   // run codes in order of first use
  std::vector<uint64_t> hashes;  // per entry of order
  for (const MetadataRunColumn& run : columns) {
    size_t position = 0;
    if (const auto it = index_.find(run.key); it != index_.end()) {
      position = it->second;
      given[position] = 1;
    } else {
      // A key no row of the run holds makes no column, as with set_row.
      if (std::all_of(run.codes.begin(), run.codes.end(), [](uint32_t c) { return c == MetadataColumn::kMissing; })) {
        continue;
      }
      position = columns_.size();
      index_.emplace(std::string(run.key), position);
      columns_.emplace_back();
      given.push_back(1);
    }
    MetadataColumn& column = columns_[position];
    // Texts enter the dictionary in the order the rows first use them, so
    // the codes are those a row-by-row load gives.
    // The run's texts in order of first use, hashed and their index cells
    // fetched ahead, then interned in that order.
    mapped.assign(run.texts.size() + 1, MetadataColumn::kMissing);
    order.clear();
    for (size_t r = 0; r < slots.size(); ++r) {
      const uint32_t code = run.codes[r];
      if (code != MetadataColumn::kMissing && mapped[code] == MetadataColumn::kMissing) {
        mapped[code] = 1;
        order.push_back(code);
      }
    }
    hashes.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      hashes[i] = MetadataColumn::text_hash(run.texts[order[i] - 1]);
      column.prefetch(hashes[i]);
    }
    for (size_t i = 0; i < order.size(); ++i) mapped[order[i]] = column.intern_hashed(run.texts[order[i] - 1], hashes[i]);
    // mapped[0] stays kMissing, so a row without the key stays missing.
    for (size_t r = 0; r < slots.size(); ++r) column.set(slots[r], mapped[run.codes[r]]);
  }
  // Covers the columns created above too, since given was extended with them.
  for (size_t position = 0; position < given.size(); ++position) {
    if (given[position] != 0) continue;
    for (size_t slot : slots) columns_[position].set(slot, MetadataColumn::kMissing);
  }
}

MetadataMap MetadataColumns::row(size_t slot) const {
  MetadataMap out;
  for (const auto& [key, position] : index_) {
    const MetadataColumn& column = columns_[position];
    const uint32_t code = column.code_at(slot);
    // index_ is walked in key order, so each insert goes at the end of out.
    if (code != MetadataColumn::kMissing) out.emplace_hint(out.end(), key, std::string(column.text(code)));
  }
  return out;
}

std::optional<std::string_view> MetadataColumns::value(size_t slot, std::string_view key) const {
  const MetadataColumn* c = column(key);
  if (c == nullptr) return std::nullopt;
  const uint32_t code = c->code_at(slot);
  if (code == MetadataColumn::kMissing) return std::nullopt;
  return c->text(code);
}

const MetadataColumn* MetadataColumns::column(std::string_view key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &columns_[it->second];
}

void MetadataColumns::keep_slots(std::span<const size_t> kept) {
  for (MetadataColumn& column : columns_) column.keep_slots(kept);
}

}  // namespace quivra::runtime
