// The materialized views of a database as files: each view is the directory
// root/"_views"/<view> holding "data.json". The table store lists and removes
// them with its tables (the table list holds both names; dropping a name that
// is a view drops the view); what a view file holds is the SQL layer's
// business.
//
// Thread-safety: no shared state; reads and removals go through the given
// FileSystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"

namespace quivra::db {

// True when root/"_views"/<view>/"data.json" exists.
bool materialized_view_exists(std::string_view root, std::string_view view, core::FileSystem& fs);

// Removes the view's directory with everything in it. Errors: "materialized
// view {view} does not exist", and the file system's text.
core::Status drop_materialized_view(std::string_view root, std::string_view view, core::FileSystem& fs);

// The names of the directories under root/"_views" (symbolic links left out)
// that hold a "data.json", sorted by bytes; empty when there is no "_views".
// Errors: the file system's text for a listing or an entry that cannot be
// looked at.
core::Result<std::vector<std::string>> list_materialized_views(std::string_view root, core::FileSystem& fs);

}  // namespace quivra::db
