#include "db/table.h"

#include "db/table_paths.h"

namespace quivra::db {

std::string Table::dir() const { return table_dir(root_, name_); }

}  // namespace quivra::db
