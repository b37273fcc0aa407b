// NeighbourGraph: the single-layer proximity graph of the dense vector index.
// Every node has a vector (in the graph's own row block, or read in another
// graph's: see share_graph_rows) and a list of neighbours; a
// search walks best-first from one entry node under a breadth budget ef,
// scoring by dot product (higher is more similar).
//
// The build inserts nodes in input order, in batches of 1,024. Each node of a
// batch searches the graph as it stood at the start of the batch and scores
// the earlier nodes of its own batch, then keeps up to 24 diverse neighbours
// from the best 128 candidates; the chosen neighbours link back, re-selecting
// any list that grows past 48; finally a repair links every node the entry
// cannot reach (from what the batch changed when the graph knows its entry
// reached every node and the batch changed little, else by a walk over the
// whole graph). A batch's searches only read and its list updates group
// by owner, so both run in parallel on a worker pool (core/executor.h) and the
// graph is the same bytes whatever the thread count. Adding nodes to a graph runs the same
// batches on the new nodes, so a graph extended by several calls equals one
// build over the same batches.
//
// One structure serves the table's main graph, its "diskann" graph (built from
// a VectorMatrix) and the partition graphs.
//
// Thread-safety: a graph is not modified while it is searched; any number of
// threads may search one graph at once. Each thread reuses its own search
// buffers (visited marks, frontier), so a search allocates only its result
// once the buffers have grown. The first search over a row block after it was
// made, grown or rewritten publishes the block's table of projection records
// (under the block's own lock; the others wait for it), and walks make the
// records of the rows they meet (RowCodes). extend_graph needs
// exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "core/status.h"
#include "vector/vector_matrix.h"

namespace quivra::vector {

// Nodes inserted per build batch.
inline constexpr size_t kBuildBatchSize = 1024;
// Candidates a node of a batch chooses its neighbours from.
inline constexpr size_t kBuildCandidates = 128;
// Neighbours a node chooses for itself when it is inserted.
inline constexpr size_t kChosenNeighbours = 24;
// Longest neighbour list kept by re-selection (repair links may exceed it).
inline constexpr size_t kMaxNeighbours = 48;
// Breadth budget when QUIVRA_HNSW_EF_SEARCH is unset or invalid.
inline constexpr size_t kDefaultEfSearch = 64;

namespace detail {
// Memory of row blocks: 64-byte aligned, and huge-page aligned and hinted
// for blocks of kHugeRowBlockBytes or more (row_block.cpp).
inline constexpr size_t kHugeRowBlockBytes = size_t{8} << 20;
void* allocate_row_block(size_t bytes);
void free_row_block(void* block, size_t bytes);

// Memory of neighbour lists: blocks of a power of two of bytes (16 to 4096)
// carved from huge-page hinted chunks, a freed block held for the next list
// of its size, and every chunk given back once no block is in use; longer
// lists come from the general heap. Thread-safe (list_pool.cpp).
void* allocate_list_block(size_t bytes);
void free_list_block(void* block, size_t bytes);

// A standard allocator over a pair of block functions; all instances are
// equal.
template <typename T, void* (*Allocate)(size_t), void (*Free)(void*, size_t)>
struct BlockAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = BlockAllocator<U, Allocate, Free>;
  };
  BlockAllocator() = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U, Allocate, Free>&) {}  // NOLINT(google-explicit-constructor): rebinding
  T* allocate(size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { Free(p, n * sizeof(T)); }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
};
}  // namespace detail

// The allocator of row blocks. A walk reads rows at random across a whole
// block: on an aligned block every row of 64 floats or more starts on a cache
// line (row_stride), so the kernel's loads never straddle two lines, and a
// large block sits on huge pages where the system grants them, so a row costs
// no address translation miss and the hardware prefetch runs through it
// without stopping at a page edge.
template <typename T>
using RowAllocator = detail::BlockAllocator<T, detail::allocate_row_block, detail::free_row_block>;

