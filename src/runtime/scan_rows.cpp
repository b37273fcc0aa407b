#include "runtime/scan_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/huge_page_pool.h"
#include "simd/dot_interleaved.h"

namespace quivra::runtime {
namespace {

constexpr size_t kLanes = simd::kInterleavedRows;
// A chunk holds at most this many bytes of rows (whole groups; at least one
// group). Chunks from 2 MiB up get mappings of their own on huge pages
// (core/huge_page_pool.h), so a full chunk is four huge pages.
constexpr size_t kChunkBytes = size_t{8} << 20;

size_t group_floats(size_t dim) { return dim * kLanes; }

size_t max_chunk_groups(size_t dim) {
  return std::max<size_t>(1, kChunkBytes / (group_floats(dim) * sizeof(float)));
}

}  // namespace

// ---- ScanRows ----------------------------------------------------------------

ScanRows::~ScanRows() { release(); }

size_t ScanRows::bytes() const {
  size_t total = ids_.capacity() * sizeof(uint64_t);
  for (const Chunk& c : chunks_) total += c.groups * group_floats(dim_) * sizeof(float);
  return total;
}

void ScanRows::release() {
  for (Chunk& c : chunks_) core::pooled_free(c.values, c.groups * group_floats(dim_) * sizeof(float));
  chunks_.clear();
  fill_ = 0;
  ids_.clear();
  ids_.shrink_to_fit();
}

void ScanRows::reset(size_t dim) {
  release();
  dim_ = dim;
}

void ScanRows::reserve_rows(size_t more) {
  size_t room = 0;
  for (size_t i = fill_; i < chunks_.size(); ++i) room += chunks_[i].groups * kLanes - chunks_[i].rows;
  const size_t most = max_chunk_groups(dim_);
  while (room < more) {
    // As large as the rows still to come need, and at least as large as
    // the rows held (so rows added a few at a time take few chunks), up to
    // the chunk size.
    const size_t needed = (more - room + kLanes - 1) / kLanes;
    const size_t held = (ids_.size() + kLanes - 1) / kLanes;
    const size_t groups = std::min(most, std::max(needed, held));
    Chunk c;
    c.values = static_cast<float*>(core::pooled_allocate(groups * group_floats(dim_) * sizeof(float)));
    c.groups = groups;
    chunks_.push_back(c);
    room += groups * kLanes;
  }
}

void ScanRows::append(std::span<const uint64_t> ids, std::span<const float* const> rows) {
  reserve_rows(ids.size());
  size_t r = 0;
  while (r < ids.size()) {
    Chunk& c = chunks_[fill_];
    float* group = c.values + (c.rows / kLanes) * group_floats(dim_);
    const size_t lane = c.rows % kLanes;
    if (lane == 0 && ids.size() - r >= kLanes) {
      // A whole group: written one coordinate (64 bytes) at a time.
      const float* const* in = rows.data() + r;
      for (size_t i = 0; i < dim_; ++i) {
        float* line = group + i * kLanes;
        for (size_t l = 0; l < kLanes; ++l) line[l] = in[l][i];
      }
      c.rows += kLanes;
      r += kLanes;
    } else {
      for (size_t i = 0; i < dim_; ++i) group[i * kLanes + lane] = rows[r][i];
      ++c.rows;
      ++r;
    }
    if (c.rows == c.groups * kLanes) ++fill_;
  }
  ids_.insert(ids_.end(), ids.begin(), ids.end());
}

void ScanRows::seal() {
  for (Chunk& c : chunks_) {
    const size_t lane = c.rows % kLanes;
    if (lane == 0) continue;
    float* group = c.values + (c.rows / kLanes) * group_floats(dim_);
    for (size_t i = 0; i < dim_; ++i) std::fill(group + i * kLanes + lane, group + (i + 1) * kLanes, 0.0f);
  }
}

void ScanRows::score(std::span<const float> query, size_t first_row,
                     const std::function<void(std::span<const uint64_t>, std::span<const float>)>& visit) const {
  std::vector<float> scores;
  size_t chunk_first = 0;  // the row number of the chunk's first row
  for (const Chunk& c : chunks_) {
    if (c.rows == 0) break;  // the chunks past the first with room are empty
    if (chunk_first + c.rows <= first_row) {
      chunk_first += c.rows;
      continue;
    }
    // From the group that holds the first row wanted, to the chunk's end.
    const size_t skip_groups = first_row > chunk_first ? (first_row - chunk_first) / kLanes : 0;
    const size_t groups = (c.rows + kLanes - 1) / kLanes - skip_groups;
    scores.resize(groups * kLanes);
    // Fails only on shapes that the chunk's own sizes rule out.
    core::ignore_error(simd::dot_f32_interleaved(
        query, std::span<const float>(c.values + skip_groups * group_floats(dim_), groups * group_floats(dim_)),
        dim_, scores));
    const size_t from = std::max(first_row, chunk_first);       // first row visited
    const size_t at = from - (chunk_first + skip_groups * kLanes);  // its place in `scores`
    const size_t count = chunk_first + c.rows - from;
    visit(std::span<const uint64_t>(ids_.data() + from, count), std::span<const float>(scores.data() + at, count));
    chunk_first += c.rows;
  }
}

// ---- ScanRowCache ------------------------------------------------------------

struct detail::ScanRowSlot {
  std::shared_mutex mu;  // guards everything below
  ScanRows rows;
  // What the rows were last brought up to: the documents' generation and
  // count, the first id the rows cover (every document from it on), and the
  // largest id of those documents (none while there were none).
  std::optional<uint64_t> generation;
  size_t docs_seen = 0;
  uint64_t from_id = 0;
  std::optional<uint64_t> max_id_seen;
};

ScanRowLease::ScanRowLease(std::shared_ptr<Slot> slot, std::shared_lock<std::shared_mutex> lock)
    : slot_(std::move(slot)), lock_(std::move(lock)), rows_(&slot_->rows) {}

namespace {

using Slot = detail::ScanRowSlot;

// A copy is rebuilt from a later first id once it holds more rows before
// that id than from it, and at least this many.
constexpr size_t kMinRowsToDrop = 4096;

bool selected(const ScanSelection& s, uint64_t id, const CorpusDocument& doc) {
  return doc.embedding.has_value() && doc.embedding->size() == s.dim && id % s.modulus == s.residue &&
         (s.excluded == nullptr || !s.excluded->contains(id));
}

// The first id past what the slot saw.
uint64_t next_unseen(const Slot& slot) {
  return slot.max_id_seen.has_value() ? std::max(*slot.max_id_seen + 1, slot.from_id) : slot.from_id;
}

// True when the slot holds exactly the selected rows of `docs` from its
// first id on.
bool in_step(const Slot& slot, const DocumentTable& docs) {
  if (slot.generation != docs.generation() || slot.docs_seen != docs.size()) return false;
  // An id at uint64 max leaves nothing past it.
  if (slot.max_id_seen == std::numeric_limits<uint64_t>::max()) return true;
  return docs.lower_bound(next_unseen(slot)) == docs.end();
}

// True when the slot serves a request from `first_id` as it is.
bool serves(const Slot& slot, const DocumentTable& docs, uint64_t first_id) {
  if (!in_step(slot, docs) || first_id < slot.from_id) return false;
  const std::span<const uint64_t> ids = slot.rows.ids();
  const size_t before = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), first_id) - ids.begin());
  return before < kMinRowsToDrop || before <= ids.size() - before;
}

