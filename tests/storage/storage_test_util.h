// Test helpers of the storage tests: readable printing of documents.
#pragma once

#include <ostream>
#include <string>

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

}  // namespace quivra::storage
