// The documents of a table corpus: the records a document travels as
// (DocumentInput in, CorpusDocument stored, CorpusDocumentRecord out) and
// DocumentTable, the id -> document map that stores them.
//
// DocumentTable keeps the documents in one contiguous array (their metadata
// by column beside it, metadata_columns.h) and visits them in
// ascending id order from a sorted key array, so a full walk (exact scans,
// metadata matches, rebuilds) reads memory in sequence, and lookups of dense
// ids (0, 1, 2, ... as sequential adds give) take one probe. Ids arriving in
// ascending order are appended; an id below the largest goes to a small
// sorted side run that is merged into the main run once it grows past a
// bound, so any insertion order costs amortised O(sqrt-ish) moves, never a
// full shift per insert.
//
// Thread-safety: a plain value. Insertions need exclusive access; any number
// of threads may read (find, iterate) while nothing inserts. Pointers,
// references and iterators are invalidated by every insertion.
//
// A table carries a generation that names what its documents hold: it
// changes whenever a stored document is replaced or removed (appending a new
// id keeps it), and no two tables of the process ever take the same one
// unless one is a copy of the other. Whoever copies embeddings out of the
// table can keep the generation of that moment and later know, by comparing,
// that every copy it took still equals its document's embedding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/metadata_columns.h"
#include "sparse/learned_sparse.h"

namespace quivra::runtime {

// A new document as the table store hands it in (no id yet).
struct DocumentInput {
  std::string text;
  std::optional<std::vector<float>> embedding;
  MetadataMap metadata;
  std::optional<sparse::SparseDocWeights> sparse;  // learned-sparse term weights

  friend bool operator==(const DocumentInput&, const DocumentInput&) = default;
};

// A document stored in a corpus: the input's fields but its metadata, which
// the table holds by column (DocumentTable::metadata). Its partition is not
// stored: it is its id modulo the corpus's partition count
// (corpus_partition_of), so a change of the count costs nothing per document.
struct CorpusDocument {
  std::string text;
  std::optional<std::vector<float>> embedding;
  std::optional<sparse::SparseDocWeights> sparse;

  friend bool operator==(const CorpusDocument&, const CorpusDocument&) = default;
};

// An exported, independent copy of a stored document.
struct CorpusDocumentRecord {
  uint64_t id = 0;
  std::string text;
  std::optional<std::vector<float>> embedding;
  MetadataMap metadata;
  std::optional<sparse::SparseDocWeights> sparse;

  friend bool operator==(const CorpusDocumentRecord&, const CorpusDocumentRecord&) = default;
};

class DocumentTable {
 public:
  // One visited document: `const auto& [id, doc] = *it` binds both.
  struct Entry {
    uint64_t id;
    const CorpusDocument& doc;
  };

  // Visits the documents in ascending id order.
  class const_iterator {
   public:
    using value_type = Entry;
    using reference = Entry;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    const_iterator() = default;
    Entry operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class DocumentTable;
    const_iterator(const DocumentTable* table, size_t main, size_t side)
        : table_(table), main_(main), side_(side) {}
    bool main_next() const;  // true when the next entry comes from the main run

    const DocumentTable* table_ = nullptr;
    size_t main_ = 0;  // position in the main run
    size_t side_ = 0;  // position in the side run
  };

  DocumentTable() = default;
  DocumentTable(const DocumentTable&) = default;
  DocumentTable& operator=(const DocumentTable&) = default;
  // The moved-from table is left empty, under a generation of its own.
  DocumentTable(DocumentTable&& other) noexcept;
  DocumentTable& operator=(DocumentTable&& other) noexcept;
  ~DocumentTable() = default;

  size_t size() const { return docs_.size(); }
  bool empty() const { return docs_.empty(); }
  // See the class comment. Not part of the table's value (operator==).
  uint64_t generation() const { return generation_; }

  const CorpusDocument* find(uint64_t id) const;
  bool contains(uint64_t id) const { return find(id) != nullptr; }

  // Makes room for `extra` more documents without moving the stored ones
  // again, as a load that knows its row count asks before storing them.
  // Changes nothing that can be read.
  void reserve_more(size_t extra);
  // Stores `doc` with `metadata` under `id`, replacing the document (and all
  // of its metadata) stored there.
  void insert_or_assign(uint64_t id, CorpusDocument doc, const MetadataMap& metadata = {});
  // The same with metadata in the segment files' form.
  void insert_or_assign_fields(uint64_t id, CorpusDocument doc, const PlainMetadataMap& metadata);

  // Stores `doc` under `id` as insert_or_assign does but leaves the slot's
  // metadata alone; returns the slot. A run of rows stored so then gets its
  // metadata by column at once (set_metadata_rows) before anything reads it.
  size_t store_document(uint64_t id, CorpusDocument doc);
  // Makes row r of `columns` the metadata of slots[r] (MetadataColumns::set_rows).
  void set_metadata_rows(std::span<const size_t> slots, std::span<const MetadataRunColumn> columns) {
    metadata_.set_rows(slots, columns);
  }

  // The metadata of the document `id` (empty when there is none).
  MetadataMap metadata(uint64_t id) const;
  // The value of `key` in the metadata of the document `id`, or none. The
  // view is valid until the next insertion.
  std::optional<std::string_view> metadata_value(uint64_t id, std::string_view key) const;
  // The metadata by column, indexed by slot (see visit_slots).
  const MetadataColumns& metadata_columns() const { return metadata_; }
  // The slot of the document `id`, or none.
  std::optional<size_t> slot(uint64_t id) const { return slot_of(id); }

  // Calls visit(id, slot) for every document in ascending id order; `slot`
  // indexes metadata_columns(). A visit that answers a bool stops the walk
  // by answering false.
  template <typename Visit>
  void visit_slots(Visit&& visit) const {
    size_t m = 0;
    size_t s = 0;
    while (m < main_.size() || s < side_.size()) {
      const bool from_main = s == side_.size() || (m < main_.size() && main_[m].id < side_[s].id);
      const Key& k = from_main ? main_[m++] : side_[s++];
      if constexpr (std::is_same_v<decltype(visit(k.id, k.slot)), bool>) {
        if (!visit(k.id, k.slot)) return;
      } else {
        visit(k.id, k.slot);
      }
    }
  }

  // Removes the documents whose ids `drop` accepts; answers how many went.
  // One pass over the table (the rest keep their order).
  size_t erase_if(const std::function<bool(uint64_t id)>& drop);

  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, main_.size(), side_.size()); }
  // The first document whose id is at least `id`.
  const_iterator lower_bound(uint64_t id) const;

  friend bool operator==(const DocumentTable& a, const DocumentTable& b);

 private:
  struct Key {
    uint64_t id;
    size_t slot;  // position in docs_
  };

  std::optional<size_t> slot_of(uint64_t id) const;
  template <typename Map>
  void place(uint64_t id, CorpusDocument&& doc, const Map& metadata);
  // Stores `doc` under `id`, calling set_row(slot) before a new slot is
  // keyed; returns the slot.
  template <typename SetRow>
  size_t place_with(uint64_t id, CorpusDocument&& doc, SetRow set_row);
  void merge_side_run();
  static uint64_t fresh_generation();
  void clear_moved_from();

  std::vector<CorpusDocument> docs_;  // in insertion order
  MetadataColumns metadata_;          // by slot, as docs_
  std::vector<Key> main_;             // ascending ids
  std::vector<Key> side_;             // ascending ids, disjoint from main_, short
  uint64_t generation_ = fresh_generation();
};

}  // namespace quivra::runtime
