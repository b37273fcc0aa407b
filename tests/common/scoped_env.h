// Environment variables set or unset for the life of a scope, for tests of the
// settings the engine reads from the environment. The previous values come
// back when the object goes out of scope, in reverse order of the changes.
//
// Thread-safety: none (setenv is not thread-safe); use on the test's thread.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quivra::test_util {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for none.
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    save(name);
    if (value.has_value()) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Unsets every variable of `cleared`, then sets those of `set`.
  ScopedEnv(const std::vector<std::string>& cleared, const std::map<std::string, std::string>& set) {
    for (const std::string& name : cleared) {
      save(name);
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : set) {
      save(name);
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
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quivra::test_util
