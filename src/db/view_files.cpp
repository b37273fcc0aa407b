/*
 * Checks, removes and lists materialized views by the presence of each view's data file, so a view
 * directory without that file counts as absent for every operation here.
 */
#include "db/view_files.h"

#include <algorithm>

#include "db/table_paths.h"

namespace quivra::db {
bool materialized_view_exists(std::string_view root, std::string_view view, core::FileSystem& fs) {
  if (view.empty()) return false;
  return fs.exists(view_data_path(root, view));
}

core::Status drop_materialized_view(std::string_view root, std::string_view view, core::FileSystem& fs) {
  if (!materialized_view_exists(root, view, fs)) {
    return core::Status::not_found("materialized view " + std::string(view) + " does not exist");
  }
  return fs.remove_dir_all(view_dir(root, view));
}

core::Result<std::vector<std::string>> list_materialized_views(std::string_view root, core::FileSystem& fs) {
  const std::string dir = views_dir(root);
  std::vector<std::string> views;
  if (!fs.exists(dir)) return views;
  ASSIGN_OR_RETURN(std::vector<std::string> names, fs.list_dir(dir));
  for (const std::string& name : names) {
    ASSIGN_OR_RETURN(core::FileInfo info, fs.lstat(view_dir(root, name)));
    // lstat does not follow links, so an entry that is a plain file or a symbolic link under the
    // views directory is skipped even when its target holds a data file.
    if (!info.is_dir || info.is_symlink) continue;
    if (fs.exists(view_data_path(root, name))) views.push_back(name);
  }
  std::sort(views.begin(), views.end());
  return views;
}

}  // namespace quivra::db
