#include "db/segment_search.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/logger.h"
#include "sparse/lexicon.h"
#include "sparse/qbm3_search.h"
#include "sparse/tokenizer.h"
#include "db/segment_ranges_internal.h"
#include "db/table_paths.h"
#include "db/table_settings.h"
#include "db/term_route_file.h"

namespace quivra::db {
namespace {

// A term-route file as read once per file version: its entries and the
// segment list recorded after them, or why the file is damaged. A file as
// this store writes it holds the entries (sparse::open_route_table), each
// segment list ascending and within the recorded list, then that list's
// block right after the last entry (term_route_file.h); a file without the
// block (an older writer's) is sound but stale. Anything else is damage: a
// route that lists a term for too few segments would leave segments out of
// searches that need them.
struct RouteFileView {
  std::optional<sparse::RouteTable> route;
  std::optional<std::vector<std::string>> segments;
  std::string damage;  // empty for a sound file
};

RouteFileView view_route_file(std::string_view bytes) {
  RouteFileView view;
  auto route = sparse::open_route_table(bytes);
  if (route.is_error()) {
    view.damage = route.message();
    return view;
  }
  if (route->entries_end() == bytes.size()) {
    view.route = std::move(route).value();
    return view;
  }
  uint64_t block_start = 0;
  view.segments = route_file_segment_list(bytes, &block_start);
  if (!view.segments || block_start != route->entries_end()) {
    view.segments.reset();
    view.damage = "irregular route segment list";
    return view;
  }
  if (core::Status st = sparse::check_route_segments(*route, view.segments->size()); st.is_error()) {
    view.segments.reset();
    view.damage = st.message();
    return view;
  }
  view.route = std::move(route).value();
  return view;
}

// A lexicon as read once per file version: its terms (none when they do not
// parse as text, a term cut inside a character: the segment is then always
// searched), or why the file is damaged (sparse::check_lexicon_layout), both
// from one walk over its terms.
struct LexiconView {
  std::optional<sparse::Bm25Lexicon> lexicon;
  std::string damage;  // empty for a sound file
};

LexiconView view_lexicon(std::string_view bytes) {
  auto lexicon = sparse::parse_lexicon_as_written(bytes);
  if (lexicon.is_error()) return LexiconView{std::nullopt, lexicon.message()};
  return LexiconView{std::move(lexicon).value(), {}};
}

// The error of a read that found one of the table's side files damaged.
core::Status damaged_side_file(std::string_view table, const std::string& path, const std::string& damage) {
  return core::Status::corruption(table_file_error_prefix(table, path) + damage);
}

// A segment BM25 side file that is not as written, as open_segment_bm25_file
// words it.
core::Status worded_sidecar_error(const std::string& path, const std::string& reason) {
  return core::Status::corruption("invalid BM25 sidecar at " + path + " (expected QBM3): " + reason +
                                  "; re-run: quivra-ingest resume");
}

// A view of a side file together with the bytes it refers into: the storage
// cache's mapping (the view kept with it, built once per file version), or
// a copy read for this call.
template <typename View>
struct SideFile {
  std::shared_ptr<const core::MappedFile> mapping;
  std::shared_ptr<const std::string> copy;  // on the heap: moving the SideFile keeps the bytes in place
  std::shared_ptr<const View> view;
};

// With a cache the file is mapped and viewed through it; without one, or
// when the mapping fails, it is read whole. None when the file does not
// exist. Errors: the read's.
template <typename View>
core::Result<std::optional<SideFile<View>>> side_file(const std::string& path, std::string_view kind,
                                                      View (*make)(std::string_view), storage::StorageCache* cache,
                                                      core::FileSystem& fs) {
  SideFile<View> out;
  if (cache != nullptr) {
    auto parsed = cache->get_or_parse_segment_side_file(
        path, kind, [make](std::string_view bytes) -> core::Result<std::shared_ptr<const void>> {
          return std::shared_ptr<const void>(std::make_shared<const View>(make(bytes)));
        });
    if (parsed.is_ok()) {
      out.mapping = std::move(parsed->mapping);
      out.view = std::static_pointer_cast<const View>(std::move(parsed->value));
      return std::optional<SideFile<View>>(std::move(out));
    }
  }
  core::Result<std::string> read = fs.read_file(path);
  if (read.is_not_found()) return std::optional<SideFile<View>>();
  ASSIGN_OR_RETURN(std::string bytes, std::move(read));
  out.copy = std::make_shared<const std::string>(std::move(bytes));
  out.view = std::make_shared<const View>(make(*out.copy));
  return std::optional<SideFile<View>>(std::move(out));
}

std::vector<uint32_t> all_positions(uint32_t count) {
  std::vector<uint32_t> out(count);
  for (uint32_t p = 0; p < count; ++p) out[p] = p;
  return out;
}

// The routed answer for the segments the route file covers: the route
// file's positions for the tokens when the file exists, is sound, was built
// from `segments` or from a list that `segments` extends (later adds append
// segments; any other change renumbers them), and lists some token. `covered`
// is set to the length of the list it was built from. None to fall back to
// the lexicons.
core::Result<std::optional<std::vector<uint32_t>>> routed_positions(std::string_view root, std::string_view table,
                                                                    const std::vector<std::string>& segments,
                                                                    const std::vector<std::string>& tokens,
                                                                    storage::StorageCache* cache,
                                                                    core::FileSystem& fs, size_t* covered) {
  const std::string path = table_route_path(root, table);
  ASSIGN_OR_RETURN(std::optional<SideFile<RouteFileView>> found,
                   side_file(path, "route", &view_route_file, cache, fs));
  if (!found) return std::optional<std::vector<uint32_t>>();
  const SideFile<RouteFileView>& file = *found;
  const RouteFileView& view = *file.view;
  if (!view.damage.empty()) return damaged_side_file(table, path, view.damage);
  // A route built for another segment list numbers other segments.
  if (!view.segments || !route_list_covers(*view.segments, segments)) {
    return std::optional<std::vector<uint32_t>>();
  }
  std::vector<uint32_t> positions = route_terms_to_segments(*view.route, tokens);
  if (positions.empty()) return std::optional<std::vector<uint32_t>>();
  *covered = view.segments->size();
  return std::optional<std::vector<uint32_t>>(std::move(positions));
}

// The positions from `first` up to `count` whose lexicon holds a token; a
// lexicon whose terms do not parse as text keeps its segment, a missing one
// drops it (and sets `*missing` when given). Errors: a lexicon's read, and
// its damage.
core::Result<std::vector<uint32_t>> lexicon_positions(std::string_view root, std::string_view table,
                                                      const std::vector<std::string>& segments, size_t first,
                                                      uint32_t count, const std::vector<std::string>& tokens,
                                                      storage::StorageCache* cache, core::FileSystem& fs,
                                                      bool* missing) {
  std::vector<uint32_t> selected;
  const size_t limit = std::min<size_t>(segments.size(), count);
  for (size_t p = first; p < limit; ++p) {
    const std::string path = segment_lexicon_path(root, table, segments[p]);
    ASSIGN_OR_RETURN(std::optional<SideFile<LexiconView>> file,
                     side_file(path, "lexicon", &view_lexicon, cache, fs));
    if (!file) {
      if (missing != nullptr) *missing = true;
      continue;
    }
    if (!file->view->damage.empty()) return damaged_side_file(table, path, file->view->damage);
    const std::optional<sparse::Bm25Lexicon>& lexicon = file->view->lexicon;
    const bool hit = !lexicon || std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
                       return sparse::lexicon_contains(*lexicon, t);
                     });
    if (hit) selected.push_back(static_cast<uint32_t>(p));
  }
  return selected;
}

