/*
 * Builds and refreshes a table's route file: an encoded route table that maps each term to the
 * segment positions whose lexicon holds it, followed by a block naming those segments in position
 * order. build_term_route_file loads the manifest and every segment lexicon, writes the file
 * through a temporary, then saves the manifest, switching it to routed mode once enough segments
 * exist. refresh_term_route_file reads only the trailing name block and calls the build when that
 * block no longer fits the manifest. The block sits at the end so it can be found from the footer
 * without decoding the route table.
 */
#include "store/term_route_file.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/byte_codec.h"
#include "sparse/lexicon.h"
#include "storage/table_manifest.h"
#include "store/table_paths.h"

namespace quivra::store {
namespace {

constexpr std::string_view kListMagic = "QBRS";
// "QBRS" and the name count.
constexpr uint64_t kListHeader = 8;
// The block length and the closing "QBRS".
constexpr uint64_t kListFooter = 8;

}  // namespace

// Inverts per-segment term lists into one entry per term; the map yields entries in term order,
// and each position list is sorted and deduplicated, so lists at positions 2 and 0 both holding
// "a" give "a" -> {0, 2}. Empty input gives no entries.
std::vector<sparse::RouteEntry> build_route_entries(const std::vector<SegmentTerms>& lists) {
  std::map<std::string, std::vector<uint32_t>, std::less<>> by_term;
  for (const SegmentTerms& list : lists) {
    for (const std::string& term : list.terms) {
      auto it = by_term.find(term);
      if (it == by_term.end()) it = by_term.emplace(term, std::vector<uint32_t>{}).first;
      it->second.push_back(list.position);
    }
  }
  std::vector<sparse::RouteEntry> entries;
  entries.reserve(by_term.size());
  for (auto& [term, positions] : by_term) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    entries.push_back(sparse::RouteEntry{term, std::move(positions)});
  }
  return entries;
}

// The route table comes first, then "QBRS", a u32 name count, each name as a u16 length and its
// bytes, then the footer. For the single name "s1" the block is 4 + 4 + 2 + 2 = 12 bytes, so the
// file ends with u32 12 and "QBRS". A name over 65535 bytes fails the whole encode.
core::Result<std::string> encode_term_route_file(const std::vector<sparse::RouteEntry>& entries,
                                                 const std::vector<std::string>& segments) {
  std::string out = sparse::encode_route_table(entries);
  const size_t block_start = out.size();
  out.append(kListMagic);
  core::put_u32(out, static_cast<uint32_t>(segments.size()));
  for (const std::string& name : segments) {
    if (name.size() > std::numeric_limits<uint16_t>::max()) {
      return core::Error("segment name too long for the route file");
    }
    core::put_u16(out, static_cast<uint16_t>(name.size()));
    out.append(name);
  }
  // The length covers the opening magic, the count and the names but not the footer, which is what
  // lets a reader step back from the footer to the block's start.
  core::put_u32(out, static_cast<uint32_t>(out.size() - block_start));
  out.append(kListMagic);
  return out;
}

// Parses the name block from the end of a whole image and answers none, never an error, on any
// mismatch. With size 100 and block length 12, the block spans bytes 80 to 92 and must open with
// "QBRS".
std::optional<std::vector<std::string>> route_file_segment_list(std::string_view bytes) {
  const uint64_t size = bytes.size();
  if (size < kListHeader + kListFooter || bytes.substr(size - 4) != kListMagic) return std::nullopt;
  const uint64_t block_len = core::get_u32(bytes, size - kListFooter);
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
    if (end - pos < len) return std::nullopt;
    names.emplace_back(bytes.substr(pos, len));
    pos += len;
  }
  // Bytes left between the last name and the footer mean the count and the block disagree.
  if (pos != end) return std::nullopt;
  return names;
}

