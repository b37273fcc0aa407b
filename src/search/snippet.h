// Snippets: a window of a document's text around the densest group of
// query-term occurrences, each occurrence wrapped in tags, white space
// collapsed, and "…" (U+2026) where text was cut off.
//
// Tokens and hits follow the shared tokenizer (sparse/tokenizer.h) exactly:
// a token is a hit when its text (ASCII lower-cased) is a query term, so
// "Solar" in a document is a hit for the query "solar" and is wrapped as it
// stands. Windows are measured in bytes of UTF-8 text and never cut inside a
// character. The text is not HTML-escaped: only the tags are added.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/document_map.h"

namespace quivra::search {

// The distinct tokens of a query text.
using QueryTermSet = std::set<std::string, std::less<>>;

QueryTermSet collect_query_terms(std::string_view query);

// The snippet of `text`. The window is W = max(requested_len, 16) bytes; "…"
// is not counted in it.
//  - Empty text: the empty snippet.
//  - No hit: the first W bytes (the cut moved forward to a character
//    boundary; the whole text when it has at most W bytes), white space
//    collapsed, "…" appended when the cut fell before the end.
//  - Hits: each hit's window runs from max(start - W/3, 0) to that + W; the
//    anchor is the start of the hit whose window wholly holds the most hits
//    (the earliest on a tie; the first hit when no window holds one). The final window runs from anchor - W/2
//    (0 when the anchor is at most W/2; moved back to a character start) to
//    min(anchor + W/2, length) (moved forward to a character boundary). Every
//    hit lying wholly inside the window is wrapped in the tags; then white
//    space is collapsed (join_snippet_pieces); "…" is put in front when the
//    window starts after 0 and appended when it ends before the end.
std::string build_snippet(std::string_view text, const QueryTermSet& terms, uint32_t requested_len,
                          std::string_view open_tag, std::string_view close_tag);

// One snippet per page id, in page order, tagged with "<em>" and "</em>"; an
// id without a document gets the empty text.
std::vector<std::string> highlight_hits(std::span<const uint64_t> page_ids, const DocumentMap& documents,
                                        const QueryTermSet& terms, uint32_t requested_len);

// The text split at runs of white space (the Unicode White_Space property),
// empty pieces dropped, joined with one space.
std::string join_snippet_pieces(std::string_view text);

}  // namespace quivra::search