// How a failed open of a side file is worded: as open_segment_bm25_file
// words it, or as the mapping and the reader word it (a caller that names
// the table and the file itself).
enum class SidecarErrors { Worded, Plain };

// What a cache that failed to load `path` leaves to answer: it does not tell
// a missing file from a mapping failure or a damaged file; the checks here
// do, and the uncached open gives the error (or succeeds when the file was
// replaced in between).
core::Result<std::shared_ptr<const storage::Bm25Sidecar>> load_uncached_sidecar(const std::string& path,
                                                                                core::FileSystem& fs,
                                                                                SidecarErrors errors) {
  const auto open_plain = [&]() -> core::Result<storage::Bm25Sidecar> {
    ASSIGN_OR_RETURN(std::shared_ptr<const core::MappedFile> mapping, fs.map_file(path));
    return storage::open_bm25_sidecar(std::move(mapping));
  };
  core::Result<storage::Bm25Sidecar> opened =
      errors == SidecarErrors::Worded ? open_segment_bm25_file(path, fs) : open_plain();
  if (opened.is_not_found()) return std::shared_ptr<const storage::Bm25Sidecar>();
  ASSIGN_OR_RETURN(storage::Bm25Sidecar sidecar, std::move(opened));
  return std::make_shared<const storage::Bm25Sidecar>(std::move(sidecar));
}

