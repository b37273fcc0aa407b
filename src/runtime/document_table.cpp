/*
 * Keeps the documents in docs_ and maps ids to slots through two sorted key runs: main_, where ids
 * arriving in ascending order are appended, and a short side_ run for ids below the largest main
 * id. Lookups, iteration and visits read both runs and merge them by id. A store either overwrites
 * an existing slot, which takes a new generation, or appends a new slot whose key goes to one of
 * the runs. The side run is folded into main_ once it passes side_run_bound. erase_if merges the
 * runs and then rebuilds docs_, the keys and the metadata columns, so afterwards slot order equals
 * id order.
 */
#include "runtime/document_table.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

namespace quivra::runtime {
namespace {

// The side run is merged once it holds more than this many keys for a main
// run of `main` keys: about sqrt(main), which balances the moves of one side
// insertion against the share of a merge each insertion pays for.
size_t side_run_bound(size_t main) {
  // The floor of 64 governs small tables: a main run of 1000 keys gives sqrt 31, so the bound is
  // 64, while 1,000,000 keys give 1000.
  return std::max<size_t>(64, static_cast<size_t>(std::sqrt(static_cast<double>(main))));
}

template <typename Keys>
auto key_lower_bound(Keys& keys, uint64_t id) {
  return std::lower_bound(keys.begin(), keys.end(), id, [](const auto& k, uint64_t v) { return k.id < v; });
}

}  // namespace

// The runs hold disjoint ids, so a strict comparison always picks exactly one run.
bool DocumentTable::const_iterator::main_next() const {
  const auto& main = table_->main_;
  const auto& side = table_->side_;
  // When main is exhausted the side run supplies the next entry, and when the side run is
  // exhausted main does.
  if (main_ == main.size()) return false;
  if (side_ == side.size()) return true;
  return main[main_].id < side[side_].id;
}

DocumentTable::Entry DocumentTable::const_iterator::operator*() const {
  const Key& k = main_next() ? table_->main_[main_] : table_->side_[side_];
  return Entry{k.id, table_->docs_[k.slot]};
}

DocumentTable::const_iterator& DocumentTable::const_iterator::operator++() {
  if (main_next()) {
    ++main_;
  } else {
    ++side_;
  }
  return *this;
}

std::optional<size_t> DocumentTable::slot_of(uint64_t id) const {
  // Ids past the main run's last (every id of an in-order load) are not in
  // it: no search of it.
  if (!main_.empty() && id >= main_.front().id && id <= main_.back().id) {
    // Dense ids: the key of id sits at id - first.
    const uint64_t guess = id - main_.front().id;
    // With gapless ids, for example main 10..14 and id 12, the guess 2 hits at once. Gaps make the
    // range wider than the run, hence the size check and the binary search that follows.
    if (guess < main_.size() && main_[guess].id == id) return main_[guess].slot;
    auto it = key_lower_bound(main_, id);
    if (it != main_.end() && it->id == id) return it->slot;
  }
  // An id not found in the main run can still be in the side run, including ids below the main
  // run's first id.
  auto it = key_lower_bound(side_, id);
  if (it != side_.end() && it->id == id) return it->slot;
  return std::nullopt;
}

const CorpusDocument* DocumentTable::find(uint64_t id) const {
  const std::optional<size_t> slot = slot_of(id);
  return slot.has_value() ? &docs_[*slot] : nullptr;
}

uint64_t DocumentTable::fresh_generation() {
  // A single counter shared by every table keeps generations unique; relaxed order suffices
  // because only uniqueness matters.
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

DocumentTable::DocumentTable(DocumentTable&& other) noexcept
    : docs_(std::move(other.docs_)),
      metadata_(std::move(other.metadata_)),
      main_(std::move(other.main_)),
      side_(std::move(other.side_)),
      generation_(other.generation_) {
  // The emptied source gets its own generation, so it never shares one with the table that now
  // holds its documents.
  other.clear_moved_from();
}

DocumentTable& DocumentTable::operator=(DocumentTable&& other) noexcept {
  // Without this guard a self-move would end in clear_moved_from emptying the table.
  if (this != &other) {
    docs_ = std::move(other.docs_);
    metadata_ = std::move(other.metadata_);
    main_ = std::move(other.main_);
    side_ = std::move(other.side_);
    generation_ = other.generation_;
    other.clear_moved_from();
  }
  return *this;
}

void DocumentTable::clear_moved_from() {
  docs_.clear();
  metadata_ = MetadataColumns();
  main_.clear();
  side_.clear();
  generation_ = fresh_generation();
}

template <typename SetRow>
size_t DocumentTable::place_with(uint64_t id, CorpusDocument&& doc, SetRow set_row) {
  // An existing id keeps its slot and its key, and only the generation changes, because a stored
  // document was replaced.
  if (const std::optional<size_t> slot = slot_of(id)) {
    docs_[*slot] = std::move(doc);
    generation_ = fresh_generation();
    set_row(*slot);
    return *slot;
  }
  const Key key{id, docs_.size()};
  // The new slot is docs_.size() before the push, so set_row receives the slot the push is about
  // to fill.
  set_row(docs_.size());
  docs_.push_back(std::move(doc));
  // Appending keeps the generation. With main ids 5 and 9, id 12 is appended to main, and id 7
  // goes into the side run.
  if (main_.empty() || id > main_.back().id) {
    main_.push_back(key);
    return key.slot;
  }
  side_.insert(key_lower_bound(side_, id), key);
  if (side_.size() > side_run_bound(main_.size())) merge_side_run();
  return key.slot;
}

template <typename Map>
void DocumentTable::place(uint64_t id, CorpusDocument&& doc, const Map& metadata) {
  place_with(id, std::move(doc), [&](size_t slot) {
    // The map type picks the setter: set_row for MetadataMap and set_row_fields for the segment
    // files' form.
    if constexpr (std::is_same_v<Map, MetadataMap>) {
      metadata_.set_row(slot, metadata);
    } else {
      metadata_.set_row_fields(slot, metadata);
    }
  });
}

void DocumentTable::reserve_more(size_t extra) {
  docs_.reserve(docs_.size() + extra);
  main_.reserve(main_.size() + extra);
}

size_t DocumentTable::store_document(uint64_t id, CorpusDocument doc) {
  return place_with(id, std::move(doc), [](size_t) {});
}

void DocumentTable::insert_or_assign(uint64_t id, CorpusDocument doc, const MetadataMap& metadata) {
  place(id, std::move(doc), metadata);
}

void DocumentTable::insert_or_assign_fields(uint64_t id, CorpusDocument doc, const PlainMetadataMap& metadata) {
  place(id, std::move(doc), metadata);
}

size_t DocumentTable::erase_if(const std::function<bool(uint64_t id)>& drop) {
  // Keys are indexed by slot, and since the runs are disjoint each slot is counted at most once.
  std::vector<char> dropped(docs_.size(), 0);
  size_t removed = 0;
  for (const std::vector<Key>* run : {&main_, &side_}) {
    for (const Key& k : *run) {
      if (drop(k.id)) {
        dropped[k.slot] = 1;
        ++removed;
      }
    }
  }
  // When nothing matched, the generation, the order and the slots all stay as they were.
  if (removed == 0) return 0;
  generation_ = fresh_generation();
  // Merging first puts every key in main_, so a single pass over it rebuilds everything in id
  // order and main_.size() - removed cannot underflow.
  merge_side_run();
  std::vector<CorpusDocument> docs;
  std::vector<Key> keys;
  std::vector<size_t> kept;
  docs.reserve(main_.size() - removed);
  keys.reserve(main_.size() - removed);
  kept.reserve(main_.size() - removed);
  for (const Key& k : main_) {
    if (dropped[k.slot]) continue;
    keys.push_back(Key{k.id, docs.size()});
    kept.push_back(k.slot);
    docs.push_back(std::move(docs_[k.slot]));
  }
  docs_ = std::move(docs);
  // kept lists the old slots in their new order, so the metadata columns follow the documents.
  metadata_.keep_slots(kept);
  main_ = std::move(keys);
  return removed;
}

MetadataMap DocumentTable::metadata(uint64_t id) const {
  const std::optional<size_t> slot = slot_of(id);
  return slot.has_value() ? metadata_.row(*slot) : MetadataMap();
}

std::optional<std::string_view> DocumentTable::metadata_value(uint64_t id, std::string_view key) const {
  const std::optional<size_t> slot = slot_of(id);
  return slot.has_value() ? metadata_.value(*slot, key) : std::nullopt;
}

void DocumentTable::merge_side_run() {
  std::vector<Key> merged;
  merged.reserve(main_.size() + side_.size());
  std::merge(main_.begin(), main_.end(), side_.begin(), side_.end(), std::back_inserter(merged),
             [](const Key& a, const Key& b) { return a.id < b.id; });
  main_ = std::move(merged);
  side_.clear();
}

DocumentTable::const_iterator DocumentTable::lower_bound(uint64_t id) const {
  // Each run is positioned on its own; the iterator then merges from there. With main 1,5,9 and
  // side 3,7, id 6 starts at 9 and 7, and 7 is visited first.
  return const_iterator(this, static_cast<size_t>(key_lower_bound(main_, id) - main_.begin()),
                        static_cast<size_t>(key_lower_bound(side_, id) - side_.begin()));
}

bool operator==(const DocumentTable& a, const DocumentTable& b) {
  // Both tables are walked in id order; metadata is compared per id and the generation is ignored.
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    const DocumentTable::Entry ea = *ia;
    const DocumentTable::Entry eb = *ib;
    if (ea.id != eb.id || !(ea.doc == eb.doc) || a.metadata(ea.id) != b.metadata(eb.id)) return false;
  }
  return true;
}

}  // namespace quivra::runtime
