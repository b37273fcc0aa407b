#include "runtime/scan_rows.h"

#include <algorithm>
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

void ScanRows::score(std::span<const float> query,
                     const std::function<void(std::span<const uint64_t>, std::span<const float>)>& visit) const {
  std::vector<float> scores;
  size_t first = 0;
  for (const Chunk& c : chunks_) {
    if (c.rows == 0) continue;
    const size_t groups = (c.rows + kLanes - 1) / kLanes;
    scores.resize(groups * kLanes);
    // Fails only on shapes that the chunk's own sizes rule out.
    core::ignore_error(simd::dot_f32_interleaved(
        query, std::span<const float>(c.values, groups * group_floats(dim_)), dim_, scores));
    visit(std::span<const uint64_t>(ids_.data() + first, c.rows), std::span<const float>(scores.data(), c.rows));
    first += c.rows;
  }
}

// ---- ScanRowCache ------------------------------------------------------------

struct detail::ScanRowSlot {
  std::shared_mutex mu;  // guards everything below
  ScanRows rows;
  // What the rows were last brought up to: the documents' generation, their
  // count and their largest id (none while there were none).
  std::optional<uint64_t> generation;
  size_t docs_seen = 0;
  std::optional<uint64_t> max_id_seen;
};

ScanRowLease::ScanRowLease(std::shared_ptr<Slot> slot, const ScanRows* rows)
    : slot_(std::move(slot)), lock_(slot_->mu), rows_(rows) {}

namespace {

using Slot = detail::ScanRowSlot;

bool selected(const ScanSelection& s, uint64_t id, const CorpusDocument& doc) {
  return doc.embedding.has_value() && doc.embedding->size() == s.dim && id % s.modulus == s.residue;
}

// True when the slot holds exactly the selected rows of `docs`.
bool current(const Slot& slot, const DocumentTable& docs) {
  if (slot.generation != docs.generation() || slot.docs_seen != docs.size()) return false;
  return !slot.max_id_seen.has_value() || docs.lower_bound(*slot.max_id_seen + 1) == docs.end();
}

void rebuild(Slot& slot, const DocumentTable& docs, const ScanSelection& s) {
  slot.rows.reset(s.dim);
  size_t count = 0;
  for (const auto& [id, doc] : docs) count += selected(s, id, doc) ? 1 : 0;
  std::vector<uint64_t> ids;
  std::vector<const float*> rows;
  ids.reserve(count);
  rows.reserve(count);
  std::optional<uint64_t> max_id;
  for (const auto& [id, doc] : docs) {
    if (selected(s, id, doc)) {
      ids.push_back(id);
      rows.push_back(doc.embedding->data());
    }
    max_id = id;
  }
  slot.rows.append(ids, rows);
  slot.rows.seal();
  slot.generation = docs.generation();
  slot.docs_seen = docs.size();
  slot.max_id_seen = max_id;
}

// Brings the slot up to `docs`: appends the documents past the largest id
// it saw when nothing else changed, else rebuilds.
void bring_up_to_date(Slot& slot, const DocumentTable& docs, const ScanSelection& s) {
  if (current(slot, docs)) return;
  if (slot.generation != docs.generation() || !slot.max_id_seen.has_value() || docs.size() < slot.docs_seen) {
    rebuild(slot, docs, s);
    return;
  }
  const DocumentTable::const_iterator from = docs.lower_bound(*slot.max_id_seen + 1);
  size_t added = 0;
  size_t wanted = 0;
  for (auto it = from; it != docs.end(); ++it) {
    const auto [id, doc] = *it;
    ++added;
    wanted += selected(s, id, doc) ? 1 : 0;
  }
  if (slot.docs_seen + added != docs.size()) {  // an id stored below the largest seen
    rebuild(slot, docs, s);
    return;
  }
  std::vector<uint64_t> ids;
  std::vector<const float*> rows;
  ids.reserve(wanted);
  rows.reserve(wanted);
  uint64_t max_id = *slot.max_id_seen;
  for (auto it = from; it != docs.end(); ++it) {
    const auto [id, doc] = *it;
    if (selected(s, id, doc)) {
      ids.push_back(id);
      rows.push_back(doc.embedding->data());
    }
    max_id = id;
  }
  slot.rows.append(ids, rows);
  slot.rows.seal();
  slot.docs_seen = docs.size();
  slot.max_id_seen = max_id;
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

ScanRowLease ScanRowCache::rows(const DocumentTable& docs, const ScanSelection& selection) const {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Slot>& held = slots_[selection];
    if (!held) held = std::make_shared<Slot>();
    slot = held;
  }
  for (;;) {
    {
      std::shared_lock read(slot->mu);
      if (current(*slot, docs)) {
        read.unlock();
        // Nothing changes the documents while they are read, so the slot,
        // current now, stays current until the lease ends.
        ScanRowLease lease(slot, &slot->rows);
        if (current(*slot, docs)) return lease;
        continue;
      }
    }
    std::unique_lock write(slot->mu);
    bring_up_to_date(*slot, docs, selection);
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