// The parsed side file at `path`, from the cache when one is given; null when
// the file does not exist. Errors: those of the uncached open, worded as
// `errors` says.
core::Result<std::shared_ptr<const storage::Bm25Sidecar>> load_segment_sidecar(const std::string& path,
                                                                               storage::StorageCache* cache,
                                                                               core::FileSystem& fs,
                                                                               SidecarErrors errors) {
  if (cache != nullptr) {
    auto cached = cache->load_segment_bm25(path);
    if (cached.is_ok()) return std::move(cached).value();
  }
  return load_uncached_sidecar(path, fs, errors);
}

}  // namespace

std::vector<sparse::Qbm3FoundTermPtr> SegmentTermMemo::find(
    const std::vector<std::shared_ptr<const storage::Bm25Sidecar>>& sidecars,
    const std::vector<const sparse::Qbm3SearchAids*>& aids, const std::vector<std::string>& tokens) {
  constexpr uint64_t kMaxBytes = 32ull << 20;
  const size_t n = tokens.size();
  std::vector<sparse::Qbm3FoundTermPtr> out(sidecars.size() * n);
  // What a found term is tied to: the file's dictionary index when it has
  // one (one per file version, outliving the mappings of the file, whose
  // bytes are the same for every one of them), else the parsed file itself.
  std::vector<std::shared_ptr<const void>> files(sidecars.size());
  for (size_t i = 0; i < sidecars.size(); ++i) {
    if (sidecars[i] == nullptr) continue;
    if (sidecars[i]->view.index != nullptr) {
      files[i] = sidecars[i]->view.index;
    } else {
      files[i] = sidecars[i];
    }
  }
  const auto same_file = [](const Slot& slot, const std::shared_ptr<const void>& file) {
    return !slot.sidecar.owner_before(file) && !file.owner_before(slot.sidecar);
  };
  std::vector<std::pair<size_t, size_t>> missing;  // (sidecar, token)
  {
    std::shared_lock lock(mu_);
    for (size_t t = 0; t < tokens.size(); ++t) {
      const auto it = by_token_.find(tokens[t]);
      for (size_t i = 0; i < sidecars.size(); ++i) {
        if (sidecars[i] == nullptr) continue;
        const Slot* hit = nullptr;
        if (it != by_token_.end()) {
          // The address finds the slot; the owner check makes sure it is
          // the same file and not a later one at a freed address.
          const auto slot = it->second.find(files[i].get());
          if (slot != it->second.end() && same_file(slot->second, files[i])) hit = &slot->second;
        }
        if (hit != nullptr) {
          out[i * n + t] = hit->found;
        } else {
          missing.emplace_back(i, t);
        }
      }
    }
  }
  if (missing.empty()) return out;
  for (const auto& [i, t] : missing) out[i * n + t] = sparse::find_qbm3_term(sidecars[i]->view, tokens[t], aids[i]);
  std::unique_lock lock(mu_);
  for (const auto& [i, t] : missing) {
    const uint64_t bytes = 64 + tokens[t].size() + sparse::qbm3_found_term_bytes(out[i * n + t]);
    if (bytes_ + bytes > kMaxBytes) {
      by_token_.clear();
      bytes_ = 0;
    }
    auto& slots = by_token_[tokens[t]];
    // Files no longer loaded anywhere answer no later query.
    std::erase_if(slots, [&](const auto& entry) {
      if (!entry.second.sidecar.expired()) return false;
      bytes_ -= entry.second.bytes;
      return true;
    });
    const auto [slot, inserted] = slots.try_emplace(files[i].get(), Slot{files[i], out[i * n + t], bytes});
    if (!inserted) {
      // Found by another query meanwhile, or left by a file now gone.
      bytes_ -= slot->second.bytes;
      slot->second = Slot{files[i], out[i * n + t], bytes};
    }
    bytes_ += bytes;
  }
  return out;
}

