// ConfigNode: the small value tree that both cluster file formats are read
// into before the configuration is taken from it, so that the key rules are
// written once. Built by parse_yaml_tree (libyaml events) and
// config_tree_from_json (the engine's JSON reader).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace quivra::cluster::detail {

struct ConfigNode {
  // Text: a JSON string, or any non-null YAML scalar. Other: a JSON number
  // or boolean, which is not text.
  enum class Kind : uint8_t { Null, Text, Other, List, Mapping };
  Kind kind = Kind::Null;
  std::string text;
  std::vector<ConfigNode> items;
  // In file order, repeated keys kept.
  std::vector<std::pair<ConfigNode, ConfigNode>> members;
};

// Arrays, objects, sequences and mappings open at once: at most this many
// minus one. Also bounds the recursion of ConfigNode's destructor.
inline constexpr uint32_t kMaxConfigDepth = 128;

// One YAML document. Errors: "YAML aliases are not supported" (of kind
// InvalidArgument: a feature refused, not a damaged text), "more than one
// YAML document", "no YAML document", "recursion limit exceeded", or
// libyaml's problem text with its place ("{problem} at line L column C"),
// these of kind Corruption.
// A plain scalar "", "~", "null", "Null" or "NULL", or one tagged !!null, is
// null; every other scalar is text whatever its tag.
core::Result<ConfigNode> parse_yaml_tree(std::string_view text);

// The tree of a parsed JSON value (read with duplicate keys kept).
ConfigNode config_tree_from_json(const core::JsonValue& value);

}  // namespace quivra::cluster::detail