// The allocator of neighbour lists. A walk reads the list of every node it
// expands, at random across a graph: lists on small pages cost an address
// translation miss each, on top of the cache miss.
template <typename T>
using ListAllocator = detail::BlockAllocator<T, detail::allocate_list_block, detail::free_list_block>;

// A node's neighbours.
using NeighbourList = std::vector<uint32_t, ListAllocator<uint32_t>>;

// Floats from one node's row to the next in a graph's row block. Rows of 64
// floats or more start on a cache line and span an odd number of lines: with
// an even count (384 floats are 24 lines) the rows a batch scores side by side
// fall on a few cache sets only and evict each other. Shorter rows are packed.
inline size_t row_stride(size_t dim) {
  if (dim < 64) return dim;
  size_t stride = (dim + 15) / 16 * 16;
  if ((stride / 16) % 2 == 0) stride += 16;
  return stride;
}

namespace detail {

// Projection records. A block's records share a basis Q of k rows Q_j (each
// dim floats, nearly orthonormal, spanning the directions that hold most of
// the sample rows' length); a row x is written x = sum_j c_j Q_j + r with its
// coefficients c_j rounded to 16-bit integers times a power of two of its own
// (its `unit`, so the largest coefficient keeps 15 bits) and r
// whatever is left. With a query's own q = sum_j t_j Q_j + r_q, G the Gram
// matrix of the basis and delta >= ||I - G||,
//   q.x - t.c = c (G - I) t + c.(Q r_q) + t.(Q r) + r_q.r,
// so |q.x - t.c| <= delta ||c|| ||t|| + ||c|| ||Q r_q|| + ||t|| ||Q r|| + ||r_q|| ||r||
// whatever the basis. A record is two cache lines where the row is 25.
inline constexpr size_t kMaxProjectionDims = 48;

// The head of a row's record; every figure is rounded up.
struct CodeRowHead {
  float resid_norm;  // >= ||r||
  float proj_err;    // >= ||Q r||
  float norm;        // >= ||x||; +inf: the row has no bounds
  float coef_norm;   // >= ||c||
  float unit;        // a power of two: coefficient j is the record's integer j times it
};

// Coefficient j of a record whose 16-bit integers `ints` follow its head:
// exactly ints[j] * unit (an integer below 2^15 times a power of two).
inline float record_coefficient(const CodeRowHead& head, const int16_t* ints, size_t j) {
  return static_cast<float>(ints[j]) * head.unit;
}

// Bytes from one record to the next for k coefficients: whole cache lines,
// the last four bytes holding the record's state (RowCodes).
inline size_t code_stride(size_t k) { return (sizeof(CodeRowHead) + 2 * k + sizeof(uint32_t) + 63) / 64 * 64; }

// Records a chunk holds: 2 MiB of records of two cache lines.
inline constexpr size_t kRecordChunkShift = 14;
inline constexpr size_t kRecordChunkRows = size_t{1} << kRecordChunkShift;
// Rows, spread over the block, whose records judge a fresh basis
// (RowCodes::usable).
inline constexpr size_t kVerdictRows = 512;

// The records of the first `rows` rows of a block, record r for row r,
// code_stride(k) bytes apart in chunks of kRecordChunkRows. Without a basis
// (too few rows or dims) there are no records; `usable` says whether the
// residues of a sample of rows are short enough for the bounds to pay.
//
// The rows a block held when its first table was made (after a load, say)
// are recorded as walks meet them: a bounded walk makes the record of each
// row it finds without one (make_record), from the row as the block holds
// it, so the rows the searches of a workload meet are recorded after its
// first searches, and no such row that no walk met costs a record. The rows
// that judge the basis have theirs made at once, and so have the rows a
// block grows by, when the table for them is published. A made record never
// changes; each slot's state word says whether it is made. The chunks are
// shared by the tables a block's cache publishes as the block grows, so a
// table for more rows holds every record made before without a copy. Every
// slot at or past a table's `rows` is unmade.
struct RowCodes {
  size_t rows = 0;
  size_t dim = 0;
  size_t k = 0;
  size_t stride = 0;
  bool usable = false;
  std::vector<float> basis;  // k x dim: basis[j * dim + i] is Q_j[i]
  double gram_err = 0.0;     // >= ||I - G|| (Frobenius)
  double basis_norm = 0.0;   // >= ||Q|| (Frobenius)
  // Row r's record lies in chunks[r >> kRecordChunkShift], zeroed memory of
  // kRecordChunkRows x stride bytes.
  std::vector<std::shared_ptr<uint8_t>> chunks;
  // Where the block's row r starts: block + r * row_stride(dim).
  const float* block = nullptr;

