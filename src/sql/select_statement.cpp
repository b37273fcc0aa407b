/*
 * Out-of-line operators and members for the syntax tree: the spelling of comparison operators,
 * equality for the recursive expression and predicate records, and the deep-copy semantics of
 * CteDefinition. A CteDefinition's owned SELECT is cloned on copy and moved on move.
 */
#include "sql/select_statement.h"

namespace quivra::sql {

std::string_view compare_op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "=";
    case CompareOp::NotEq: return "!=";
    case CompareOp::Lt: return "<";
    case CompareOp::LtEq: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::GtEq: return ">=";
  }
  // Reached only for a value outside the six enumerators; such a value is spelled "=".
  return "=";
}

bool operator==(const SqlExpr::Func& a, const SqlExpr::Func& b) {
  return a.name == b.name && a.args == b.args;
}

bool operator==(const SqlExpr& a, const SqlExpr& b) { return a.node == b.node; }

bool operator==(const SqlPredicate::FuncCompare& a, const SqlPredicate::FuncCompare& b) {
  return a.op == b.op && a.expr == b.expr && a.value == b.value;
}

bool operator==(const SqlPredicate::And& a, const SqlPredicate::And& b) { return a.items == b.items; }

bool operator==(const SqlPredicate::Or& a, const SqlPredicate::Or& b) { return a.items == b.items; }

bool operator==(const SqlPredicate& a, const SqlPredicate& b) { return a.node == b.node; }

CteDefinition::CteDefinition() = default;

CteDefinition::CteDefinition(std::string name, SelectStatement select)
    : name(std::move(name)), select(std::make_unique<SelectStatement>(std::move(select))) {}

// A copy clones the pointed-to SelectStatement, so two copies never share one. A null select stays
// null.
CteDefinition::CteDefinition(const CteDefinition& other)
    : name(other.name),
      select(other.select ? std::make_unique<SelectStatement>(*other.select) : nullptr) {}

CteDefinition& CteDefinition::operator=(const CteDefinition& other) {
  if (this != &other) {
    name = other.name;
    select = other.select ? std::make_unique<SelectStatement>(*other.select) : nullptr;
  }
  return *this;
}

CteDefinition::CteDefinition(CteDefinition&&) noexcept = default;
CteDefinition& CteDefinition::operator=(CteDefinition&&) noexcept = default;
CteDefinition::~CteDefinition() = default;

bool operator==(const CteDefinition& a, const CteDefinition& b) {
  if (a.name != b.name) return false;
  // Two null selects compare equal, and a null one against a set one compares unequal. Otherwise
  // the pointed-to statements are compared, not the pointers.
  if (!a.select || !b.select) return !a.select && !b.select;
  return *a.select == *b.select;
}

}  // namespace quivra::sql