std::optional<storage::IdRange> manifest_segment_id_span(const storage::TableManifestFile& manifest) {
  std::optional<storage::IdRange> span;
  for (const detail::SegmentSpan& segment : detail::manifest_segment_spans(manifest)) {
    if (!segment.range) return std::nullopt;
    if (!span) {
      span = *segment.range;
    } else {
      span->min_id = std::min(span->min_id, segment.range->min_id);
      span->max_id = std::max(span->max_id, segment.range->max_id);
    }
  }
  return span;
}

core::Result<storage::QueryMode> table_query_mode(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(root, table, fs));
  return manifest ? manifest->query_mode : storage::QueryMode::SegmentFanout;
}

core::Result<std::vector<std::optional<std::string>>> list_segment_bm25_paths(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(root, table, fs));
  std::vector<std::optional<std::string>> paths;
  if (!manifest) return paths;
  paths.reserve(manifest->segments.size());
  for (const std::string& name : manifest->segments) {
    std::string path = segment_bm25_path(root, table, name);
    paths.push_back(fs.exists(path) ? std::optional<std::string>(std::move(path)) : std::nullopt);
  }
  return paths;
}

std::vector<uint32_t> route_terms_to_segments(const sparse::RouteTable& route,
                                              const std::vector<std::string>& tokens) {
  std::vector<uint32_t> out;
  for (const std::string& token : tokens) {
    std::optional<std::vector<uint32_t>> listed = sparse::lookup_route_term(route, token);
    if (listed) out.insert(out.end(), listed->begin(), listed->end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The selection for the tokens of a query that has some, given the manifest
// as read_manifest answered it; `*lexicon_missing` set when given and a
// listed segment's lexicon did not exist.
core::Result<std::vector<uint32_t>> select_positions(
    std::string_view root, std::string_view table, uint32_t count, const std::vector<std::string>& tokens,
    const core::Result<std::shared_ptr<const storage::TableManifestFile>>& loaded, storage::StorageCache* cache,
    core::FileSystem& fs, bool* lexicon_missing = nullptr) {
  // The single-segment test counts an unreadable manifest as `count`
  // segments; past it the load error is the answer.
  const bool missing = loaded.is_ok() && *loaded == nullptr;
  const size_t segments = loaded.is_ok() && !missing ? (*loaded)->segments.size() : count;
  if (segments < 2) return std::vector<uint32_t>{0};
  if (loaded.is_error()) return loaded.status();
  if (missing) return all_positions(count);
  const storage::TableManifestFile& manifest = **loaded;

  if (manifest.query_mode == storage::QueryMode::Routed) {
    size_t covered = 0;
    ASSIGN_OR_RETURN(auto routed, routed_positions(root, table, manifest.segments, tokens, cache, fs, &covered));
    if (routed) {
      // Segments appended since the route was built answer by their lexicons.
      ASSIGN_OR_RETURN(std::vector<uint32_t> appended,
                       lexicon_positions(root, table, manifest.segments, covered, count, tokens, cache, fs,
                                         lexicon_missing));
      routed->insert(routed->end(), appended.begin(), appended.end());
      return std::move(*routed);
    }
  }
  ASSIGN_OR_RETURN(std::vector<uint32_t> selected,
                   lexicon_positions(root, table, manifest.segments, 0, count, tokens, cache, fs,
                                     lexicon_missing));
  return selected.empty() ? all_positions(count) : selected;
}

}  // namespace

core::Result<std::vector<uint32_t>> select_segments_for_query(const Table& t, uint32_t count, std::string_view query,
                                                              storage::StorageCache* cache) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  const std::vector<std::string> tokens = sparse::tokenize_text(query);
  if (tokens.empty()) return all_positions(count);
  return select_positions(root, table, count, tokens, detail::read_manifest(root, table, cache, fs), cache, fs);
}

core::Result<SegmentSearchPlan> plan_segment_bm25_search(const Table& t, uint32_t count, std::string_view query,
                                                         storage::StorageCache* cache) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  const auto read = detail::read_manifest_with_paths(root, table, cache, fs);
  core::Result<std::shared_ptr<const storage::TableManifestFile>> loaded = read.status();
  if (read.is_ok()) loaded = detail::manifest_of(*read);
  const std::vector<std::string> tokens = sparse::tokenize_text(query);
  SegmentSearchPlan plan;
  if (tokens.empty()) {
    plan.positions = all_positions(count);
  } else {
    ASSIGN_OR_RETURN(plan.positions,
                     select_positions(root, table, count, tokens, loaded, cache, fs, &plan.lexicon_missing));
  }
  plan.paths.resize(plan.positions.size());
  if (loaded.is_error()) return loaded.status();
  if (*read == nullptr) return plan;
  plan.terms = (*read)->terms;
  const std::vector<std::string>& paths = (*read)->bm25_paths;
  for (size_t i = 0; i < plan.positions.size(); ++i) {
    if (plan.positions[i] < paths.size()) plan.paths[i] = paths[plan.positions[i]];
  }
  return plan;
}

