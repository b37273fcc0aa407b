/*
 * Joins an optional namespace and a name with a dot, giving "ns.t" or "t", for table names and
 * catalog keys.
 */
#include "sql/statement.h"

namespace quivra::sql {

std::string QualifiedTableName::qualified() const {
  return namespace_name ? *namespace_name + "." + name : name;
}

std::string catalog_key(const CreateTable& statement) {
  return statement.namespace_name ? *statement.namespace_name + "." + statement.name
                                  : statement.name;
}

}  // namespace quivra::sql
