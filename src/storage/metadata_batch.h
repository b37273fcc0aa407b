// MetadataBatch: the metadata of a run of documents held by key, as an add
// carries it from its caller to the segment writer and the table in memory,
// with no map per document.
//
// Per key (keys distinct, in byte order once finish() ran): the texts given
// under it, back to back in one buffer, and per row the number of the row's
// text (1-based) or 0 when the row has no value under the key. Row r's
// metadata is the map of every key whose code at r is not 0 to that text:
// row(r) gives it in the segment rows' form.
//
// Thread-safety: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/segment_document.h"

namespace quivra::storage {

struct MetadataBatchColumn {
  static constexpr uint32_t kMissing = 0;

  std::string key;
  std::string bytes;           // the texts, back to back
  std::vector<uint64_t> ends;  // per text: its end in bytes
  std::vector<uint32_t> codes; // per row: text number (1-based), or kMissing

  std::string_view text(uint32_t code) const {
    const uint64_t begin = code == 1 ? 0 : ends[code - 2];
    return std::string_view(bytes).substr(begin, ends[code - 1] - begin);
  }
};

class MetadataBatch {
 public:
  MetadataBatch() = default;
  explicit MetadataBatch(size_t rows) : rows_(rows) {}

  // The rows of `metadata`, in order.
  static MetadataBatch from_rows(std::span<const SegmentMetadata> metadata);

  size_t rows() const { return rows_; }
  // The columns; by key in byte order after finish().
  const std::vector<MetadataBatchColumn>& columns() const { return columns_; }

  // The position of the column of `key`, made (every row missing) when new.
  size_t column_for(std::string_view key);
  // Gives `row` the text `value` under the column at `position`, replacing
  // a value it had there. REQUIRES: row < rows().
  void set(size_t position, size_t row, std::string_view value);
  // Orders the columns by key. REQUIRES: before any reader relies on it.
  void finish();

  // Row r's metadata as a map (empty when it has none).
  SegmentMetadata row(size_t r) const;

 private:
  size_t rows_ = 0;
  std::vector<MetadataBatchColumn> columns_;
  std::unordered_map<std::string, size_t> index_;  // key -> position in columns_
  // One past where column_for found its last key: a run of documents lists
  // its keys in the same order, so the next key is most often there.
  size_t last_ = 0;
};

}  // namespace quivra::storage