  // Row r's place, made or not. REQUIRES: r < chunks.size() x kRecordChunkRows.
  uint8_t* slot(size_t r) const {
    return chunks[r >> kRecordChunkShift].get() + (r & (kRecordChunkRows - 1)) * stride;
  }
  // Row r's record once made; null before. REQUIRES: r < rows.
  const uint8_t* record(size_t r) const;
  // Row r's record, made now when no thread made it yet; null while another
  // thread makes it. Any thread may call it. REQUIRES: r < rows, and the
  // block's rows are in place and unchanged.
  const uint8_t* make_record(size_t r) const;
  // Chunks for the first `rows` rows. REQUIRES: k > 0.
  void cover(size_t rows);
  // Makes rows [from, rows) unmade, and forgets the chunks past them.
  // REQUIRES: no other thread reads the table.
  void forget_from(size_t from);
};

// Gives `to` the basis of `from`, with its dim, k, record stride and verdict
// (`usable`).
void copy_basis(const RowCodes& from, RowCodes& to);

// Writes the record of one row of codes.dim floats to out[0, codes.stride),
// its state word unmade. REQUIRES: codes has a basis.
void encode_code_row(const RowCodes& codes, const float* row, uint8_t* out);

// The basis for rows of `dim` floats from the first `rows` rows of `block`
// (row_stride(dim) apart), with its Gram error and norm; no basis (k = 0)
// when there are too few rows or dims.
void make_code_basis(const float* block, size_t rows, size_t dim, RowCodes& codes);

// The record tables of a block: the first walk after the block was made,
// grown or rewritten publishes one for all its rows (the first ever makes the
// basis and the records of a sample of rows; later ones share the basis and
// the chunks), and walks make records as they meet rows. Thread-safety: get()
// may run from any number of threads at once (one of them publishes under a
// mutex, and a published table stays alive until drop() or release_old());
// drop() and release_old() need the block's writer, with no reader.
class RowCodeCache {
 public:
  RowCodeCache() = default;
  RowCodeCache(const RowCodeCache&) {}
  RowCodeCache& operator=(const RowCodeCache&) {
    drop();
    return *this;
  }
  ~RowCodeCache() = default;

  // The table of the first `rows` rows of `block` (rows row_stride(dim)
  // floats apart). REQUIRES: those rows are written and stay in place and
  // unchanged while the returned table is read.
  const RowCodes* get(const float* block, size_t rows, size_t dim) const;
  // Forgets every record: the rows were rewritten.
  void drop();
  // Frees the tables a later one replaced: no reader holds them any more.
  void release_old();
  // The table made last; null when none is.
  const RowCodes* made() const { return current_.load(std::memory_order_acquire); }
  // Takes `codes` as the only table. REQUIRES: as drop().
  void adopt(std::unique_ptr<RowCodes> codes);

 private:
  mutable std::mutex mu_;
  mutable std::atomic<const RowCodes*> current_{nullptr};
  // Every table made since the last drop(), the published one last.
  mutable std::vector<std::unique_ptr<RowCodes>> made_;  // guarded by mu_
  mutable std::atomic<bool> replaced_{false};             // made_ holds more than one
};

}  // namespace detail

// The work done on row records (detail::RowCodes) since the process
// started: records made, and records copied from one table to another (a
// graph that drops nodes carries its records along). Kept for tests and
// benchmarks to count what a walk, an append or a load costs in records.
struct RowRecordWork {
  uint64_t made = 0;
  uint64_t copied = 0;
};
RowRecordWork row_record_work();

