#include "search/snippet.h"

#include <algorithm>
#include <vector>

#include "core/unicode.h"
#include "sparse/tokenizer.h"

namespace quivra::search {

namespace {

constexpr uint32_t kMinWindow = 16;
constexpr std::string_view kEllipsis = "\u2026";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first byte of the character that holds byte `p`: `p` itself unless it
// lies inside a well-formed multi-byte sequence. (A stray continuation byte of
// ill-formed text counts as a character of its own.) REQUIRES: p <= size.
size_t char_start(std::string_view text, size_t p) {
  if (p >= text.size() || !is_continuation_byte(text[p])) return p;
  for (size_t back = 1; back <= 3 && back <= p; ++back) {
    const size_t q = p - back;
    if (is_continuation_byte(text[q])) continue;
    const core::Utf8Char c = core::decode_utf8(text, q);
    return (c.valid && q + c.len > p) ? q : p;
  }
  return p;
}

// The first character boundary at or after byte `p`. REQUIRES: p <= size.
size_t char_end(std::string_view text, size_t p) {
  const size_t start = char_start(text, p);
  if (start == p) return p;
  return start + core::decode_utf8(text, start).len;
}

struct Hit {
  size_t begin;
  size_t end;
};

// The hits of `text`, in text order.
std::vector<Hit> find_hits(std::string_view text, const QueryTermSet& terms) {
  std::vector<Hit> hits;
  if (terms.empty()) return hits;
  std::string token;
  for (const sparse::TokenSpan& span : sparse::tokenize_spans(text)) {
    token.clear();
    sparse::append_token_text(token, text, span);
    if (terms.find(token) != terms.end()) hits.push_back({span.begin, span.end});
  }
  return hits;
}

// The start of the hit whose window (from max(start - w/3, 0) to that + w)
// wholly holds the most hits; the earliest on a tie. Hits are disjoint and in
// text order, so starts and ends both ascend and window edges only move
// forward: the hits inside a window are those from `lo` (the first starting
// at or after the window start) up to `hi` (the first ending past the window
// end), found with two pointers.
size_t anchor_of(const std::vector<Hit>& hits, size_t w) {
  const size_t v = w / 3;
  size_t anchor = hits.front().begin;
  size_t best = 0;
  size_t lo = 0;
  size_t hi = 0;
  for (const Hit& h : hits) {
    const size_t window_start = h.begin > v ? h.begin - v : 0;
    const size_t window_end = window_start + w;
    while (lo < hits.size() && hits[lo].begin < window_start) ++lo;
    while (hi < hits.size() && hits[hi].end <= window_end) ++hi;
    const size_t count = hi > lo ? hi - lo : 0;
    if (count > best) {
      best = count;
      anchor = h.begin;
    }
  }
  return anchor;
}

}  // namespace

QueryTermSet collect_query_terms(std::string_view query) {
  QueryTermSet terms;
  std::string token;
  for (const sparse::TokenSpan& span : sparse::tokenize_spans(query)) {
    token.clear();
    sparse::append_token_text(token, query, span);
    terms.insert(token);
  }
  return terms;
}

std::string join_snippet_pieces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : core::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string build_snippet(std::string_view text, const QueryTermSet& terms, uint32_t requested_len,
                          std::string_view open_tag, std::string_view close_tag) {
  if (text.empty()) return std::string();
  const size_t w = std::max(requested_len, kMinWindow);
  const std::vector<Hit> hits = find_hits(text, terms);

  if (hits.empty()) {
    const size_t cut = text.size() <= w ? text.size() : char_end(text, w);
    std::string out = join_snippet_pieces(text.substr(0, cut));
    if (cut < text.size()) out.append(kEllipsis);
    return out;
  }

  const size_t anchor = anchor_of(hits, w);
  const size_t half = w / 2;
  const size_t start = char_start(text, anchor > half ? anchor - half : 0);
  const size_t end = char_end(text, std::min(anchor + half, text.size()));

  std::string tagged;
  tagged.reserve(end - start + 16 * (open_tag.size() + close_tag.size()));
  size_t cursor = start;
  for (const Hit& h : hits) {
    if (h.begin < start || h.end > end) continue;
    tagged.append(text.substr(cursor, h.begin - cursor));
    tagged.append(open_tag);
    tagged.append(text.substr(h.begin, h.end - h.begin));
    tagged.append(close_tag);
    cursor = h.end;
  }
  tagged.append(text.substr(cursor, end - cursor));

  std::string out;
  if (start > 0) out.append(kEllipsis);
  out.append(join_snippet_pieces(tagged));
  if (end < text.size()) out.append(kEllipsis);
  return out;
}

std::vector<std::string> highlight_hits(std::span<const uint64_t> page_ids, const DocumentMap& documents,
                                        const QueryTermSet& terms, uint32_t requested_len) {
  std::vector<std::string> out;
  out.reserve(page_ids.size());
  for (uint64_t id : page_ids) {
    const auto doc = documents.find(id);
    out.push_back(doc == documents.end() ? std::string()
                                         : build_snippet(doc->second.text, terms, requested_len, "<em>", "</em>"));
  }
  return out;
}

}  // namespace quivra::search
