/*
 * Builds a table's term route file, which maps each term to the positions of the segments whose
 * lexicons hold it, and keeps that file current. write_term_route_file reads each listed segment's
 * lexicon in parallel. build_route_entries merges their term lists, and encode_term_route_file
 * puts a block of segment names after the encoded route table. The block has "QBRS" at both ends
 * and its length just before the closing magic, so read_route_segment_list can read it from the
 * file's tail alone. refresh_term_route_file compares the recorded names with the manifest and
 * rebuilds only when they have drifted apart.
 */
#include "db/term_route_file.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "core/byte_codec.h"
#include "sparse/lexicon.h"
#include "storage/table_manifest.h"
#include "db/parallel_internal.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

// Starts the segment-name block and also ends the file.
constexpr std::string_view kListMagic = "QBRS";
// "QBRS" and the name count.
constexpr uint64_t kListHeader = 8;
// The block length and the closing "QBRS".
constexpr uint64_t kListFooter = 8;

}  // namespace

std::vector<sparse::RouteEntry> build_route_entries(const std::vector<SegmentTerms>& lists) {
  // Every list in byte order (lexicons are written so; a list that is not
  // gets a sorted copy), then the key range cut into pieces merged at once.
  std::vector<std::vector<std::string_view>> sorted(lists.size());
  size_t total = 0;
  for (const SegmentTerms& list : lists) total += list.terms.size();
  // Only unsorted lists are copied. An empty sorted[i] means the list's own terms are used, which
  // is also right for a list that is empty.
  detail::parallel_for_each_index(lists.size(), [&](size_t i) {
    const std::vector<std::string_view>& terms = lists[i].terms;
    if (!std::is_sorted(terms.begin(), terms.end())) {
      sorted[i] = terms;
      std::sort(sorted[i].begin(), sorted[i].end());
    }
  });
  const auto terms_of = [&](size_t i) -> const std::vector<std::string_view>& {
    return sorted[i].empty() ? lists[i].terms : sorted[i];
  };

  // Cut points: evenly spaced terms of an evenly spaced sample of all lists.
  // They depend on the lists alone, and any cut gives the same entries.
  constexpr size_t kTermsPerPiece = 4096;
  // For example, 10,000 terms give 10000 / 4096 = 2 pieces, 1,000 terms give 0, which is raised to
  // 1 (so no cuts), and at most 256 pieces are made.
  const size_t pieces = std::clamp<size_t>(total / kTermsPerPiece, 1, 256);
  std::vector<std::string_view> cuts;
  if (pieces > 1) {
    std::vector<std::string_view> sample;
    // For 10,000 terms in 2 pieces the step is 10000 / 32 = 312, so every 312th term of each list
    // is sampled.
    const size_t step = std::max<size_t>(1, total / (pieces * 16));
    for (size_t i = 0; i < lists.size(); ++i) {
      const auto& terms = terms_of(i);
      for (size_t k = 0; k < terms.size(); k += step) sample.push_back(terms[k]);
    }
    std::sort(sample.begin(), sample.end());
    // Each cut is the term at the p/pieces point of the sorted sample. Removing duplicate cuts
    // keeps them strictly increasing, so every term falls in exactly one piece.
    for (size_t p = 1; p < pieces; ++p) cuts.push_back(sample[p * sample.size() / pieces]);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  }

  // Piece p holds the terms in [cuts[p - 1], cuts[p]), open at both ends.
  std::vector<std::vector<sparse::RouteEntry>> merged(cuts.size() + 1);
  detail::parallel_for_each_index(merged.size(), [&](size_t p) {
    struct Cursor {
      const std::string_view* at;
      const std::string_view* end;
      uint32_t position;
    };
    std::vector<Cursor> cursors;
    for (size_t i = 0; i < lists.size(); ++i) {
      const auto& terms = terms_of(i);
      // The first piece starts at each list's beginning, and the last piece runs to its end.
      // Between them, a piece begins at the first term >= cuts[p - 1] and stops before the first
      // term >= cuts[p].
      const auto first = p == 0 ? terms.begin() : std::lower_bound(terms.begin(), terms.end(), cuts[p - 1]);
      const auto last = p == cuts.size() ? terms.end() : std::lower_bound(first, terms.end(), cuts[p]);
      // Lists with no terms in this piece get no cursor.
      if (first != last) cursors.push_back({&*first, &*first + (last - first), lists[i].position});
    }
    // A min-heap of the cursors by their current term.
    const auto later = [](const Cursor& a, const Cursor& b) { return *a.at > *b.at; };
    std::make_heap(cursors.begin(), cursors.end(), later);
    std::vector<sparse::RouteEntry>& out = merged[p];
    while (!cursors.empty()) {
      const std::string_view term = *cursors.front().at;
      std::vector<uint32_t> positions;
      // Every cursor whose current term equals term is popped. Its position is recorded, and it is
      // pushed back only if it still has terms.
      while (!cursors.empty() && *cursors.front().at == term) {
        std::pop_heap(cursors.begin(), cursors.end(), later);
        Cursor& c = cursors.back();
        positions.push_back(c.position);
        while (c.at != c.end && *c.at == term) ++c.at;  // a term listed twice counts once
        if (c.at == c.end) {
          cursors.pop_back();
        } else {
          std::push_heap(cursors.begin(), cursors.end(), later);
        }
      }
      // Two lists with the same position would otherwise record that position twice.
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      out.push_back(sparse::RouteEntry{std::string(term), std::move(positions)});
    }
  });

  size_t count = 0;
  for (const auto& piece : merged) count += piece.size();
  std::vector<sparse::RouteEntry> entries;
  entries.reserve(count);
  // The pieces cover ascending, disjoint ranges, so joining them in order keeps the entries sorted
  // by term.
  for (auto& piece : merged) std::move(piece.begin(), piece.end(), std::back_inserter(entries));
  return entries;
}