// Node vectors one after another, row_stride(dim) floats apart, with the
// projection records of the rows (detail::RowCodes) that the walk bounds scores
// with. A copy or an assignment carries no records: walks make them again.
// The holder (RowStore) forgets them whenever it rewrites a row in place;
// appends keep them.
class RowBlock : public std::vector<float, RowAllocator<float>> {
  using Base = std::vector<float, RowAllocator<float>>;

 public:
  using Base::Base;
  RowBlock() = default;
  RowBlock(const RowBlock& other) : Base(other) {}
  // A moved-from block keeps no records: rows appended to it later must not
  // find records of the rows it gave away.
  RowBlock(RowBlock&& other) noexcept : Base(std::move(other)) { other.codes_.drop(); }
  RowBlock& operator=(const RowBlock& other) {
    Base::operator=(other);
    codes_.drop();
    return *this;
  }
  RowBlock& operator=(RowBlock&& other) noexcept {
    Base::operator=(std::move(other));
    codes_.drop();
    other.codes_.drop();
    return *this;
  }
  ~RowBlock() = default;

  // Records of every whole row of the block, rows of dim floats
  // row_stride(dim) apart. REQUIRES: dim >= 1.
  const detail::RowCodes* codes(size_t dim) const { return codes_.get(data(), size() / row_stride(dim), dim); }
  void drop_codes() { codes_.drop(); }
  void release_old_codes() { codes_.release_old(); }
  const detail::RowCodes* made_codes() const { return codes_.made(); }
  void adopt_codes(std::unique_ptr<detail::RowCodes> codes) {
    codes->block = data();
    codes_.adopt(std::move(codes));
  }

 private:
  detail::RowCodeCache codes_;
};

// A graph's own row block, held so that other graphs can read its rows
// without a copy (share()): a table's partition graphs read their rows in the
// main graph's block. It behaves as the vector it holds: copies are deep,
// and a change that could rewrite a row another holder reads (writing
// through mutable_data(), shrinking) first takes a private copy of a shared
// block; clearing or assigning lets go of it. Appends grow a shared block in place: the
// rows already there stay as they are, so the other holders still find them.
//
// Thread-safety: as a vector; the holders of one block change it only while
// none of them is read (a table's graphs change under its writer's lock).
class RowStore {
 public:
  RowStore() = default;
  RowStore(std::initializer_list<float> values) : block_(std::make_shared<RowBlock>(values)) {}
  RowStore(RowBlock block)  // NOLINT(google-explicit-constructor): a block is a store
      : block_(std::make_shared<RowBlock>(std::move(block))) {}
  RowStore(const RowStore& other) : block_(other.block_ ? std::make_shared<RowBlock>(*other.block_) : nullptr) {}
  RowStore(RowStore&&) noexcept = default;
  RowStore& operator=(const RowStore& other) {
    if (this != &other) *this = RowStore(other);
    return *this;
  }
  RowStore& operator=(RowStore&&) noexcept = default;

  size_t size() const { return block_ ? block_->size() : 0; }
  bool empty() const { return size() == 0; }
  const float* data() const { return block_ ? block_->data() : nullptr; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + size(); }
  // The rows for writing, in a private copy while others hold the block.
  float* mutable_data() { return block_ ? own().data() : nullptr; }

  void reserve(size_t n) { grow().reserve(n); }
  void push_back(float v) { grow().push_back(v); }
  void pop_back() { own().pop_back(); }
  void resize(size_t n, float v = 0.0f) {
    if (n < size()) {
      own().resize(n);
    } else {
      grow().resize(n, v);
    }
  }
  // Appends [first, last). REQUIRES: `at` is end().
  template <typename It>
  void insert(const float* at, It first, It last) {
    (void)at;
    RowBlock& b = grow();
    b.insert(b.end(), first, last);
  }
  void insert(const float* at, std::initializer_list<float> values) { insert(at, values.begin(), values.end()); }
  void clear() { block_.reset(); }