core::Result<SegmentSearchPlan> plan_segment_bm25_search(const Table& t, const storage::TableManifestFile& manifest,
                                                         std::span<const std::string> bm25_paths,
                                                         std::shared_ptr<SegmentTermMemo> terms, uint32_t count,
                                                         std::string_view query, storage::StorageCache* cache) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  RETURN_IF_ERROR(validate_table_name(table));
  const std::vector<std::string> tokens = sparse::tokenize_text(query);
  SegmentSearchPlan plan;
  if (tokens.empty()) {
    plan.positions = all_positions(count);
  } else {
    // Not owned: the caller's manifest outlives the selection.
    const std::shared_ptr<const storage::TableManifestFile> given(std::shared_ptr<const void>(), &manifest);
    ASSIGN_OR_RETURN(plan.positions,
                     select_positions(root, table, count, tokens, given, cache, t.fs(), &plan.lexicon_missing));
  }
  plan.paths.resize(plan.positions.size());
  for (size_t i = 0; i < plan.positions.size(); ++i) {
    if (plan.positions[i] < bm25_paths.size()) plan.paths[i] = bm25_paths[plan.positions[i]];
  }
  plan.terms = std::move(terms);
  return plan;
}

core::Result<storage::Bm25Sidecar> open_segment_bm25_file(const std::string& path, core::FileSystem& fs) {
  ASSIGN_OR_RETURN(std::shared_ptr<const core::MappedFile> mapping, fs.map_file(path));
  auto sidecar = storage::open_bm25_sidecar(std::move(mapping));
  if (sidecar.is_error()) return worded_sidecar_error(path, sidecar.message());
  return std::move(sidecar).value();
}

