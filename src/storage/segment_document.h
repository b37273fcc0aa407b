// SegmentDocument: one document as a segment file stores it.
//
// Reading a document back does not always give what was written:
//  - typed values come back in their stored text form (dates as day counts,
//    timestamps as epoch milliseconds, floats in shortest plain form, vectors
//    as compact JSON arrays);
//  - a value that did not parse as its column's type is gone;
//  - the untyped keys of a segment that has typed columns come back
//    lower-cased;
//  - a document without an embedding, written beside documents that have one,
//    comes back with an empty embedding.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quivra::storage {

// Metadata field name -> value. Ordered by name (byte-wise), so every text
// built from a map (the `metadata_json` column) is deterministic.
using SegmentMetadata = std::map<std::string, std::string>;

struct SegmentDocument {
  uint64_t id = 0;
  std::string text;
  SegmentMetadata metadata;
  std::optional<std::vector<float>> embedding;
  friend bool operator==(const SegmentDocument&, const SegmentDocument&) = default;
};

}  // namespace quivra::storage