// A table without a manifest is a no-op. A segment whose lexicon file is missing keeps its name
// and position in the list but appears in no entry; a lexicon that fails to parse aborts the build
// before anything is written.
core::Status build_term_route_file(std::string_view root, std::string_view table, core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(table));
  const std::string manifest_path = table_manifest_path(root, table);
  if (!fs.exists(manifest_path)) return core::OkStatus();
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(manifest_path, fs));
  // Positions are those of the list as the save below writes it.
  const std::vector<std::string> segments = storage::normalized_for_save(manifest).segments;

  std::vector<SegmentTerms> lists;
  for (size_t p = 0; p < segments.size(); ++p) {
    const std::string path = segment_lexicon_path(root, table, segments[p]);
    if (!fs.exists(path)) continue;
    ASSIGN_OR_RETURN(std::string bytes, fs.read_file(path));
    ASSIGN_OR_RETURN(sparse::Bm25Lexicon lexicon, sparse::parse_lexicon(bytes));
    SegmentTerms list{static_cast<uint32_t>(p), {}};
    list.terms.assign(lexicon.terms.begin(), lexicon.terms.end());
    lists.push_back(std::move(list));
  }

  ASSIGN_OR_RETURN(std::string image, encode_term_route_file(build_route_entries(lists), segments));
  const std::string path = table_route_path(root, table);
  RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  RETURN_IF_ERROR(core::replace_file(fs, path, image, core::with_extension(path, "route.tmp")));

  // The route file is replaced before the manifest is saved, so a manifest in routed mode is never
  // saved ahead of its file. This step only ever sets Routed.
  if (segments.size() >= kRoutedSegmentCount) manifest.query_mode = storage::QueryMode::Routed;
  return storage::save_table_manifest(manifest, manifest_path, fs);
}

// True when `recorded` is a prefix of `segments`: {a, b} covers {a, b, c}, {a, c} does not, and an
// empty list covers anything.
bool route_list_covers(const std::vector<std::string>& recorded, const std::vector<std::string>& segments) {
  return recorded.size() <= segments.size() && std::equal(recorded.begin(), recorded.end(), segments.begin());
}

// Reads just the 8-byte footer and then the block with its footer, not the route table. A missing,
// short or malformed file answers none; open and read failures are returned as errors.
core::Result<std::optional<std::vector<std::string>>> read_route_segment_list(const std::string& path,
                                                                              core::FileSystem& fs) {
  using Answer = std::optional<std::vector<std::string>>;
  if (!fs.exists(path)) return Answer();
  ASSIGN_OR_RETURN(std::unique_ptr<core::ReadableFile> file, fs.open_read(path));
  const uint64_t size = file->size();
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

// Only segment-only tables are maintained. A rebuild follows when there is no readable list, when
// it is not a prefix of the manifest's segments, when appended segments exceed a quarter of the
// recorded ones, or when the table should be routed but is not. With 8 recorded, 10 segments give
// 2 * 4 = 8, which is not above 8, so nothing happens; 11 segments give 12 and rebuild.
core::Status refresh_term_route_file(std::string_view root, std::string_view table, core::FileSystem& fs) {
  RETURN_IF_ERROR(validate_table_name(table));
  const std::string manifest_path = table_manifest_path(root, table);
  if (!fs.exists(manifest_path)) return core::OkStatus();
  ASSIGN_OR_RETURN(storage::TableManifestFile manifest, storage::load_table_manifest(manifest_path, fs));
  if (manifest.index_mode != storage::SegmentIndexMode::SegmentOnly) return core::OkStatus();
  const std::vector<std::string>& segments = manifest.segments;
  ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> recorded,
                   read_route_segment_list(table_route_path(root, table), fs));
  const bool covers = recorded && route_list_covers(*recorded, segments);
  const uint64_t appended = covers ? segments.size() - recorded->size() : 0;
  const bool outgrown = covers && appended * 4 > recorded->size();
  const bool unrouted =
      segments.size() >= kRoutedSegmentCount && manifest.query_mode != storage::QueryMode::Routed;
  if (covers && !outgrown && !unrouted) return core::OkStatus();
  return build_term_route_file(root, table, fs);
}

}  // namespace quivra::store