core::Result<core::CandidateSet> search_segment_bm25_cached(const std::string& path, std::string_view query,
                                                            uint64_t k, storage::StorageCache* cache,
                                                            core::FileSystem& fs,
                                                            const storage::TombstoneSet* excluded) {
  ASSIGN_OR_RETURN(std::shared_ptr<const storage::Bm25Sidecar> sidecar,
                   load_segment_sidecar(path, cache, fs, SidecarErrors::Worded));
  if (sidecar == nullptr || k == 0) return core::CandidateSet{};
  const sparse::Qbm3PreparedQuery prepared = sparse::prepare_qbm3_query(
      sidecar->view, sparse::qbm3_query_terms(query), sidecar->aids->get(sidecar->view));
  if (!prepared.damage().empty()) return worded_sidecar_error(path, std::string(prepared.damage()));
  if (excluded != nullptr && excluded->empty()) excluded = nullptr;
  return sparse::search_qbm3_prepared(sidecar->view, prepared, k, -std::numeric_limits<float>::infinity(), excluded);
}

namespace detail {

SegmentsBm25Hits search_segments_bm25(const std::vector<std::optional<std::string>>& paths, std::string_view query,
                                      uint64_t k, uint64_t top_k, storage::StorageCache* cache, core::FileSystem& fs,
                                      const storage::TombstoneSet* excluded, const SegmentJobRunner* runner,
                                      SegmentTermMemo* memo, bool whole_when_uncut, uint64_t parallel_blocks) {
  SegmentsBm25Hits out;
  out.answers.resize(paths.size());
  const std::vector<std::string> terms = sparse::qbm3_query_terms(query);
  if (k == 0 || top_k == 0 || paths.empty() || terms.empty()) return out;
  if (excluded != nullptr && excluded->empty()) excluded = nullptr;
  std::vector<std::shared_ptr<const storage::Bm25Sidecar>> sidecars(paths.size());
  std::vector<std::optional<core::Status>> errors(paths.size());
  // The files are loaded on this thread: with their maps and dictionary
  // indexes kept by the cache and their tokens by the memo, a load costs a
  // few lookups, less than handing it to another thread.
  if (cache != nullptr) {
    // One look at the change events for the whole run of files.
    auto cached = cache->load_segment_bm25_many(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!cached[i]) continue;
      if (cached[i]->is_ok()) {
        sidecars[i] = std::move(*cached[i]).value();
        continue;
      }
      auto sidecar = load_uncached_sidecar(*paths[i], fs, SidecarErrors::Plain);
      if (sidecar.is_ok()) {
        sidecars[i] = std::move(sidecar).value();
      } else {
        errors[i] = sidecar.status();
      }
    }
  } else {
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!paths[i]) continue;
      auto sidecar = load_segment_sidecar(*paths[i], cache, fs, SidecarErrors::Plain);
      if (sidecar.is_ok()) {
        sidecars[i] = std::move(sidecar).value();
      } else {
        errors[i] = sidecar.status();
      }
    }
  }
  std::vector<const sparse::Qbm3SearchAids*> aids(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (sidecars[i] == nullptr) continue;
    aids[i] = sidecars[i]->aids->get(sidecars[i]->view);
    if (aids[i] == nullptr || memo != nullptr) continue;
    for (const std::string& term : terms) aids[i]->prefetch(term);
  }
  std::vector<sparse::Qbm3FoundTermPtr> found;
  if (memo != nullptr) found = memo->find(sidecars, aids, terms);
  std::vector<sparse::Qbm3PreparedQuery> prepared(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (sidecars[i] == nullptr) continue;
    if (memo == nullptr) {
      prepared[i] = sparse::prepare_qbm3_query(sidecars[i]->view, terms, aids[i]);
      continue;
    }
    const auto first = found.begin() + static_cast<std::ptrdiff_t>(i * terms.size());
    prepared[i] = sparse::prepare_qbm3_found(std::vector<sparse::Qbm3FoundTermPtr>(
        std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(terms.size()))));
  }
  // A file whose list of a query term is damaged answers nothing, and is a
  // failure: never a part of its answer.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (sidecars[i] == nullptr || prepared[i].damage().empty()) continue;
    errors[i] = core::Status::corruption(std::string(prepared[i].damage()));
    prepared[i] = sparse::Qbm3PreparedQuery();
    sidecars[i] = nullptr;
  }
  // Highest bound first: the floor rises fastest, and once a bound lies
  // below it so do all the bounds after it.
  std::vector<std::pair<float, size_t>> order;
  order.reserve(paths.size());
  uint64_t blocks = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (sidecars[i] == nullptr || prepared[i].empty()) continue;
    order.emplace_back(prepared[i].score_bound(), i);
    blocks += prepared[i].blocks();
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  storage::SidecarTopK top(top_k);
  const auto search = [&](size_t j) {
    const size_t i = order[j].second;
    out.answers[i] = top.search(*sidecars[i], prepared[i], k, excluded);
  };
  size_t next = 0;
  if (runner != nullptr && blocks >= parallel_blocks) {
    // The best files on this thread until the floor is set, so that every
    // file the workers search has one.
    for (; next < order.size() && top.floor() == -std::numeric_limits<float>::infinity(); ++next) search(next);
    if (next < order.size()) (*runner)(order.size() - next, [&](size_t j) { search(next + j); });
  } else {
    for (; next < order.size(); ++next) search(next);
  }
  uint64_t rows = 0;
  for (const core::CandidateSet& answer : out.answers) rows += answer.size();
  out.floor_used = top.floor_used();
  if (whole_when_uncut && out.floor_used && rows <= top_k) {
    // Too few rows to be cut to top_k: the caller keeps every file's whole
    // answer, so a file that the floor may have cut short is searched
    // again without one (a file that gave k rows gave its best k).
    for (const auto& [bound, i] : order) {
      if (out.answers[i].size() < k) {
        out.answers[i] = sparse::search_qbm3_prepared(sidecars[i]->view, prepared[i], k,
                                                      -std::numeric_limits<float>::infinity(), excluded);
      }
    }
    out.floor_used = false;
  }
  out.top = top.take();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (errors[i]) {
      out.failures.push_back(SegmentBm25Failure{*paths[i], std::move(*errors[i])});
    } else if (paths[i] && sidecars[i] == nullptr) {
      out.missing.push_back(*paths[i]);
    }
  }
  return out;
}

}  // namespace detail