  // The block for other graphs to read; null while the store is empty.
  std::shared_ptr<const RowBlock> share() const { return block_; }
  // The projection records of the rows (RowBlock::codes); null while empty.
  const detail::RowCodes* codes(size_t dim) const { return block_ ? block_->codes(dim) : nullptr; }
  // A copy of the records made for the block's first `rows` rows of `dim`
  // floats, when they have a basis; null when there are none (none are made).
  std::unique_ptr<detail::RowCodes> copy_codes(size_t rows, size_t dim) const;
  // Takes `codes` as the records of the block's rows as they now stand (the
  // holder moved rows and their records alike); nothing while the block is
  // shared or empty (the records are then made again when needed).
  void adopt_codes(std::unique_ptr<detail::RowCodes> codes) {
    if (block_ && block_.use_count() == 1) block_->adopt_codes(std::move(codes));
  }

  friend bool operator==(const RowStore& a, const RowStore& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // The block for appends: in place, shared or not.
  RowBlock& grow() {
    if (!block_) block_ = std::make_shared<RowBlock>();
    block_->release_old_codes();
    return *block_;
  }
  // The block for any other change: a private copy while others hold it.
  RowBlock& own() {
    if (!block_) block_ = std::make_shared<RowBlock>();
    if (block_.use_count() > 1) {
      block_ = std::make_shared<RowBlock>(*block_);
    } else {
      block_->drop_codes();
    }
    return *block_;
  }

  std::shared_ptr<RowBlock> block_;
};

// A row number of the shared form with this bit set names a row of the
// graph's own block (the number without the bit); without it, a row of the
// block the graph shares.
inline constexpr uint32_t kOwnRowBit = 0x80000000u;

// What is known of a graph's neighbour lists as extend_graph leaves them:
//  - the nodes whose lists it changed, in the order it changed them, so that
//    a writer that took a mark() can later ask which lists changed since
//    (since()) instead of comparing every list;
//  - whether the entry reaches every node (all_reached), set by a repair
//    walk over the whole graph (extend_graph, remove_graph_nodes) and kept
//    by extend_graph while it can show that a batch left every node reached.
// One record is one lineage: a copy of a graph, a graph moved from and
// reset() start a new one, which knows nothing and whose answers never match
// a mark taken on another. Code that changes lists other than through
// extend_graph and remove_graph_nodes calls reset(). A record keeps about
// twice as many entries as its graph has nodes (forget_past): a mark taken
// before the entries it forgot no longer answers.
//
// Thread-safety: as the graph that holds it.
class ListChanges {
 public:
  struct Mark {
    uint64_t lineage = 0;  // 0: taken on no record
    uint64_t at = 0;       // entries noted before it
    friend bool operator==(const Mark&, const Mark&) = default;
  };

  ListChanges() = default;
  ListChanges(const ListChanges&) {}
  ListChanges& operator=(const ListChanges& other) {
    if (this != &other) reset();
    return *this;
  }
  ListChanges(ListChanges&& other) noexcept;
  ListChanges& operator=(ListChanges&& other) noexcept;
  ~ListChanges() = default;

  Mark mark() const { return Mark{lineage_, base_ + changed_.size()}; }
  // The nodes noted since `m` (repeats possible), or none when `m` was taken
  // on another lineage, is ahead of this record or precedes what it forgot.
  std::optional<std::span<const uint32_t>> since(const Mark& m) const;
  void note(uint32_t node) { changed_.push_back(node); }
  // Forgets every entry once there are more than about twice `nodes`.
  void forget_past(size_t nodes);

  bool all_reached() const { return all_reached_; }
  void set_all_reached(bool known) { all_reached_ = known; }

  void reset();

 private:
  static uint64_t fresh_lineage();

