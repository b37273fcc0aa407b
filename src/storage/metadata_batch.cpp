/*
 * Fills and reads a MetadataBatch. from_rows walks each row's pairs, finding the key's column with
 * column_for and storing the text with set. finish then sorts the columns by key and rebuilds the
 * key index, so row() emits each row's keys in order.
 */
#include "storage/metadata_batch.h"

#include <algorithm>

namespace quivra::storage {

MetadataBatch MetadataBatch::from_rows(std::span<const SegmentMetadata> metadata) {
  MetadataBatch batch(metadata.size());
  for (size_t r = 0; r < metadata.size(); ++r) {
    for (const auto& [key, value] : metadata[r]) batch.set(batch.column_for(key), r, value);
  }
  batch.finish();
  return batch;
}

size_t MetadataBatch::column_for(std::string_view key) {
  const size_t n = columns_.size();
  if (n != 0) {
    // last_ may equal n after the last column matched; the modulo wraps it to column 0, where the
    // next row's keys start.
    const size_t at = last_ % n;
    if (columns_[at].key == key) {
      last_ = at + 1;
      return at;
    }
  }
  const auto [it, added] = index_.try_emplace(std::string(key), n);
  last_ = it->second + 1;
  if (!added) return it->second;
  MetadataBatchColumn& column = columns_.emplace_back();
  column.key = std::string(key);
  column.codes.assign(rows_, MetadataBatchColumn::kMissing);
  return n;
}

void MetadataBatch::set(size_t position, size_t row, std::string_view value) {
  MetadataBatchColumn& column = columns_[position];
  column.bytes.append(value);
  column.ends.push_back(column.bytes.size());
  column.codes[row] = static_cast<uint32_t>(column.ends.size());
}

void MetadataBatch::finish() {
  std::sort(columns_.begin(), columns_.end(),
            [](const MetadataBatchColumn& a, const MetadataBatchColumn& b) { return a.key < b.key; });
  // Sorting moves columns, so every index entry is rewritten to its new position.
  for (size_t k = 0; k < columns_.size(); ++k) index_[columns_[k].key] = k;
  last_ = 0;
}

SegmentMetadata MetadataBatch::row(size_t r) const {
  SegmentMetadata out;
  for (const MetadataBatchColumn& column : columns_) {
    const uint32_t code = column.codes[r];
    if (code != MetadataBatchColumn::kMissing) out.emplace_hint(out.end(), column.key, std::string(column.text(code)));
  }
  return out;
}

}  // namespace quivra::storage