core::Result<std::string> encode_term_route_file(const std::vector<sparse::RouteEntry>& entries,
                                                 const std::vector<std::string>& segments) {
  std::string out = sparse::encode_route_table(entries);
  // The block's length is measured from here, so it counts the magic, the count and the names, but
  // not the footer.
  const size_t block_start = out.size();
  out.append(kListMagic);
  core::put_u32(out, static_cast<uint32_t>(segments.size()));
  for (const std::string& name : segments) {
    // A name's length is stored in two bytes. A longer name fails the whole encoding, and no
    // partial image is returned.
    if (name.size() > std::numeric_limits<uint16_t>::max()) {
      return core::Status::invalid_argument("segment name too long for the route file");
    }
    core::put_u16(out, static_cast<uint16_t>(name.size()));
    out.append(name);
  }
  // For the names "a" and "bc", the length is 4 + 4 + (2 + 1) + (2 + 2) = 15, followed by the
  // closing magic.
  core::put_u32(out, static_cast<uint32_t>(out.size() - block_start));
  out.append(kListMagic);
  return out;
}

std::optional<std::vector<std::string>> route_file_segment_list(std::string_view bytes, uint64_t* block_start) {
  const uint64_t size = bytes.size();
  // Any input that fails a check below gives nullopt and not an error, so a file without the block
  // reads as having no list.
  if (size < kListHeader + kListFooter || bytes.substr(size - 4) != kListMagic) return std::nullopt;
  const uint64_t block_len = core::get_u32(bytes, size - kListFooter);
  // The length must at least cover the header, and it must fit in the bytes before the footer.
  if (block_len < kListHeader || block_len > size - kListFooter) return std::nullopt;
  const uint64_t start = size - kListFooter - block_len;
  const uint64_t end = size - kListFooter;
  if (bytes.substr(start, 4) != kListMagic) return std::nullopt;
  const uint32_t count = core::get_u32(bytes, start + 4);
  // Every name takes at least its two length bytes.
  if (count > (block_len - kListHeader) / 2) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(count);
  uint64_t pos = start + kListHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (end - pos < 2) return std::nullopt;
    const uint16_t len = core::get_u16(bytes, pos);
    pos += 2;
    // end - pos cannot wrap here, because pos never passes end.
    if (end - pos < len) return std::nullopt;
    names.emplace_back(bytes.substr(pos, len));
    pos += len;
  }
  // Bytes left over after the last name mean the block is not well formed.
  if (pos != end) return std::nullopt;
  // block_start is an offset into bytes, and it is written only when the whole block parses.
  if (block_start != nullptr) *block_start = start;
  return names;
}

core::Status write_term_route_file(const Table& t, storage::TableManifestFile& manifest) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  // Positions are those of the list as a save of the manifest writes it.
  const std::vector<std::string> segments = storage::normalized_for_save(manifest).segments;

  // The lexicons are read at once; the first error in list order answers.
  struct Read {
    bool present = false;
    std::string bytes;
    // The default is an empty lexicon, so a segment without a lexicon file is not an error.
    core::Result<sparse::Bm25Lexicon> lexicon = sparse::Bm25Lexicon{};
  };
  std::vector<Read> reads(segments.size());
  detail::parallel_for_each_index(segments.size(), [&](size_t p) {
    Read& r = reads[p];
    r.lexicon = core::capture_exceptions([&]() -> core::Result<sparse::Bm25Lexicon> {
      const std::string path = segment_lexicon_path(root, table, segments[p]);
      core::Result<std::string> read = fs.read_file(path);
      // A missing lexicon leaves present false, so that segment is left out of the lists.
      if (read.is_not_found()) return sparse::Bm25Lexicon{};
      // The bytes are kept in reads, which outlives build_route_entries below, while the parsed
      // terms are string views.
      ASSIGN_OR_RETURN(r.bytes, std::move(read));
      r.present = true;
      return sparse::parse_lexicon(r.bytes);
    });
  });
  std::vector<SegmentTerms> lists;
  for (size_t p = 0; p < reads.size(); ++p) {
    // Errors are checked in list order, so the error returned does not depend on which thread
    // finished first.
    RETURN_IF_ERROR(reads[p].lexicon.status());
    if (!reads[p].present) continue;
    // The position is the segment's index in the full list, even when earlier segments were
    // skipped.
    lists.push_back(SegmentTerms{static_cast<uint32_t>(p), std::move(reads[p].lexicon->terms)});
  }

  ASSIGN_OR_RETURN(std::string image, encode_term_route_file(build_route_entries(lists), segments));
  const std::string path = table_route_path(root, table);
  RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  // The image is written through a "route.tmp" file and core::replace_file.
  RETURN_IF_ERROR(core::replace_file(fs, path, image, core::with_extension(path, "route.tmp")));

  // This changes only the in-memory manifest, and it only ever switches to Routed. The caller has
  // to save the manifest for the change to last.
  if (segments.size() >= kRoutedSegmentCount) manifest.query_mode = storage::QueryMode::Routed;
  return core::OkStatus();
}