// Appends the selected documents from `from` on, in ascending id order.
void append_from(Slot& slot, const DocumentTable& docs, const ScanSelection& s, uint64_t from) {
  std::vector<uint64_t> ids;
  std::vector<const float*> rows;
  for (auto it = docs.lower_bound(from); it != docs.end(); ++it) {
    const auto [id, doc] = *it;
    if (selected(s, id, doc)) {
      ids.push_back(id);
      rows.push_back(doc.embedding->data());
    }
    slot.max_id_seen = id;
  }
  slot.rows.append(ids, rows);
  slot.rows.seal();
}

void rebuild(Slot& slot, const DocumentTable& docs, const ScanSelection& s, uint64_t from) {
  slot.rows.reset(s.dim);
  slot.from_id = from;
  slot.max_id_seen.reset();
  append_from(slot, docs, s, from);
  slot.generation = docs.generation();
  slot.docs_seen = docs.size();
}

// Brings the slot up to `docs` for a request from `first_id`: appends the
// documents past the largest id it saw when nothing else changed, else
// rebuilds.
void bring_up_to_date(Slot& slot, const DocumentTable& docs, const ScanSelection& s, uint64_t first_id) {
  if (serves(slot, docs, first_id)) return;
  if (first_id < slot.from_id || slot.generation != docs.generation() || docs.size() < slot.docs_seen) {
    rebuild(slot, docs, s, first_id);
    return;
  }
  if (!in_step(slot, docs)) {
    // Count first: the documents past the largest id seen must be all that
    // came, else an id was stored below it and only a rebuild sees it.
    size_t added = 0;
    for (auto it = docs.lower_bound(next_unseen(slot)); it != docs.end(); ++it) ++added;
    if (slot.docs_seen + added != docs.size()) {
      rebuild(slot, docs, s, first_id);
      return;
    }
    append_from(slot, docs, s, next_unseen(slot));
    slot.docs_seen = docs.size();
  }
  // In step now; rebuilt from the request's first id when most rows lie
  // before it.
  if (!serves(slot, docs, first_id)) rebuild(slot, docs, s, first_id);
}

}  // namespace

