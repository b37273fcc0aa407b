/*
 * Keeps, on each Table, the record of segment files its manifest lists but that do not exist, and
 * words the corruption error naming them. find_missing_segment_files stats every listed file and
 * replaces the record. check_segment_files re-stats only the recorded names, dropping those no
 * longer listed or present again, and segment_file_missing adds a name that a read found gone.
 */
#include "db/segment_presence.h"

#include <algorithm>

#include "db/engine_database.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

// Names shown in the error; the rest are counted.
constexpr size_t kNamesShown = 5;

bool listed(const storage::TableManifestFile& manifest, const std::string& name) {
  return std::find(manifest.segments.begin(), manifest.segments.end(), name) != manifest.segments.end();
}

}  // namespace

core::Status missing_segment_files_error(std::string_view table, const std::vector<std::string>& missing) {
  std::string names;
  // Up to five names are joined by ", "; with 7 missing, the text ends with the fifth name
  // followed by " and 2 more".
  for (size_t i = 0; i < missing.size() && i < kNamesShown; ++i) names += (i == 0 ? "" : ", ") + missing[i];
  if (missing.size() > kNamesShown) names += " and " + std::to_string(missing.size() - kNamesShown) + " more";
  return core::Status::corruption("table " + std::string(table) + " is damaged: missing segment file" +
                                  (missing.size() > 1 ? "s " : " ") + names);
}

core::Status find_missing_segment_files(Table& table, const storage::TableManifestFile& manifest) {
  std::vector<std::string> missing;
  for (const std::string& name : manifest.segments) {
    if (!table.fs().exists(segment_file_path(table.root(), table.name(), name))) missing.push_back(name);
  }
  // The record is replaced even when nothing is missing, which clears one left by an earlier load.
  table.missing_segments() = std::move(missing);
  if (table.missing_segments().empty()) return core::OkStatus();
  return missing_segment_files_error(table.name(), table.missing_segments());
}

core::Status check_segment_files(EngineDatabase& db, std::string_view table,
                                 const storage::TableManifestFile& manifest) {
  Table* t = db.find_table(table);
  if (t == nullptr || t->missing_segments().empty()) return core::OkStatus();
  std::vector<std::string>& missing = t->missing_segments();
  // The record is pruned in place, so later reads stat only what is still missing.
  std::erase_if(missing, [&](const std::string& name) {
    return !listed(manifest, name) || db.fs().exists(segment_file_path(db.root(), table, name));
  });
  if (missing.empty()) return core::OkStatus();
  return missing_segment_files_error(table, missing);
}

bool segment_files_missing(const EngineDatabase& db, std::string_view table) {
  const Table* t = db.find_table(table);
  return t != nullptr && !t->missing_segments().empty();
}

core::Status segment_file_missing(EngineDatabase& db, std::string_view table, const std::string& segment) {
  std::vector<std::string>& missing = db.open_table(table).missing_segments();
  // A name is recorded once however often reads report it, and the error lists every recorded
  // name, not just this one.
  if (std::find(missing.begin(), missing.end(), segment) == missing.end()) missing.push_back(segment);
  return missing_segment_files_error(table, missing);
}

}  // namespace quivra::db
