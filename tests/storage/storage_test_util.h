// Test helpers of the storage tests: readable printing of documents, sample
// documents by id, Arrow arrays from JSON text.
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "storage/segment_document.h"

namespace quivra::storage {

inline void PrintTo(const SegmentDocument& d, std::ostream* os) {
  *os << "{id " << d.id << ", text \"" << d.text << "\", metadata {";
  for (const auto& [k, v] : d.metadata) *os << k << ": \"" << v << "\", ";
  *os << "}, embedding ";
  if (!d.embedding) {
    *os << "none";
  } else {
    *os << "[";
    for (float f : *d.embedding) *os << f << " ";
    *os << "]";
  }
  *os << "}";
}

// A sample document: text "text of {id}", metadata {"k": "v{id}"} unless
// other metadata is given, no embedding.
inline SegmentDocument doc(uint64_t id, SegmentMetadata metadata = {}) {
  if (metadata.empty()) metadata = {{"k", "v" + std::to_string(id)}};
  return SegmentDocument{id, "text of " + std::to_string(id), std::move(metadata), std::nullopt};
}

inline std::vector<SegmentDocument> docs_of(const std::vector<uint64_t>& ids) {
  std::vector<SegmentDocument> out;
  for (uint64_t id : ids) out.push_back(doc(id));
  return out;
}

// first, first + 1, ..., last.
inline std::vector<uint64_t> range_ids(uint64_t first, uint64_t last) {
  std::vector<uint64_t> ids;
  for (uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// The array of `type` that the JSON text `json` describes ("[1, null]");
// fails the test on text Arrow cannot read.
inline std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type,
                                              const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return array.ok() ? *array : nullptr;
}

}  // namespace quivra::storage
