// The JSON forms of the provenance trace (search_request.h):
//  - compact: one record per line of a table's search log, no white space;
//  - pretty: the same members and value texts laid out with two-space
//    indentation (json_writer.h), the text a search hands back;
//  - the value tree, whose objects list their members in byte order of the
//    keys, for callers that turn it into dictionaries;
// and the reader of one search-log line.
//
// All three forms come from one declaration of each record, a table of
// (key, member, codec) (json_record.h) that the reader uses too. Both text
// forms write every member in the records' field order: a record
// always carries all of its members, empty lists as [], an absent strategy as
// null, a drop stage as its name. Floats are the shortest digits that read
// back as the same f32 (f64 for total_latency_ms), non-finite values as null.
// Facets are written as [[field, [[value, count], ...]], ...].
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/search_request.h"
#include "core/status.h"

namespace quivra::core {

// The compact form (one search-log line, without its line break).
std::string write_json_provenance_record(const ProvenanceRecord& record);
// The pretty form: begins with "{" and ends with "}", no final line break.
std::string write_pretty_json_provenance_record(const ProvenanceRecord& record);

// The value tree: u64 as unsigned integers, a finite f32 as the double of
// exactly its value, a finite f64 as itself, non-finite floats and an absent
// strategy as null, a drop stage as its name, facets as nested arrays. Every
// object holds its members in byte order of the keys.
JsonValue provenance_record_to_value(const ProvenanceRecord& record);

// Reads one search-log line (the caller has removed the line break and a
// trailing carriage return). JSON white space may surround the value; anything
// else after it fails. Each record may be an object (keys exact, any order,
// undeclared keys skipped with their values, a declared key twice refused)
// or an array of its members in field order. Required: every member, except
// that a ProvenanceRecord may leave out strategy (or give null), facets and
// score_breakdown (empty), and in array form needs only its first seven
// elements. u64 members take integers 0..2^64-1 only; f32/f64 members take
// any number (null refused); a drop stage is its name as a string or as
// {"name": null}. An error is the reader's description of the first problem,
// with its place in the line.
Result<ProvenanceRecord> parse_provenance_record_json(std::string_view line);

}  // namespace quivra::core