core::Status build_term_route_file(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  const std::string manifest_path = table_manifest_path(root, table);
  // A table with no manifest has nothing to route, and the call succeeds.
  if (!fs.exists(manifest_path)) return core::OkStatus();
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(manifest_path, fs));
  RETURN_IF_ERROR(write_term_route_file(t, manifest));
  return storage::save_table_manifest(manifest, manifest_path, fs);
}

bool route_list_covers(const std::vector<std::string>& recorded, const std::vector<std::string>& segments) {
  // The recorded names must be a prefix of the current ones. For example, recorded [a, b] covers
  // [a, b, c], but [a, c] does not.
  return recorded.size() <= segments.size() && std::equal(recorded.begin(), recorded.end(), segments.begin());
}

core::Result<std::optional<std::vector<std::string>>> read_route_segment_list(const std::string& path,
                                                                              core::FileSystem& fs) {
  using Answer = std::optional<std::vector<std::string>>;
  core::Result<std::unique_ptr<core::ReadableFile>> opened = fs.open_read(path);
  // A missing route file gives no list, not an error.
  if (opened.is_not_found()) return Answer();
  ASSIGN_OR_RETURN(std::unique_ptr<core::ReadableFile> file, std::move(opened));
  const uint64_t size = file->size();
  // A file that is too short, or whose footer does not check out, gives no list. Read errors are
  // still returned.
  if (size < kListHeader + kListFooter) return Answer();
  std::string footer(kListFooter, '\0');
  ASSIGN_OR_RETURN(size_t got, file->read_at(size - kListFooter, footer.size(), footer.data()));
  if (got != footer.size() || std::string_view(footer).substr(4) != kListMagic) return Answer();
  const uint64_t block_len = core::get_u32(footer, 0);
  if (block_len < kListHeader || block_len > size - kListFooter) return Answer();
  // The list block and the footer, as route_file_segment_list reads them.
  std::string tail(static_cast<size_t>(block_len + kListFooter), '\0');
  ASSIGN_OR_RETURN(got, file->read_at(size - tail.size(), tail.size(), tail.data()));
  if (got != tail.size()) return Answer();
  return route_file_segment_list(tail);
}

core::Status refresh_term_route_file(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  const std::string manifest_path = table_manifest_path(root, table);
  if (!fs.exists(manifest_path)) return core::OkStatus();
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(manifest_path, fs));
  // Only segment-only tables have their route file refreshed.
  if (manifest.index_mode != storage::SegmentIndexMode::SegmentOnly) return core::OkStatus();
  const std::vector<std::string>& segments = manifest.segments;
  ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> recorded,
                   read_route_segment_list(table_route_path(root, table), fs));
  const bool covers = recorded && route_list_covers(*recorded, segments);
  const uint64_t appended = covers ? segments.size() - recorded->size() : 0;
  // The file is rebuilt once appended segments exceed a quarter of the recorded ones. With 8
  // recorded, 3 appended gives 12 > 8 and a rebuild, while 2 appended gives 8, which is kept.
  const bool outgrown = covers && appended * 4 > recorded->size();
  // A table that has reached the routed segment count but is not yet in Routed mode is rebuilt so
  // write_term_route_file can switch the mode.
  const bool unrouted =
      segments.size() >= kRoutedSegmentCount && manifest.query_mode != storage::QueryMode::Routed;
  if (covers && !outgrown && !unrouted) return core::OkStatus();
  // The rebuild of build_term_route_file, on the manifest loaded above.
  RETURN_IF_ERROR(write_term_route_file(t, manifest));
  // The manifest is saved because write_term_route_file may have changed query_mode.
  return storage::save_table_manifest(manifest, manifest_path, fs);
}

}  // namespace quivra::db
