// The metadata of a document table held by column: per key, the value of
// every document slot as a code into that key's dictionary of distinct texts.
// A GROUP BY, a filter or an aggregate reads one array of codes per key it
// needs and looks each distinct text (and its number) up once, never a
// per-document map.
//
// MetadataColumn: one key. Code 0 means the slot has no value under the key;
// code c >= 1 names the c-th distinct text, in order of first appearance.
// Every distinct text carries the number it reads as (the text trimmed of
// white space and parsed as a 64-bit float; none when it does not parse),
// computed once when the text first enters the dictionary. Dictionaries only
// grow: a value no slot uses any more keeps its code until the table is
// rebuilt.
//
// MetadataColumns: the columns of one table, found by key; slots are the
// document table's storage positions (see document_table.h), not ids.
//
// Texts are stored in one byte buffer per column with offsets, so a column is
// a plain value: copies and moves keep every code valid.
//
// Thread-safety: plain values. Changes need exclusive access; any number of
// threads may read while nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quivra::runtime {

// Metadata fields: text key -> text value, looked up by byte equality.
using MetadataMap = std::map<std::string, std::string, std::less<>>;
// Metadata as a segment file's rows carry it: the same fields, keys in the
// same byte order.
using PlainMetadataMap = std::map<std::string, std::string>;

// The number a metadata text reads as when nothing declares its type: the
// text trimmed of white space, parsed as a 64-bit float. The analytics fold
// exactly this number for an undeclared or float column.
std::optional<double> metadata_text_number(std::string_view text);

// The metadata of a run of rows under one key, coded against a dictionary
// of the run's own: row r holds texts[codes[r] - 1], or nothing under the key
// when codes[r] is 0.
struct MetadataRunColumn {
  std::string_view key;
  std::span<const std::string_view> texts;
  std::span<const uint32_t> codes;
};

class MetadataColumn {
 public:
  static constexpr uint32_t kMissing = 0;

  // The code of `text`, added to the dictionary when new.
  uint32_t intern(std::string_view text);
  // The same with `hash`, which must be text_hash(text).
  uint32_t intern_hashed(std::string_view text, uint64_t hash);
  static uint64_t text_hash(std::string_view text);
  // Asks for the index cells where a text of `hash` is looked up first to
  // be brought into cache (a run of interns hides its memory latency so).
  void prefetch(uint64_t hash) const {
    if (!index_.empty()) __builtin_prefetch(&index_[static_cast<size_t>(hash) & (index_.size() - 1)]);
  }
  // The code of `text`, or kMissing when no slot ever held it.
  uint32_t find(std::string_view text) const;

  // The distinct texts: codes 1 .. dictionary_size().
  size_t dictionary_size() const { return hashes_.size(); }
  std::string_view text(uint32_t code) const {
    const size_t i = code - 1;
    return std::string_view(bytes_.data() + starts_[i], starts_[i + 1] - starts_[i]);
  }
  // The number of the text `code` (see metadata_text_number).
  std::optional<double> number(uint32_t code) const {
    return has_number_[code - 1] != 0 ? std::optional<double>(numbers_[code - 1]) : std::nullopt;
  }

  // The code of `slot` (kMissing past the slots ever set).
  uint32_t code_at(size_t slot) const { return slot < codes_.size() ? codes_[slot] : kMissing; }
  // The codes by slot; slots past the end hold kMissing.
  std::span<const uint32_t> codes() const { return codes_; }
  void set(size_t slot, uint32_t code);

  // Keeps the slots `kept` (old slot numbers, in their new order): new slot i
  // takes the code of old slot kept[i].
  void keep_slots(std::span<const size_t> kept);

 private:
  void grow_index();

  std::string bytes_;                       // the distinct texts, back to back
  std::vector<uint64_t> starts_{0};         // per code - 1, plus the end
  std::vector<uint64_t> hashes_;            // per code - 1
  std::vector<double> numbers_;             // per code - 1
  std::vector<uint8_t> has_number_;         // per code - 1
  std::vector<uint32_t> index_;             // open addressing: code, 0 when free
  std::vector<uint32_t> codes_;             // per slot
};

class MetadataColumns {
 public:
  // Makes `metadata` the metadata of `slot`: each listed key gets its value,
  // every other key becomes missing for the slot.
  void set_row(size_t slot, const MetadataMap& metadata);
  // The same for a row in the segment files' form (no copy into a
  // MetadataMap first).
  void set_row_fields(size_t slot, const PlainMetadataMap& metadata);
  // Makes row r of `columns` the metadata of slots[r], for every r in turn:
  // the codes and dictionaries come out as set_row of each row's map would
  // leave them, but each distinct text of a run is interned once, not per
  // row. Every key not among `columns` becomes missing for those slots.
  // REQUIRES: the keys of `columns` are distinct; each run has
  // slots.size() codes, each at most its texts' count.
  void set_rows(std::span<const size_t> slots, std::span<const MetadataRunColumn> columns);
  // The metadata of `slot` as a map (empty when it has none).
  MetadataMap row(size_t slot) const;
  // The value of `key` at `slot`, or none.
  std::optional<std::string_view> value(size_t slot, std::string_view key) const;

  // The column of `key`, or null when no document ever had the key.
  const MetadataColumn* column(std::string_view key) const;
  // Every key with its column, keys in byte order.
  const std::map<std::string, size_t, std::less<>>& keys() const { return index_; }
  const MetadataColumn& column_at(size_t position) const { return columns_[position]; }

  // See MetadataColumn::keep_slots.
  void keep_slots(std::span<const size_t> kept);

 private:
  template <typename Map>
  void assign_row(size_t slot, const Map& metadata);

  std::map<std::string, size_t, std::less<>> index_;  // key -> position in columns_
  std::vector<MetadataColumn> columns_;
};

}  // namespace quivra::runtime