ScanRowCache& ScanRowCache::operator=(const ScanRowCache& other) {
  if (this != &other) {
    std::lock_guard lock(mu_);
    slots_.clear();
  }
  return *this;
}

ScanRowCache::ScanRowCache(ScanRowCache&& other) noexcept {
  std::lock_guard lock(other.mu_);
  slots_ = std::move(other.slots_);
  other.slots_.clear();
}

ScanRowCache& ScanRowCache::operator=(ScanRowCache&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mu_, other.mu_);
    slots_ = std::move(other.slots_);
    other.slots_.clear();
  }
  return *this;
}

ScanRowLease ScanRowCache::rows(const DocumentTable& docs, const ScanSelection& selection,
                                uint64_t first_id) const {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Slot>& held = slots_[selection];
    if (!held) held = std::make_shared<Slot>();
    slot = held;
  }
  for (;;) {
    // The lease keeps the shared lock it checked under, so nothing changes
    // the rows while it is held.
    std::shared_lock read(slot->mu);
    if (serves(*slot, docs, first_id)) return ScanRowLease(std::move(slot), std::move(read));
    read.unlock();
    std::unique_lock write(slot->mu);
    bring_up_to_date(*slot, docs, selection, first_id);
  }
}

void ScanRowCache::retain(const std::function<bool(const ScanSelection&)>& keep) const {
  std::lock_guard lock(mu_);
  std::erase_if(slots_, [&](const auto& entry) { return !keep(entry.first); });
}

std::vector<ScanSelection> ScanRowCache::selections() const {
  std::lock_guard lock(mu_);
  std::vector<ScanSelection> out;
  for (const auto& [selection, slot] : slots_) out.push_back(selection);
  return out;
}

size_t ScanRowCache::bytes() const {
  std::vector<std::shared_ptr<Slot>> held;
  {
    std::lock_guard lock(mu_);
    for (const auto& [selection, slot] : slots_) held.push_back(slot);
  }
  size_t total = 0;
  for (const std::shared_ptr<Slot>& slot : held) {
    std::shared_lock read(slot->mu);
    total += slot->rows.bytes();
  }
  return total;
}

}  // namespace quivra::runtime