SegmentsBm25Hits search_segments_bm25_cached(const std::vector<std::optional<std::string>>& paths,
                                             std::string_view query, uint64_t k, uint64_t top_k,
                                             storage::StorageCache* cache, core::FileSystem& fs,
                                             const storage::TombstoneSet* excluded, const SegmentJobRunner* runner,
                                             SegmentTermMemo* memo) {
  return detail::search_segments_bm25(paths, query, k, top_k, cache, fs, excluded, runner, memo, false,
                                      detail::kParallelSegmentSearchBlocks);
}

SegmentsBm25Hits search_segments_bm25_whole(const std::vector<std::optional<std::string>>& paths,
                                            std::string_view query, uint64_t k, uint64_t top_k,
                                            storage::StorageCache* cache, core::FileSystem& fs,
                                            const storage::TombstoneSet* excluded, const SegmentJobRunner* runner,
                                            SegmentTermMemo* memo) {
  return detail::search_segments_bm25(paths, query, k, top_k, cache, fs, excluded, runner, memo, true,
                                      detail::kParallelSegmentSearchBlocks);
}

core::Result<core::CandidateSet> search_segment_bm25_at(const Table& t, uint32_t position, std::string_view query,
                                                        uint64_t k, storage::StorageCache* cache,
                                                        const storage::TombstoneSet* excluded) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  RETURN_IF_ERROR(validate_table_name(table));
  ASSIGN_OR_RETURN(auto manifest, detail::read_manifest(root, table, cache, fs));
  if (manifest == nullptr || position >= manifest->segments.size()) return core::CandidateSet{};
  return search_segment_bm25_cached(segment_bm25_path(root, table, manifest->segments[position]), query, k, cache,
                                    fs, excluded);
}

bool table_has_diskann_index(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  return validate_table_name(table).is_ok() && fs.exists(table_diskann_path(root, table));
}

}  // namespace quivra::db
