// The row scans behind analytics and table scans: the live ids of a table,
// and every row of a table folded into an analytics context. The table store
// chooses the source (the in-memory documents, each handed to a row step, or
// the segment files when memory holds none); the functions here are the row
// steps and the scans of one segment file.
//
// A segment scan streams the file's row groups in batches (1024 rows, or a
// row group when only typed columns are read) and reads only the columns it
// needs: the ids, plus, for analytics, the columns of the metadata keys the
// statement uses (a projected read gives each row exactly the entries a
// whole read would give it under those keys).
//
// Thread-safety: one scan, one thread; the context and the id list belong to
// the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/candidate.h"
#include "core/file_system.h"
#include "core/status.h"
#include "query/analytics.h"
#include "runtime/document_table.h"
#include "storage/typed_column.h"

namespace quivra::query {

// The live-id scan's state: the deleted ids to skip and the ids collected,
// in the order the rows were read.
struct LiveIdCollector {
  const core::IdSet* excluded = nullptr;  // null: none
  std::vector<uint64_t> ids;
  uint64_t visited = 0;  // rows handed to collect_live_id, kept or not
};

// The in-memory row step of the live-id scan: counts the row as visited and
// appends its id unless it is excluded.
void collect_live_id(LiveIdCollector& collector, uint64_t id);

// Folds every row of the segment file at `path` into `context`, in file
// order, exactly as accumulate_analytics_row folds the row a whole read
// gives, decoding only analytics_metadata_keys(context). A statement whose
// GROUP BY entries are plain names and whose aggregates are COUNT or over a
// plain column is folded by code: each batch's text of every needed key is
// coded into dictionaries kept with the context for all the files of the
// statement, and keys, numbers and single-column WHERE comparisons are
// looked up once per distinct text (as scan_documents_for_analytics does in
// memory). When every such key lives in a typed int, float or text column of
// the file, those columns are read as stored (texts as Parquet's
// dictionaries, numbers coded by value) and the ids only when the fold needs
// them; any other statement goes row by row through
// accumulate_analytics_row. The files of one statement are scanned one
// after the other. The declared
// typed columns are those of the table's manifest (empty: taken from the
// file). Errors: the file's, Parquet's and the metadata decoding's texts
// ("missing id column", "id type", ...); rows folded before an error stay
// folded.
core::Status scan_segment_for_analytics(const std::string& path,
                                        const std::vector<storage::TypedColumn>& declared_columns,
                                        AnalyticsRowContext& context,
                                        core::FileSystem& fs = core::default_file_system());

// Folds every document of `documents`, in ascending id order, into
// `context`, exactly as accumulate_analytics_row folds the metadata of each
// (with only the keys of analytics_metadata_keys(context)). A statement of
// the plain shape reads the metadata by column: each key part and each
// number is looked up once per distinct value of its column (the number of an
// undeclared or float column is the one stored with the value), and a WHERE
// clause of comparisons on single columns, joined by AND and OR, is
// evaluated once per distinct value of each column it compares; any other
// condition is evaluated per row on the projected row.
void scan_documents_for_analytics(const runtime::DocumentTable& documents, AnalyticsRowContext& context);

// Calls visit(id, row) for every document of `documents` in ascending id
// order, `row` holding the document's metadata under `keys` (sorted, each
// once) and nothing else. The row is valid during the call only.
void visit_projected_rows(const runtime::DocumentTable& documents, std::span<const std::string> keys,
                          const std::function<void(uint64_t id, const MetadataMap& row)>& visit);

// Appends the id of every row of the segment file at `path` that `excluded`
// does not hold (null: none), in file order, reading the id column only.
// Errors as for scan_segment_for_analytics.
core::Status scan_segment_live_ids(const std::string& path, const core::IdSet* excluded,
                                   std::vector<uint64_t>& ids, core::FileSystem& fs = core::default_file_system());

}  // namespace quivra::query