  uint64_t lineage_ = fresh_lineage();
  uint64_t base_ = 0;  // entries forgotten
  std::vector<uint32_t> changed_;
  bool all_reached_ = false;
};

struct NeighbourGraph {
  uint32_t dim = 0;                               // length of every vector, at least 1
  std::vector<uint64_t> ids;                      // document id of node i at position i
  // The node vectors as one block: node i's dim floats start at
  // rows[i * row_stride(dim)], followed by zeros up to the next row, so a walk
  // finds a neighbour's vector from its number alone.
  RowStore rows;
  // The shared form (row_numbers not empty): node i's vector is row
  // row_numbers[i] of `shared_rows`, another graph's block (a partition
  // graph reads its rows in the main graph's), or, with kOwnRowBit set, of
  // `rows`, which then holds only such rows, in node order. Rows of either
  // block are row_stride(dim) floats apart. Graphs are built, extended and
  // read from files in the plain form; share_graph_rows turns a graph into
  // the shared form.
  std::shared_ptr<const RowBlock> shared_rows;
  std::vector<uint32_t> row_numbers;
  // Node i's neighbours: node numbers, no duplicates, never i. Lists are
  // searched in their order. A built list holds at most kMaxNeighbours except
  // for repair links; graphs written by earlier builds (at most 16 per list)
  // load and search the same way.
  std::vector<NeighbourList> neighbours;
  size_t entry = 0;                               // where every search starts
  // True only while `ids` is known to be strictly ascending (so no id is held
  // twice). build_graph, extend_graph, remove_graph_nodes and the file reader
  // keep it; code that writes `ids` itself leaves it false, which costs only
  // the shortcuts that need it. Not part of a graph's value (operator==).
  bool ids_ascending = false;
  // What extend_graph knows of the lists (see ListChanges). Graphs read from
  // files start knowing nothing. Not part of a graph's value.
  ListChanges list_changes;

