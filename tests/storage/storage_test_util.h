// Test helpers of the storage tests: readable printing of documents, and
// environment variables set for the length of a scope.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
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

// Unsets every variable of `cleared` and then sets those of `set`; the
// previous values come back when the object goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::vector<std::string>& cleared, const std::map<std::string, std::string>& set) {
    for (const std::string& name : cleared) save_and_unset(name);
    for (const auto& [name, value] : set) {
      save_and_unset(name);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void save_and_unset(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quivra::storage
