/*
 * Builds the ConfigNode trees that both cluster file formats are read into. parse_yaml_tree pulls
 * libyaml events one at a time, pushing an Open frame at each sequence or mapping start and
 * popping it at the matching end. Each finished node, whether a scalar or a closed container, is
 * attached to the frame below it: appended to a list, or, in a mapping, held as the pending key
 * and then paired with the next node as its value. A finished node with no open frame becomes the
 * root, which is returned at stream end. config_tree_from_json walks an already parsed JSON value
 * recursively.
 */
#include <yaml.h>

#include <optional>

#include "cluster/config_tree_internal.h"

namespace quivra::cluster::detail {

namespace {

// Owns the libyaml parser for one parse.
class YamlParser {
 public:
  // ok_ remembers whether initialization succeeded, so the destructor deletes only a parser that
  // was set up.
  YamlParser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~YamlParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns one event.
struct YamlEvent {
  yaml_event_t event{};
  ~YamlEvent() { yaml_event_delete(&event); }
};

// An explicit tag alone decides: !!null is null and any other tag is text. Quoted scalars are
// never null, so a quoted "null" is text.
bool is_null_scalar(const yaml_event_t& e) {
  const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
  if (tag != nullptr) return std::string_view(tag) == "tag:yaml.org,2002:null";
  if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string_view v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// A list or mapping being read; a mapping alternates key and value.
struct Open {
  ConfigNode node;
  std::optional<ConfigNode> key;
};

}  // namespace

core::Result<ConfigNode> parse_yaml_tree(std::string_view text) {
  YamlParser parser;
  if (!parser.ok()) return core::Error("memory allocation failed");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Open> stack;
  std::optional<ConfigNode> root;
  bool seen_document = false;
  while (true) {
    // A fresh YamlEvent each turn, so every event's memory is released before the next one is
    // parsed.
    YamlEvent e;
    if (!yaml_parser_parse(parser.get(), &e.event)) {
      const yaml_parser_t& p = *parser.get();
      const char* problem = p.problem != nullptr ? p.problem : "invalid YAML";
      return core::Status::corruption(std::string(problem) + " at line " + std::to_string(p.problem_mark.line + 1) +
                                      " column " + std::to_string(p.problem_mark.column + 1));
    }
    std::optional<ConfigNode> done;
    switch (e.event.type) {
      case YAML_STREAM_END_EVENT:
        if (!root.has_value()) return core::Status::corruption("no YAML document");
        return std::move(*root);
      case YAML_DOCUMENT_START_EVENT:
        // A second document start fails here, so root can only be set by the first document.
        if (seen_document) return core::Status::corruption("more than one YAML document");
        seen_document = true;
        continue;
      case YAML_ALIAS_EVENT:
        return core::Status::invalid_argument("YAML aliases are not supported");
      case YAML_SCALAR_EVENT: {
        ConfigNode n;
        if (!is_null_scalar(e.event)) {
          n.kind = ConfigNode::Kind::Text;
          n.text.assign(reinterpret_cast<const char*>(e.event.data.scalar.value), e.event.data.scalar.length);
        }
        done = std::move(n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // With kMaxConfigDepth 128, a start that finds 127 frames open fails before pushing, so at
        // most 127 are ever open.
        if (stack.size() + 1 >= kMaxConfigDepth) return core::Status::corruption("recursion limit exceeded");
        Open open;
        open.node.kind =
            e.event.type == YAML_SEQUENCE_START_EVENT ? ConfigNode::Kind::List : ConfigNode::Kind::Mapping;
        stack.push_back(std::move(open));
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        done = std::move(stack.back().node);
        stack.pop_back();
        break;
      default:  // stream start, document end
        continue;
    }
    // Nothing is open, so this node is the whole document.
    if (stack.empty()) {
      root = std::move(done);
      continue;
    }
    Open& top = stack.back();
    if (top.node.kind == ConfigNode::Kind::List) {
      top.node.items.push_back(std::move(*done));
    } else if (!top.key.has_value()) {
      top.key = std::move(done);
    } else {
      // Repeated keys are appended rather than merged, so a key given twice can be refused later.
      top.node.members.emplace_back(std::move(*top.key), std::move(*done));
      top.key.reset();
    }
  }
}

ConfigNode config_tree_from_json(const core::JsonValue& value) {
  ConfigNode n;
  switch (value.kind()) {
    case core::JsonKind::Null:
      break;
    case core::JsonKind::String:
      n.kind = ConfigNode::Kind::Text;
      n.text = value.string_value();
      break;
    case core::JsonKind::Array:
      n.kind = ConfigNode::Kind::List;
      for (const core::JsonValue& e : value.elements()) n.items.push_back(config_tree_from_json(e));
      break;
    case core::JsonKind::Object:
      n.kind = ConfigNode::Kind::Mapping;
      for (const core::JsonMember& m : value.members()) {
        ConfigNode key;
        key.kind = ConfigNode::Kind::Text;
        key.text = m.key;
        n.members.emplace_back(std::move(key), config_tree_from_json(m.value));
      }
      break;
    // JSON numbers and booleans become Other, which no text or list field accepts.
    default:
      n.kind = ConfigNode::Kind::Other;
      break;
  }
  return n;
}

}  // namespace quivra::cluster::detail
