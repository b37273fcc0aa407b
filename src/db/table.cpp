/*
 * Table's out-of-line members: storing root, name and file-system pointer, building the directory
 * path, and keeping or handing over the bulk build lock.
 */
#include "db/table.h"

#include "db/build_status.h"
#include "db/table_paths.h"

namespace quivra::db {

Table::Table(std::string_view root, std::string_view name, core::FileSystem& fs)
    : root_(root), name_(name), fs_(&fs) {}

// Defined here, where BuildLock is a complete type, so unique_ptr can destroy a kept lock.
Table::~Table() = default;

std::string Table::dir() const { return table_dir(root_, name_); }

// A lock kept already is destroyed by this move-assignment.
void Table::keep_bulk_build_lock(std::unique_ptr<BuildLock> lock) { bulk_build_lock_ = std::move(lock); }

// Leaves none kept, so keeps_bulk_build_lock then answers false.
std::unique_ptr<BuildLock> Table::take_bulk_build_lock() { return std::move(bulk_build_lock_); }

}  // namespace quivra::db