  size_t size() const { return ids.size(); }
  bool shares_rows() const { return !row_numbers.empty(); }
  // Where node i's vector starts. REQUIRES: the graph holds it (plain form:
  // i x row_stride(dim) + dim floats at least).
  const float* row_data(size_t i) const {
    const size_t stride = row_stride(dim);
    if (row_numbers.empty()) return rows.data() + i * stride;
    const uint32_t r = row_numbers[i];
    return (r & kOwnRowBit) != 0 ? rows.data() + size_t{r & ~kOwnRowBit} * stride : shared_rows->data() + size_t{r} * stride;
  }
  // Node i's vector. REQUIRES: as row_data.
  std::span<const float> row(size_t i) const { return {row_data(i), dim}; }
  // Equal graphs have the same ids, vectors, lists and entry, in either form.
  friend bool operator==(const NeighbourGraph& a, const NeighbourGraph& b);
};

// Makes `graph` read the rows it shares with `owner` (a graph in the plain
// form over the same dim) in owner's block: every node whose id the owner
// holds with a bit-equal vector takes that row; the others keep a copy of
// their own. Nodes already reading owner's block stay as they are, so
// sharing again after the owner grew by appends costs only the nodes added
// since. Answers how many nodes read owner's block. A graph left with no
// node in owner's block returns to the plain form. Searches, scores and file
// bytes are the same in either form.
size_t share_graph_rows(NeighbourGraph& graph, const NeighbourGraph& owner);

// How a build runs. The result does not depend on the thread count.
struct GraphBuildOptions {
  // Threads of the build's own worker pool (core/executor.h); 0 runs on the
  // current pool (the calling thread's, outside any the process-wide one).
  size_t threads = 0;
};

// What one build or extension did.
struct GraphBuildStats {
  size_t batches = 0;       // batches inserted
  size_t repair_links = 0;  // links added by the repair walks
  size_t whole_walks = 0;   // batches whose repair walked the whole graph
  size_t taken_out = 0;     // members re-selections took out of earlier nodes' lists
};

// True when every id is greater than the one before it (what
// NeighbourGraph::ids_ascending records).
inline bool ids_strictly_ascending(std::span<const uint64_t> ids) {
  return std::adjacent_find(ids.begin(), ids.end(), [](uint64_t a, uint64_t b) { return a >= b; }) == ids.end();
}

// Builds the graph over `vectors` (node i has id ids[i]), taking ownership of
// both lists. Nothing when ids is empty, the lists differ in length, the first
// vector is empty or any vector's length differs from the first one's.
// The same as extend_graph on an empty graph.
std::optional<NeighbourGraph> build_graph(std::vector<uint64_t> ids,
                                          std::vector<std::vector<float>> vectors,
                                          const GraphBuildOptions& options = {});

// Appends nodes (ids[r], vectors[r]) to `graph` in batches of
// kBuildBatchSize, the first batch starting at the first new node:
//   1. Each node x of a batch takes as candidates the kBuildCandidates nodes
//      kept by a best-first search (breadth kBuildCandidates, scored on 8-bit
//      copies of the vectors) over the graph as it stood at the start of the
//      batch, from the entry of that moment, together with the earlier nodes
//      of its batch; all are scored exactly against x, and the best
//      kBuildCandidates, by score descending then lower index, remain.
//   2. Diversity selection with base x: walk the candidates and keep c when
//      dot(c, s) < dot(c, x) for every kept s, up to kChosenNeighbours. The
//      kept nodes, in order, are x's list.
//   3. In node order, every kept neighbour j appends x to its list when the
//      list lacks it; a list longer than kMaxNeighbours is re-selected by step
//      2 with base j over its members (scored against j), capped at
//      kMaxNeighbours.
//   4. In node order, x becomes the entry when dot_f32(x, entry) is strictly
//      greater than dot_f32(entry, entry).
//   5. Repair. A graph whose entry is known to reach every node before the
//      batch (ListChanges::all_reached), when the batch changed few lists
//      beside the graph's size (its members taken out of earlier lists and
//      its new nodes, times 64, at most the node count), repairs from what
//      the batch changed alone, with walks of at most 64 expansions over
//      the lists as they stand:
//        - each member b a re-selection took out of the list of an earlier
//          node a (in owner order, then in the order taken) that a walk
//          from a does not reach is linked from the first member of its own
//          list that a walk from a reaches, else from a;
//        - a new entry that a walk does not show reaching the old entry
//          links to it;
//        - each new node, in ascending order, in the list of no node shown
//          reached (the entry, an earlier node, or a new node shown so) is
//          linked from the first such member of its own list, else from the
//          entry.
//      Every path of the earlier lists then has a detour, so the entry
//      still reaches every node; a batch that links nothing gives the graph
//      the whole walk would. Any other graph or batch takes the whole walk:
//      from the entry, each node the walk does not reach, in ascending
//      order, is appended to the list of the first reached member of its
//      own list (or of the entry), and the walk goes on from it; the graph
//      then knows that its entry reaches every node.
//      So the repair of a small batch costs what the batch changed, not the
//      graph's size.
// Exact build scores are dot_f32_blocked (the same bits on every processor).
// Errors, leaving the graph unchanged: the lists differ in length, a vector's
// length differs from the graph's dim (from the first vector's when the graph
// is empty), an empty vector, or more nodes than 32-bit indices can number.
// REQUIRES: `graph` satisfies validate_neighbour_graph, or has no nodes.
core::Result<GraphBuildStats> extend_graph(NeighbourGraph& graph, std::vector<uint64_t> ids,
                                           std::vector<std::vector<float>> vectors,
                                           const GraphBuildOptions& options = {});

// The graph over a matrix's rows (copied, in id order). Nothing when dim is 0,
// when values holds fewer than rows x dim floats (extra floats are ignored),
// when build_graph gives nothing, or when the graph has fewer than 32 nodes.
std::optional<NeighbourGraph> build_graph_from_matrix(const VectorMatrix& matrix);

// The breadth budget, read from QUIVRA_HNSW_EF_SEARCH at every call: an
// unsigned decimal (an optional leading "+", nothing else); unset, empty or
// invalid gives 64; 0 gives 1; no upper bound.
size_t ef_search_from_env();

// Best-first search scored by dot_f32(query, node vector). At most
// min(k, ef) rows (id, score), best first in the dense score order. Empty when
// the graph has no nodes, the query is not exactly dim long, or k is 0.
//
// The walk: the frontier starts with the entry (marked visited). While fewer
// than ef nodes were expanded and the frontier is not empty, the frontier is
// sorted (dense order, stable) and its best pair is expanded: moved to the
// results, its unvisited neighbours (in list order) marked, scored and
// appended to the frontier. The frontier is never cut and the walk never stops
// early on scores. The results are the expanded nodes, sorted (stable).
// A neighbour whose row has a projection record is first given rigorous bounds
// of its float score from the record, and its row is read only when the node
// could be the next one expanded: the rows expanded, their order and their
// scores stay those of the walk that scores every neighbour.
//
// With `skip` (the ids of deleted documents still in the graph), a node whose
// id it holds is walked through: expanded in its turn (its neighbours
// discovered and scored) but neither listed nor counted against ef, so the
// walk lists up to ef other nodes, as many as the entry reaches. A null or
// empty `skip` gives exactly the walk above. The set is read, never kept.
core::CandidateSet search_graph(const NeighbourGraph& graph, std::span<const float> query,
                                size_t k, const core::IdSet* skip = nullptr);

// How many rows search_graph(graph, query, k) answers for a query of
// `query_dim` floats, told without scoring a node: the walk expands ef nodes,
// or every node the entry reaches when there are fewer (its frontier only
// leaves out nodes that could never be expanded), so this is min(k, ef, the
// nodes reached), the last counted from the entry up to ef.
size_t search_graph_row_count(const NeighbourGraph& graph, size_t query_dim, size_t k);

// search_graph(*graphs[i], query, k, skip) as result i, bit for bit, for every i
// (empty for a null graph). The walks run side by side on the calling thread:
// each round expands one node of every walk still going and scores all their
// fresh neighbours in one batch, so the many-rows kernel has more rows in
// flight than one walk gives it.
std::vector<core::CandidateSet> search_graphs(std::span<const NeighbourGraph* const> graphs,
                                              std::span<const float> query, size_t k,
                                              const core::IdSet* skip = nullptr);

// The first n rows, in descending score order with equal scores by
// ascending id (NaN last), of all the rows search_graphs(graphs, query, k)
// answers with k at least the breadth: the best n expanded nodes of all the
// walks, with the same scores. The walks may expand a node whose score
// bounds already rank it above every other candidate without scoring it;
// such a node's row is read only when its bound could place it among the n.
core::CandidateSet search_graphs_best(std::span<const NeighbourGraph* const> graphs, std::span<const float> query,
                                      size_t n);

// Returns the score of a node index.
using NodeScorer = std::function<float(size_t node)>;

// The same walk with node scores from `scorer` (called once per discovered
// node, never for an index outside the graph) and no query-length check,
// passing through the nodes of `skip`'s ids as search_graph does.
// Empty when k is 0 or the graph has no nodes. Nodes scored negative infinity
// are still expanded in their turn.
core::CandidateSet search_graph_adc(const NeighbourGraph& graph, size_t k,
                                    const NodeScorer& scorer, const core::IdSet* skip = nullptr);

// Removes the nodes whose ids `drop` accepts (the documents of a graph that
// are gone), keeping the rest in their order, and answers how many went.
// Each surviving list loses its removed members and takes, in their place,
// the surviving members of their lists (not itself, not twice), up to
// kMaxNeighbours; an entry that went is replaced by its first surviving
// neighbour, else by node 0; then every node the entry cannot reach is
// linked from the first reached member of its list (or from the entry), as
// the build's repair walk does. No vector is compared, so the cost is one
// pass over the lists. A graph left without nodes has none at all (empty
// lists, entry 0).
// REQUIRES: `graph` satisfies validate_neighbour_graph, or has no nodes.
size_t remove_graph_nodes(NeighbourGraph& graph, const std::function<bool(uint64_t id)>& drop);

// The invariants a graph read from a file must satisfy before it is searched:
// dim at least 1, at least one node, ids and neighbours of equal length,
// exactly size() x row_stride(dim) row floats, every neighbour number and the
// entry below the node count. Errors name the broken invariant.
core::Status validate_neighbour_graph(const NeighbourGraph& graph);

}  // namespace quivra::vector
